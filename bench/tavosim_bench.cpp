// SPDX-License-Identifier: MIT
// Benchmarks of tools/daemon (tavosim): its serving loop
// (tools/daemon/serve_loop.cpp), beside a raw single-threaded epoll server
// that answers the same frames without decoding them (the floor), both in
// forked children, the clients in this process.
//
//  - serving: 1, 10, 100 and 1000 clients each keeping one call
//    outstanding, the load alternating between tavosim and the floor in
//    short rounds: calls per second, and the worst client's share.
//  - hostile: one good client's call latency beside 200 trickling and 100
//    never-reading clients, against the same client alone, alternated.
//  - crowd: 10,000 clients at once, each through a handshake and ten
//    calls, every answer checked; the floor's time for the same crowd.
//  - idle_holders: 20,000 connections that never send a byte against a
//    daemon that may hold 10,000 descriptors; the slowest of a good
//    client's connect, handshake and call, which must stay within 1 s.
//  - log_read: a good client's slowest call while the control socket's
//    log (filled to its 16 MiB bound with 1.5 KB lines) is read over and
//    over, beside the same client's slowest call in quiet; within 1 s.
//  - pipelined: 1,000 gets on one connection with 32 in flight, by a raw
//    client and by a library connection, against the raw client one
//    request at a time, on the same tavosim.
//  - durable_set: a set with --state (the file fsynced before the answer)
//    on a tree of 20,000 properties, over the same set on the built-in
//    tree, alternated: a set must cost what it changes, not what the
//    tree holds (within 1.2x).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "load.h"
#include "serve_loop.h"
#include "server.h"
#include "servers.h"
#include "tavo_api_table.h"
#include "tavo_conn.h"
#include "tavo_frame.h"
#include "tree_file.h"

namespace {

using namespace tavo_bench;

constexpr std::array<int, 4> kClients = {1, 10, 100, 1000};
constexpr Hostiles kHostiles = {200, 100};
constexpr int kCrowdCalls = 10;

// TAVO_get_property_val of the built-in tree's Adapter/Model (tags 2 and
// 3): a call that every management tool makes all the time.
const char *property_request() {
  static const auto frame = [] {
    std::array<char, TAVO_REQUEST_FRAME_SIZE> f{};
    api_req r{};
    r.api_number = TAVO_API_GET_PROPERTY_VAL;
    r.api_req_u.gpv = {2, 3};
    tavo::frame::encode_request(r, f.data());
    return f;
  }();
  return frame.data();
}

// tavosim as the program serves (tavosim::serve, the built-in tree, a free
// port) in a child process. Not tavosim::start: the embedded server keeps
// a log of every request for its steering commands, which the program
// without --control does not.
class Daemon {
 public:
  // limit: the hard descriptor limit it runs under (0: this process's).
  explicit Daemon(const tavosim::Options &options = {}, rlim_t limit = 0) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      rlimit lim{limit, limit};
      if (limit > 0 && ::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(1);
      try {
        tavosim::serve(options, [&](int port, std::size_t) {
          (void)!::write(ready[1], &port, sizeof port);
          ::close(ready[1]);
        });
      } catch (...) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    int port = 0;
    if (pid_ > 0 && ::read(ready[0], &port, sizeof port) == sizeof port)
      port_ = static_cast<std::uint16_t>(port);
    ::close(ready[0]);
  }
  ~Daemon() { stop_child(pid_); }
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;
  std::uint16_t port() const { return port_; }  // 0: it did not start

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The floor, listening with the same queue length as tavosim.
class Floor {
 public:
  Floor() {
    int fd = tavo_test::listen_loopback(0, SOMAXCONN);
    if (fd < 0) return;
    port_ = local_port(fd);
    pid_ = fork_epoll_server(fd);
    ::close(fd);
    if (pid_ == 0) port_ = 0;
  }
  ~Floor() { stop_child(pid_); }
  Floor(const Floor &) = delete;
  Floor &operator=(const Floor &) = delete;
  std::uint16_t port() const { return port_; }  // 0: it did not start

