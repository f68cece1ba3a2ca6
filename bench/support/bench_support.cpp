// SPDX-License-Identifier: MIT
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
#include <ctime>
#include <numeric>
#include <vector>

#include "alloc_count.h"
#include "api_samples.h"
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

void gets_per_second(benchmark::State &state, double gets) {
  state.counters["gets_per_s"] = gets * 1e9 / state.counters["median_ns"];
  state.counters["floor_gets_per_s"] = gets * 1e9 / state.counters["floor_median_ns"];
}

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

struct Samples {
  std::array<api_req, kApiCount> requests;
  std::array<api_resp, kApiCount> responses;
  std::array<std::array<char, TAVO_REQUEST_FRAME_SIZE>, kApiCount> request_frames{};
  std::array<std::array<char, TAVO_RESPONSE_FRAME_SIZE>, kApiCount> response_frames{};

  Samples() {
    for (int i = 0; i < kApiCount; ++i) {
      requests[i] = tavo_test::busy_request(TAVO_API_FIRST + i);
      responses[i] = *tavo_test::busy_response(TAVO_API_FIRST + i);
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

// ---- allocations: the tests' counter (alloc_count.h) --------------------------

void AllocationCounter::start() {
  tavo_test::heap::start();
}

void AllocationCounter::stop() {
  const tavo_test::heap::Tally t = tavo_test::heap::stop();
  calls_ += t.allocations;
  bytes_ += t.bytes;
}

bool allocations_counted() {
  return tavo_test::heap::hooked();
}

}  // namespace tavo_bench
