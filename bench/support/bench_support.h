// SPDX-License-Identifier: MIT
// bench_support.h - what every benchmark binary shares: the process set-up
// (private namespaces, descriptor limit, smoke mode), the rows the summary
// prints, the allocation counter, loopback helpers and sample records.
//
// Every figure is printed beside its floor, measured in the same binary and
// the same run; describe() tells the summary which benchmark that floor is
// and what ratio is aimed at.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "net.h"
#include "tavo_rpc.h"

namespace tavo_bench {

// ---- the summary -------------------------------------------------------------

// One row of the summary table.
//  metric: "ns" (real time per iteration) or the name of a counter.
//  floor: the full name of the benchmark whose same metric is the floor;
//    "name@metric" for another metric of it; "@counter" for a counter of
//    this benchmark measured beside the figure (paired, in the same loop);
//    empty when the aim applies to the figure itself.
//  aim: "<=1.05", ">=0.9", "==0" ... on the ratio (or on the figure when
//    there is no floor); empty for a floor or a plain figure.
struct Row {
  std::string_view metric;
  std::string_view floor;
  std::string_view aim;
};

// Stores the rows in the benchmark's label, where the summary reads them.
void describe(benchmark::State &state, std::initializer_list<Row> rows);

// ---- paired figures ----------------------------------------------------------

// A figure and its floor timed alternately, once each per iteration, so that
// both see the same moments of the machine (other load, frequency, which
// CPU wakes up). Reports the counters median_ns and floor_median_ns (the
// summary's figures: a preempted sample moves a median little) and mean_ns
// and floor_mean_ns; the benchmark's own time is the figure's (manual time).
class PairedTimes {
 public:
  explicit PairedTimes(benchmark::State &state);
  void add(double figure_ns, double floor_ns);
  void report(benchmark::State &state);

 private:
  std::vector<double> figure_, floor_;
};

// After PairedTimes::report: the counters gets_per_s and floor_gets_per_s,
// for `gets` gets a run.
void gets_per_second(benchmark::State &state, double gets);

double now_ns();

// Runs figure() and floor() (each returns false on failure) in the
// benchmark loop, `batch` times each per iteration (for work so short that
// reading the clock around each one would weigh); the counters are per
// single run of each, the benchmark's time per iteration. False after a
// failure (the benchmark is then marked skipped with `what`).
template <typename Figure, typename Floor>
bool run_paired(benchmark::State &state, Figure figure, Floor floor, const char *what,
                int batch = 1) {
  PairedTimes times(state);
  bool odd = false;
  auto run = [batch](auto &f) {
    bool ok = true;
    for (int i = 0; i < batch; ++i) ok = f() && ok;
    return ok;
  };
  for (auto _ : state) {
    odd = !odd;  // alternate which goes first
    double t0 = now_ns();
    bool ok = odd ? run(figure) : run(floor);
    double t1 = now_ns();
    ok = (odd ? run(floor) : run(figure)) && ok;
    double t2 = now_ns();
    if (!ok) {
      state.SkipWithError(what);
      return false;
    }
    double figure_ns = odd ? t1 - t0 : t2 - t1;
    state.SetIterationTime(figure_ns * 1e-9);
    times.add(figure_ns / batch, (odd ? t2 - t1 : t1 - t0) / batch);
  }
  times.report(state);
  return true;
}

// ---- the process ---------------------------------------------------------------

// Set by the shared main before any benchmark runs.
bool smoke();                          // one short pass for CI
double seconds(double normal);         // how long a fixed-duration run lasts
const std::string &namespace_error();  // empty inside private namespaces

// Skips the benchmark (with the reason) unless the process runs in private
// network and mount namespaces, where port 4001 and "/etc/tavo.conf" are
// its own. Returns true when it skipped.
bool skip_without_namespaces(benchmark::State &state);

// Pins the calling thread to one CPU of the process's set: the client's
// (kClientCpu) or the daemon's (kDaemonCpu), always two different CPUs
// where there are two, so that every round trip pays the same cross-CPU
// wake-up. The floor and the figure then run on the same pair.
enum CpuRole { kClientCpu = 0, kDaemonCpu = 1 };
void pin_thread(CpuRole role);

// Work to undo after the last benchmark (servers to stop, TAVO_exit).
void at_exit(std::function<void()> undo);

// ---- allocations ---------------------------------------------------------------

// Counts the heap allocations this thread makes between start() and
// stop() (the malloc hook of the benchmark binary), summed over every such
// span. Other threads are not counted. One counter per thread at a time.
class AllocationCounter {
 public:
  void start();
  void stop();
  std::uint64_t calls() const { return calls_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t calls_ = 0;
  std::uint64_t bytes_ = 0;
};

// False when the hook cannot count (a sanitizer owns malloc).
bool allocations_counted();

// ---- loopback ------------------------------------------------------------------

constexpr std::uint16_t kDaemonPort = 4001;  // the client's port without a config line

// A listener (port 0: any free one; -1 on failure) whose queue holds every
// client of the largest run at once.
inline int listen_loopback(std::uint16_t port) {
  return tavo_test::listen_loopback(port, 1024);
}
using tavo_test::connect_loopback;  // blocking; -1 on failure
using tavo_test::local_port;
using tavo_test::recv_all;
using tavo_test::send_all;

// ---- sample records ------------------------------------------------------------

// A request and a response of every api number, every field filled (the
// arrays in full), as a busy daemon and client would exchange them: the
// busy records of the support library's sample rows (api_samples.h).
const api_req &sample_request(int api_number);
const api_resp &sample_response(int api_number);

// The encoded frames of those records (sizes TAVO_REQUEST_FRAME_SIZE and
// TAVO_RESPONSE_FRAME_SIZE).
const char *sample_request_frame(int api_number);
const char *sample_response_frame(int api_number);

constexpr int kApiCount = TAVO_API_LAST - TAVO_API_FIRST + 1;

}  // namespace tavo_bench