 private:
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

// Skips the benchmark unless both servers run.
bool servers_up(benchmark::State &state, const Daemon &daemon, const Floor &floor) {
  if (daemon.port() == 0) state.SkipWithError("tavosim does not start");
  if (floor.port() == 0) state.SkipWithError("cannot start the epoll server");
  return daemon.port() != 0 && floor.port() != 0;
}

// tavosim and the epoll server, both serving `clients` clients at once;
// the load alternates between them (see drive_paired).
void serving(benchmark::State &state, int clients) {
  Daemon daemon;
  Floor floor;
  if (!servers_up(state, daemon, floor)) return;
  PairedLoad p;
  for (auto _ : state) {
    p = drive_paired(daemon.port(), floor.port(), clients, seconds(1.5), property_request());
    state.SetIterationTime(seconds(1.5));
  }
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  state.counters["calls_per_s"] = p.figure.calls_per_second;
  state.counters["floor_calls_per_s"] = p.floor.calls_per_second;
  state.counters["worst_share"] = p.figure.worst_share;
  state.counters["floor_worst_share"] = p.floor.worst_share;
  describe(state, {{"calls_per_s", "@floor_calls_per_s", ">=0.95"},
                   {"worst_share", "", ">=0.8"},
                   {"floor_worst_share", "", ""}});
}

// A good client's latency with the hostile clients connected, over the
// same client's with none: what the hostiles cost everyone else; and the
// same on the floor, where it is what they cost the kernel and the machine.
void hostile(benchmark::State &state) {
  Daemon daemon;
  Floor floor;
  if (!servers_up(state, daemon, floor)) return;
  std::vector<PairedLatency> p;
  int rounds = smoke() ? 2 : 10;
  for (auto _ : state) {
    p = drive_latency({daemon.port(), floor.port()}, kHostiles, rounds, seconds(0.1),
                      property_request());
    state.SetIterationTime(rounds * seconds(0.1));
  }
  for (const PairedLatency &one : p)
    if (!one.error.empty()) {
      state.SkipWithError(one.error.c_str());
      return;
    }
  state.counters["median_ns"] = p[0].hostile.median_ns;
  state.counters["p99_ns"] = p[0].hostile.p99_ns;
  state.counters["quiet_median_ns"] = p[0].quiet.median_ns;
  state.counters["quiet_p99_ns"] = p[0].quiet.p99_ns;
  state.counters["floor_median_ns"] = p[1].hostile.median_ns;
  state.counters["floor_p99_ns"] = p[1].hostile.p99_ns;
  state.counters["floor_quiet_median_ns"] = p[1].quiet.median_ns;
  state.counters["floor_quiet_p99_ns"] = p[1].quiet.p99_ns;
  state.counters["calls"] = static_cast<double>(p[0].hostile.calls + p[0].quiet.calls);
  describe(state, {{"median_ns", "@quiet_median_ns", "<=1.5"},
                   {"p99_ns", "@quiet_p99_ns", "<=1.5"},
                   {"floor_median_ns", "@floor_quiet_median_ns", ""},
                   {"floor_p99_ns", "@floor_quiet_p99_ns", ""}});
}

// The answers tavosim gives to the crowd's handshake and calls, taken by
// one client first; empty when they are not successes.
std::vector<char> daemon_answers(std::uint16_t port) {
  std::vector<char> answers(2 * TAVO_RESPONSE_FRAME_SIZE);
  int fd = connect_loopback(port);
  bool ok = fd >= 0;
  for (int i = 0; i < 2 && ok; ++i) {
    char *answer = answers.data() + i * TAVO_RESPONSE_FRAME_SIZE;
    ok = send_all(fd, i == 0 ? sample_request_frame(TAVO_API_INIT) : property_request(),
                  TAVO_REQUEST_FRAME_SIZE) &&
         recv_all(fd, answer, TAVO_RESPONSE_FRAME_SIZE);
    api_resp r{};
    const tavo::api::Row *row = tavo::api::find(i == 0 ? TAVO_API_INIT : TAVO_API_GET_PROPERTY_VAL);
    ok = ok && tavo::frame::decode_response(answer, r) && *row->status(r) == TAVO_STATUS_SUCCESS;
  }
  if (fd >= 0) ::close(fd);
  if (!ok) answers.clear();
  return answers;
}

// 10,000 clients at once (1,000 in the smoke run) on tavosim, each through
// a handshake and ten calls, and the same crowd on the floor: floor,
// tavosim, tavosim, floor. Every connection stays open until the whole
// crowd is done, so each server holds them all at once.
void crowd(benchmark::State &state, int clients) {
  Daemon daemon;
  Floor floor;
  if (!servers_up(state, daemon, floor)) return;
  std::vector<char> answers = daemon_answers(daemon.port());
  if (answers.empty()) {
    state.SkipWithError("tavosim does not answer the crowd's calls with success");
    return;
  }
  CrowdFigures figure, floor_figure;
  constexpr double kLimit = 60;  // seconds a crowd may take, whatever happens
  for (auto _ : state) {
    for (bool on_daemon : {false, true, true, false}) {
      CrowdFigures f =
          on_daemon ? drive_crowd(daemon.port(), clients, kCrowdCalls, kLimit, property_request(),
                                  answers.data(), answers.data() + TAVO_RESPONSE_FRAME_SIZE)
                    : drive_crowd(floor.port(), clients, kCrowdCalls, kLimit, property_request(),
                                  sample_response_frame(TAVO_API_INIT),
                                  sample_response_frame(TAVO_API_GET_PROPERTY_VAL));
      CrowdFigures &sum = on_daemon ? figure : floor_figure;
      sum.done += f.done;
      sum.failed += f.failed;
      sum.seconds = std::max(sum.seconds, f.seconds);  // the slower of the two crowds
      if (sum.first_error.empty()) sum.first_error = f.first_error;
    }
    state.SetIterationTime(figure.seconds);
  }
  if (!floor_figure.first_error.empty()) {
    state.SkipWithError(("the floor failed the crowd: " + floor_figure.first_error).c_str());
    return;
  }
  if (!figure.first_error.empty())
    std::fprintf(stderr, "tavosim crowd: %d clients failed, the first: %s\n", figure.failed,
                 figure.first_error.c_str());
  state.counters["clients"] = clients;
  state.counters["failed_clients"] = figure.failed;
  state.counters["done_per_crowd"] = figure.done / 2.0;
  state.counters["elapsed_ns"] = figure.seconds * 1e9;
  state.counters["floor_elapsed_ns"] = floor_figure.seconds * 1e9;
  std::string all = ">=" + std::to_string(clients);
  describe(state, {{"failed_clients", "", "==0"},
                   {"done_per_crowd", "", all},
                   {"elapsed_ns", "@floor_elapsed_ns", ""}});
}

// One exchange on a connected socket; false unless the answer decodes and
// carries status 0.
bool exchange(int fd, const char *request, int api) {
  std::array<char, TAVO_RESPONSE_FRAME_SIZE> answer;
  api_resp r{};
  return send_all(fd, request, TAVO_REQUEST_FRAME_SIZE) &&
         recv_all(fd, answer.data(), answer.size()) &&
         tavo::frame::decode_response(answer.data(), r) && r.api_number == api &&
         *tavo::api::find(api)->status(r) == TAVO_STATUS_SUCCESS;
}

// A child that opens `count` connections to port without sending a byte,
// says so on `ready` once they are made (or after 20 s), and holds them
// until it is stopped.
pid_t fork_holders(std::uint16_t port, int count, int ready) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const sockaddr_in sa = tavo_test::loopback(port);
  std::vector<pollfd> pending;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0 &&
        errno == EINPROGRESS)
      pending.push_back({fd, POLLOUT, 0});
  }
  for (int round = 0; round < 200 && !pending.empty(); ++round) {
    ::poll(pending.data(), pending.size(), 100);
    std::erase_if(pending, [](const pollfd &p) { return p.revents != 0; });
  }
  (void)!::write(ready, "x", 1);
  for (;;) ::pause();
}

