#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <numeric>
#include <vector>

#include "bench_process.h"

namespace tavo_bench {

// ---- the summary -------------------------------------------------------------

void describe(benchmark::State &state, std::initializer_list<Row> rows) {
  // "metric,floor,aim;metric,floor,aim..."; names hold no ',' or ';'.
  std::string label;
  for (const Row &r : rows) {
    if (!label.empty()) label += ';';
    label.append(r.metric).append(",").append(r.floor).append(",").append(r.aim);
  }
  state.SetLabel(label);
}

// ---- paired figures ----------------------------------------------------------

namespace {

double median(std::vector<double> &v) {
  if (v.empty()) return 0;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

double mean(const std::vector<double> &v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

}  // namespace

double now_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

PairedTimes::PairedTimes(benchmark::State &state) {
  figure_.reserve(static_cast<std::size_t>(state.max_iterations));
  floor_.reserve(static_cast<std::size_t>(state.max_iterations));
}

void PairedTimes::add(double figure_ns, double floor_ns) {
  figure_.push_back(figure_ns);
  floor_.push_back(floor_ns);
}

void PairedTimes::report(benchmark::State &state) {
  state.counters["mean_ns"] = mean(figure_);
  state.counters["floor_mean_ns"] = mean(floor_);
  state.counters["median_ns"] = median(figure_);
  state.counters["floor_median_ns"] = median(floor_);
}

// ---- the process ---------------------------------------------------------------

namespace {

struct Process {
  bool smoke = false;
  std::string namespace_error = "not entered";
  std::vector<std::function<void()>> undo;
};

Process &process() {
  static Process p;
  return p;
}

}  // namespace

void set_process(bool smoke_mode, std::string ns_error) {
  process().smoke = smoke_mode;
  process().namespace_error = std::move(ns_error);
}

void run_at_exit() {
  auto &undo = process().undo;
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
  undo.clear();
}

bool smoke() {
  return process().smoke;
}

double seconds(double normal) {
  return smoke() ? normal / 20 : normal;
}

const std::string &namespace_error() {
  return process().namespace_error;
}

bool skip_without_namespaces(benchmark::State &state) {
  if (namespace_error().empty()) return false;
  state.SkipWithError(
      ("needs private network and mount namespaces (run as root): " + namespace_error()).c_str());
  return true;
}

void pin_thread(CpuRole role) {
  static const std::vector<int> cpus = [] {
    std::vector<int> v;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) v.push_back(c);
    return v;
  }();
  if (cpus.empty()) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpus[static_cast<std::size_t>(role) % cpus.size()], &one);
  ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
}

void at_exit(std::function<void()> undo) {
  process().undo.push_back(std::move(undo));
}

// ---- sample records ------------------------------------------------------------

namespace {

void fill_text(char *field, std::size_t width, const char *text) {
  std::memset(field, 0, width);
  std::strncpy(field, text, width - 1);
}

void fill_ints(int *a, std::size_t n, int first) {
  for (std::size_t i = 0; i < n; ++i) a[i] = first + static_cast<int>(i);
}

api_req make_request(int api) {
  api_req r{};
  r.api_number = api;
  auto &u = r.api_req_u;
  switch (api) {
    case TAVO_API_INIT:
      fill_text(u.mi.libtavo_version, TAVO_VERSION_LEN, "10.0.727.65");
      break;
    case TAVO_API_GET_NODE_TAG:
      u.gnt = {7, {}, 2};
      fill_text(u.gnt.name, TAVO_NAME_LEN, "ipv4_address");
      break;
    case TAVO_API_GET_NODE_NAME:
      u.gnn = {42, 1};
      break;
    case TAVO_API_GET_CHILD_TAGS:
      u.gct = {42, 0};
      break;
    case TAVO_API_GET_PARAM_INFO:
      u.gpi = {42};
      break;
    case TAVO_API_GET_PARENT_TAG:
      u.gpt = {42};
      break;
    case TAVO_API_GET_PROPERTY_VAL:
      u.gpv = {7, 42};
      break;
    case TAVO_API_SET_PROPERTY_VAL:
      u.spv = {7, 42, {}, 11};
      fill_text(u.spv.val, TAVO_VALUE_LEN, "192.168.1.7");
      break;
    case TAVO_API_GET_NODE_DESCRIPTION:
      u.gnd = {42};
      break;
    case TAVO_API_DO_ACTION:
      u.da = {7, 43, 1, {}};
      // Six rows of 255 characters and their NULs: the whole block.
      std::memset(u.da.params, 'p', sizeof u.da.params);
      for (int i = 1; i <= TAVO_MAX_PARAMS; ++i) u.da.params[i * TAVO_VALUE_LEN - 1] = '\0';
      break;
    case TAVO_API_GET_VALID_INSTANCES:
      u.gvi = {7, {}};
      fill_text(u.gvi.name, TAVO_NAME_LEN, "port");
      break;
    case TAVO_API_GET_PERSISTENT_NODES:
      u.gpn = {TAVO_MAX_PERSISTENT};
      break;
    case TAVO_API_GET_PERSISTENCE_INFO:
      u.gperi = {42};
      break;
    case TAVO_API_REFRESH_GROUP:
      u.rg = {7};
      break;
    case TAVO_API_GET_LAST_STATUS:
      u.placeholder = 0;
      break;
  }
  return r;
}

api_resp make_response(int api) {
  api_resp r{};
  r.api_number = api;
  auto &u = r.api_resp_u;
  switch (api) {
    case TAVO_API_INIT:
      u.status = 0;
      break;
    case TAVO_API_GET_NODE_TAG:
      u.gnt = {43, 0};
      break;
    case TAVO_API_GET_NODE_NAME:
      fill_text(u.gnn.name, TAVO_NAME_LEN, "ipv4_address");
      break;
    case TAVO_API_GET_CHILD_TAGS:
      fill_ints(u.gct.tags, TAVO_MAX_CHILD_TAGS, 100);
      u.gct.count = TAVO_MAX_CHILD_TAGS;
      break;
    case TAVO_API_GET_PARAM_INFO:
      u.gpi.count = TAVO_MAX_PARAMS;
      for (std::size_t i = 0; i < sizeof u.gpi.param_info; ++i)
        u.gpi.param_info[i] = static_cast<char>('a' + i % 26);
      break;
    case TAVO_API_GET_PARENT_TAG:
      u.gpt = {0, 7};
      break;
    case TAVO_API_GET_PROPERTY_VAL:
      fill_text(u.gpv.val, TAVO_VALUE_LEN, "192.168.1.7");
      u.gpv.len = 11;
      break;
    case TAVO_API_SET_PROPERTY_VAL:
      u.spv = {0};
      break;
    case TAVO_API_GET_NODE_DESCRIPTION:
      std::memset(u.gnd.node_info.node_desc, 'd', TAVO_DESC_LEN - 1);
      u.gnd.node_info.node_type = 2;
      u.gnd.node_info.data_type = 3;
      u.gnd.node_info.minval = 0;
      u.gnd.node_info.maxval = 65535;
      break;
    case TAVO_API_DO_ACTION:
      fill_ints(u.da.tavo_new_tags, TAVO_MAX_NEW_TAGS, 1000);
      break;
    case TAVO_API_GET_VALID_INSTANCES:
      u.gvi.count = TAVO_MAX_INSTANCES;
      fill_ints(u.gvi.instance_array, TAVO_MAX_INSTANCES, 0);
      break;
    case TAVO_API_GET_PERSISTENT_NODES:
      fill_ints(u.gpn.gtags, TAVO_MAX_PERSISTENT, 5000);
      u.gpn.count = TAVO_MAX_PERSISTENT;
      break;
    case TAVO_API_GET_PERSISTENCE_INFO:
      u.gperi.context = 7;
      u.gperi.action = 43;
      std::memset(u.gperi.param_info, 'p', sizeof u.gperi.param_info);
      for (int i = 1; i <= TAVO_MAX_PARAMS; ++i) u.gperi.param_info[i * TAVO_VALUE_LEN - 1] = '\0';
      break;
    case TAVO_API_REFRESH_GROUP:
      u.rg = {0};
      break;
    case TAVO_API_GET_LAST_STATUS:
      u.gls.last_status_code = 0;
      fill_text(u.gls.last_status_string, TAVO_STATUS_STRING_LEN, "Success");
      break;
  }
  return r;
}

struct Samples {
  std::array<api_req, kApiCount> requests;
  std::array<api_resp, kApiCount> responses;
  std::array<std::array<char, TAVO_REQUEST_FRAME_SIZE>, kApiCount> request_frames{};
  std::array<std::array<char, TAVO_RESPONSE_FRAME_SIZE>, kApiCount> response_frames{};

