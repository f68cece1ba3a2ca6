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
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "load.h"
#include "serve_loop.h"
#include "servers.h"
#include "tavo_api_table.h"
#include "tavo_frame.h"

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
  Daemon() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      try {
        tavosim::serve(tavosim::Options{}, [&](int port, std::size_t) {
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
  benchmark::RegisterBenchmark(
      "tavosim/crowd", [](benchmark::State &state) { crowd(state, smoke() ? 1000 : 10000); })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