// A blocking connection to port made within ms milliseconds, whose
// receives wait as long at most: a daemon that keeps a client out shows as
// a failure, not as a wait for the kernel's SYN retries. -1 on failure.
int connect_within(std::uint16_t port, int ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in sa = tavo_test::loopback(port);
  pollfd p{fd, POLLOUT, 0};
  int error = 0;
  socklen_t len = sizeof error;
  timeval bound{ms / 1000, (ms % 1000) * 1000};
  if ((::connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0 &&
       (errno != EINPROGRESS || ::poll(&p, 1, ms) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The good client's worst time, connect to answer, beside a crowd of idle
// holders that is twice what the daemon's descriptors hold.
void idle_holders(benchmark::State &state, int holders) {
  const int limit = holders / 2;
  Daemon daemon(tavosim::Options{}, static_cast<rlim_t>(limit));
  if (daemon.port() == 0) {
    state.SkipWithError("tavosim does not start");
    return;
  }
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  // Two children, so that neither needs more descriptors than the daemon.
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i)
    children.push_back(fork_holders(daemon.port(), holders / 2, ready[1]));
  char c;
  bool up = ::read(ready[0], &c, 1) == 1 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  ::close(ready[1]);
  double worst_ns = 0;
  int failed = 0;
  for (auto _ : state) {
    double t0 = now_ns();
    int fd = connect_within(daemon.port(), 5000);
    bool ok = up && fd >= 0 && exchange(fd, sample_request_frame(TAVO_API_INIT), TAVO_API_INIT) &&
              exchange(fd, property_request(), TAVO_API_GET_PROPERTY_VAL);
    double t1 = now_ns();
    if (fd >= 0) ::close(fd);
    failed += ok ? 0 : 1;
    worst_ns = std::max(worst_ns, t1 - t0);
    state.SetIterationTime((t1 - t0) * 1e-9);
  }
  for (pid_t pid : children) stop_child(pid);
  if (!up) {
    state.SkipWithError("the holders did not start");
    return;
  }
  state.counters["holders"] = holders;
  state.counters["daemon_descriptor_limit"] = limit;
  state.counters["failed_clients"] = failed;
  state.counters["worst_served_ns"] = worst_ns;
  describe(state, {{"failed_clients", "", "==0"}, {"worst_served_ns", "", "<=1000000000"}});
}

// The built-in tree with `properties` more properties after it, in groups
// of 1000 (a group holds at most 1070): the built-in nodes keep their tags.
std::string bulk_tree(int properties) {
  nlohmann::json tree = nlohmann::json::parse(tavosim::builtin_tree_json());
  for (int g = 0; g * 1000 < properties; ++g) {
    nlohmann::json bulk = nlohmann::json::array();
    for (int i = g * 1000; i < std::min(properties, (g + 1) * 1000); ++i)
      bulk.push_back({{"kind", "property"},
                      {"name", "P" + std::to_string(i)},
                      {"datatype", "integer"},
                      {"value", i}});
    tree["nodes"].push_back(
        {{"kind", "group"}, {"name", "Bulk" + std::to_string(g)}, {"children", bulk}});
  }
  return tree.dump();
}

// A set of the built-in tree's property at path: val as the value's bytes,
// len as the length the request states.
std::array<char, TAVO_REQUEST_FRAME_SIZE> set_request(const char *path, std::string_view val,
                                                      int len) {
  const tavosim::TreeFile file = tavosim::load_tree(tavosim::builtin_tree_json(), "builtin.json");
  const tavosim::Node *node = file.tree.resolve(path, tavosim::kRootTag);
  std::array<char, TAVO_REQUEST_FRAME_SIZE> f{};
  api_req r{};
  r.api_number = TAVO_API_SET_PROPERTY_VAL;
  r.api_req_u.spv.parent = node->parent;
  r.api_req_u.spv.tag = node->tag;
  std::memcpy(r.api_req_u.spv.val, val.data(), val.size());
  r.api_req_u.spv.len = len;
  tavo::frame::encode_request(r, f.data());
  return f;
}

// A set of the built-in tree's /Port/Network/MTU to text.
std::array<char, TAVO_REQUEST_FRAME_SIZE> mtu_request(const char *text) {
  return set_request("/Port/Network/MTU", text, static_cast<int>(std::strlen(text)));
}

// A durable set on the large tree and on the built-in one, alternated;
// each set changes the value, so each rewrites and fsyncs its state file.
void durable_set(benchmark::State &state, int properties) {
  char tmpl[] = "/tmp/tavosim-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string dir = tmpl;
  tavosim::Options small, large;
  small.state_file = dir + "/builtin.state";
  large.state_file = dir + "/large.state";
  large.tree_json = bulk_tree(properties);
  bool ran = false;
  {
    Daemon on_small(small), on_large(large);
    int fs = on_small.port() != 0 ? connect_loopback(on_small.port()) : -1;
    int fl = on_large.port() != 0 ? connect_loopback(on_large.port()) : -1;
    if (fs < 0 || fl < 0) {
      state.SkipWithError("tavosim with --state does not start");
    } else {
      const std::array<std::array<char, TAVO_REQUEST_FRAME_SIZE>, 2> sets = {mtu_request("1500"),
                                                                             mtu_request("9000")};
      int turn_small = 0, turn_large = 0;
      auto set = [&](int fd, int &turn) {
        turn ^= 1;
        return exchange(fd, sets[static_cast<std::size_t>(turn)].data(), TAVO_API_SET_PROPERTY_VAL);
      };
      ran = run_paired(
          state, [&] { return set(fl, turn_large); }, [&] { return set(fs, turn_small); },
          "a durable set fails");
    }
    if (fs >= 0) ::close(fs);
    if (fl >= 0) ::close(fl);
  }
  for (const char *f :
       {"/builtin.state", "/builtin.state.lock", "/large.state", "/large.state.lock"})
    ::unlink((dir + f).c_str());
  ::rmdir(dir.c_str());
  if (!ran) return;
  state.counters["properties"] = properties;
  describe(state, {{"median_ns", "@floor_median_ns", "<=1.2"}});
}

// A good client's slowest get_property_val in `duration` seconds.
double slowest_call_ns(int fd, double duration, bool &ok) {
  double worst = 0;
  const double end = now_ns() + duration * 1e9;
  while (ok && now_ns() < end) {
    double t0 = now_ns();
    ok = exchange(fd, property_request(), TAVO_API_GET_PROPERTY_VAL);
    worst = std::max(worst, now_ns() - t0);
  }
  return worst;
}

// The log filled with refused sets whose values are 255 control bytes
// (each line 1.5 KB once escaped), then read again and again through the
// control socket while a good client calls; the same client in quiet.
void log_read(benchmark::State &state) {
  tavosim::EmbeddedServer srv = tavosim::start(tavosim::Options{});
  int fd = connect_loopback(static_cast<std::uint16_t>(srv.port()));
  if (fd < 0) {
    state.SkipWithError("tavosim does not start");
    return;
  }
  const std::array<char, TAVO_REQUEST_FRAME_SIZE> refused =
      set_request("/iSCSI/Initiator/Alias", std::string(TAVO_VALUE_LEN - 1, '\1'), 0);
  std::array<char, TAVO_RESPONSE_FRAME_SIZE> answer;
  const int fill = smoke() ? 1000 : 12000;  // 12,000 lines pass the 16 MiB bound
  bool ok = true;
  for (int i = 0; ok && i < fill; ++i)
    ok = send_all(fd, refused.data(), refused.size()) && recv_all(fd, answer.data(), answer.size());
  const double duration = smoke() ? 0.1 : 2.0;
  double worst = 0, quiet = 0;
  std::size_t log_bytes = 0;
  int reads = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      try {
        while (!stop) {
          log_bytes = srv.log().size();
          ++reads;
        }
      } catch (const std::exception &) {
        log_bytes = 0;
      }
    });
    worst = slowest_call_ns(fd, duration, ok);
    stop = true;
    reader.join();
    quiet = slowest_call_ns(fd, duration, ok);
    state.SetIterationTime(duration);
  }
  ::close(fd);
  if (!ok || log_bytes == 0) {
    state.SkipWithError("a call or the log read failed");
    return;
  }
  state.counters["log_answer_bytes"] = static_cast<double>(log_bytes);
  state.counters["log_reads"] = reads;
  state.counters["worst_ns"] = worst;
  state.counters["quiet_worst_ns"] = quiet;
  describe(state, {{"worst_ns", "", "<=1000000000"}, {"quiet_worst_ns", "", ""}});
}