  Samples() {
    for (int i = 0; i < kApiCount; ++i) {
      requests[i] = make_request(TAVO_API_FIRST + i);
      responses[i] = make_response(TAVO_API_FIRST + i);
      XDR x;
      xdrmem_create(&x, request_frames[i].data(), TAVO_REQUEST_FRAME_SIZE, XDR_ENCODE);
      xdr_api_req(&x, &requests[i]);
      xdrmem_create(&x, response_frames[i].data(), TAVO_RESPONSE_FRAME_SIZE, XDR_ENCODE);
      xdr_api_resp(&x, &responses[i]);
    }
  }
};

const Samples &samples() {
  static const Samples *s = new Samples;  // big: kept off the stack, never freed
  return *s;
}

int index_of(int api) {
  return (api >= TAVO_API_FIRST && api <= TAVO_API_LAST) ? api - TAVO_API_FIRST : 0;
}

}  // namespace

const api_req &sample_request(int api) {
  return samples().requests[index_of(api)];
}
const api_resp &sample_response(int api) {
  return samples().responses[index_of(api)];
}
const char *sample_request_frame(int api) {
  return samples().request_frames[index_of(api)].data();
}
const char *sample_response_frame(int api) {
  return samples().response_frames[index_of(api)].data();
}

}  // namespace tavo_bench