constexpr int kPipelinedGets = 1000;
constexpr int kPipelineWindow = 32;

// kind: "raw" (a plain client, 32 in flight) or "conn" (a library
// connection, 32 in flight), against the raw client one request at a
// time, on the same tavosim.
void pipelined(benchmark::State &state, const std::string &kind) {
  Daemon daemon;
  if (daemon.port() == 0) return state.SkipWithError("tavosim does not start");
  pin_thread(kClientCpu);
  RawPipeline piped(daemon.port(), kPipelineWindow, property_request());
  RawPipeline one(daemon.port(), kPipelineWindow, property_request());
  TAVO_conn *conn = nullptr;
  if (kind == "conn" && (TAVO_conn_open(&conn, daemon.port(), 0, 0) != TAVO_STATUS_SUCCESS ||
                         TAVO_conn_set_window(conn, kPipelineWindow) != TAVO_STATUS_SUCCESS)) {
    state.SkipWithError((std::string("a library connection: ") + TAVO_conn_error(conn)).c_str());
    TAVO_conn_close(conn);
    return;
  }
  static char values[kPipelineWindow][TAVO_VALUE_LEN];
  auto figure = [&] {
    if (kind == "raw") return piped(kPipelinedGets, kPipelineWindow);
    int sent = 0;
    for (int done = 0; done < kPipelinedGets; ++done) {
      while (sent < kPipelinedGets && TAVO_conn_pending(conn) < kPipelineWindow) {
        if (TAVO_conn_get_property_val(conn, 2, 3, values[sent % kPipelineWindow],
                                       TAVO_VALUE_LEN) != TAVO_STATUS_SUCCESS)
          return false;
        ++sent;
      }
      TAVO_status_t status;
      if (TAVO_conn_collect(conn, &status) != 1 || status != TAVO_STATUS_SUCCESS) return false;
    }
    return true;
  };
  if (piped.connected() && one.connected() &&
      run_paired(
          state, figure, [&] { return one(kPipelinedGets, 1); }, "a get failed")) {
    gets_per_second(state, kPipelinedGets);
    describe(state, {{"gets_per_s", "@floor_gets_per_s", ""}});
  }
  TAVO_conn_close(conn);
}

const bool registered = [] {
  for (int n : kClients)
    benchmark::RegisterBenchmark(("tavosim/serving/clients:" + std::to_string(n)).c_str(), serving,
                                 n)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  std::string hostiles = "tavosim/hostile/trickling:" + std::to_string(kHostiles.trickling) +
                         "/never_reading:" + std::to_string(kHostiles.never_reading);
  benchmark::RegisterBenchmark(hostiles.c_str(), hostile)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  // Registered before the main knows whether this is a smoke run: the
  // crowd's size is read when it runs.
  for (const char *kind : {"raw", "conn"})
    benchmark::RegisterBenchmark(
        (std::string("tavosim/pipelined_1000/") + kind + "_vs_raw_blocking").c_str(),
        [kind](benchmark::State &state) { pipelined(state, kind); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(
      "tavosim/crowd", [](benchmark::State &state) { crowd(state, smoke() ? 1000 : 10000); })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(
      "tavosim/idle_holders",
      [](benchmark::State &state) { idle_holders(state, smoke() ? 2000 : 20000); })
      ->Iterations(5)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tavosim/log_read", log_read)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tavosim/durable_set/properties:20000",
                               [](benchmark::State &state) { durable_set(state, 20000); })
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
