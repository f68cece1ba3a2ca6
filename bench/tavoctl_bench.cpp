// SPDX-License-Identifier: MIT
// Benchmarks of tools/cli (tavoctl): `tavoctl tree` of tavosim's built-in
// tree, as a user runs it, in wall time per node. Beside it in the same
// loop `tavoctl tree --depth 0` (start, connect, handshake and the root
// alone), so that what is left per node is the walk itself, which is then
// set against the raw round trip of one exchange. `tavoctl walk` of a
// 20,000-node tree the same way, per exchange a node needs, and beside the
// same walk with one request at a time (--window 1); `tavoctl batch`
// of 1,000 gets beside the same 1,000 gets made through the library in this
// process.
//
// Every exchange crosses between the same two CPUs: this thread, the
// tavoctl it starts (a child inherits the affinity) and the raw round trip's
// client on the client's CPU, the tavosim servers on the daemon's. Left to
// the scheduler, a client lands on the daemon's CPU in some runs and not in
// others, and a round trip on one CPU takes half the time of one between
// two: the floor and the figure would not measure the same exchange.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tavo/tavo.hpp>
#include <vector>

#include "bench_support.h"
#include "server.h"
#include "servers.h"

#ifndef TAVOCTL_PATH
#error "TAVOCTL_PATH: the tavoctl program to run"
#endif

namespace {

using namespace tavo_bench;

// Runs tavoctl with args; its standard output in *out. False unless it
// exits with 0.
bool run_tavoctl(const std::vector<std::string> &args, std::string *out) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    std::vector<char *> argv{const_cast<char *>(TAVOCTL_PATH)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(TAVOCTL_PATH, argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  out->clear();
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The rows of the tree table: lines that start with a tag.
int node_rows(const std::string &table) {
  int rows = 0;
  std::size_t at = 0;
  while (at < table.size()) {
    std::size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    std::size_t first = table.find_first_not_of(' ', at);
    if (first < end && std::isdigit(static_cast<unsigned char>(table[first]))) ++rows;
    at = end + 1;
  }
  return rows;
}

// Starts tavosim on the daemon's CPU (the forked server inherits it) and
// puts this thread back on the client's.
tavosim::EmbeddedServer *start_on_daemon_cpu(const tavosim::Options &o) {
  pin_thread(kDaemonCpu);
  struct Back {
    ~Back() { pin_thread(kClientCpu); }
  } back;
  auto *server = new tavosim::EmbeddedServer(tavosim::start(o));
  at_exit([server] { delete server; });
  return server;
}

void raw_round_trip_pinned(benchmark::State &state) {
  pin_thread(kClientCpu);
  raw_round_trip(state);
}

bool daemon_ready(benchmark::State &state) {
  if (skip_without_namespaces(state)) return false;
  pin_thread(kClientCpu);
  static const std::string error = [] {
    try {
      tavosim::Options o;
      o.port = kDaemonPort;  // where tavoctl's TAVO_init looks
      start_on_daemon_cpu(o);
      return std::string();
    } catch (const std::exception &e) {
      return std::string("tavosim does not start: ") + e.what();
    }
  }();
  if (!error.empty()) state.SkipWithError(error.c_str());
  return error.empty();
}

void tree(benchmark::State &state) {
  if (!daemon_ready(state)) return;
  std::string out;
  if (!run_tavoctl({"tree"}, &out)) {
    state.SkipWithError("tavoctl tree fails");
    return;
  }
  int nodes = node_rows(out);
  std::string root;
  auto full = [&out] { return run_tavoctl({"tree"}, &out); };
  auto root_only = [&root] { return run_tavoctl({"tree", "--depth", "0"}, &root); };
  if (!run_paired(state, full, root_only, "tavoctl tree fails")) return;
  double whole = state.counters["median_ns"], start = state.counters["floor_median_ns"];
  state.counters["nodes"] = nodes;
  state.counters["per_node_ns"] = whole / nodes;
  state.counters["walk_per_node_ns"] = nodes > 1 ? (whole - start) / (nodes - 1) : 0;
  describe(state, {{"median_ns", "@floor_median_ns", ""},
                   {"per_node_ns", "", ""},
                   {"walk_per_node_ns", "tavoctl/floor/raw_round_trip@ns", ""}});
}

// tavosim serving a tree of 40 groups of 499 properties (20,000 nodes
// with the groups, the root besides) on a free port; 0 when it does not
// start.
int big_tree_port() {
  static const int port = [] {
    std::string nodes;
    for (int g = 0; g < 40; ++g) {
      std::string children;
      for (int p = 0; p < 499; ++p)
        children += std::string(p ? "," : "") + R"({"kind":"property","name":"P)" +
                    std::to_string(p) + R"(","description":"a property","value":")" +
                    std::to_string(p) + R"("})";
      nodes += std::string(g ? "," : "") + R"({"kind":"group","name":"G)" + std::to_string(g) +
               R"(","children":[)" + children + "]}";
    }
    try {
      tavosim::Options o;
      o.tree_json = R"({"nodes":[)" + nodes + "]}";
      return start_on_daemon_cpu(o)->port();
    } catch (const std::exception &) {
      return 0;
    }
  }();
  return port;
}

// A property takes two exchanges in a walk: its name and its value; its
// kind comes from its group's list of properties. (A group takes its name
// and two or three lists; the 41 of them are counted as two exchanges
// each, which puts the figure a little high, never low.)
constexpr int kExchangesPerNode = 2;
// Raw round trips timed after each pair of walks: about 0.1 s.
constexpr int kRawBlock = 2000;

// The big tree's port as text, on the client's CPU; "" (the benchmark
// skipped) when tavosim does not start with it.
std::string big_tree_ready(benchmark::State &state) {
  pin_thread(kClientCpu);
  const int port = big_tree_port();
  if (port == 0) state.SkipWithError("tavosim does not start with the big tree");
  return port == 0 ? std::string() : std::to_string(port);
}

void walk_big(benchmark::State &state) {
  const std::string p = big_tree_ready(state);
  if (p.empty()) return;
  std::string out, one;
  if (!run_tavoctl({"--port", p, "walk"}, &out)) {
    state.SkipWithError("tavoctl walk fails");
    return;
  }
  // Every property is a line; the groups and the root are walked too.
  const int properties = static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  const int nodes = properties + 40 + 1;
  auto full = [&] { return run_tavoctl({"--port", p, "walk"}, &out); };
  // Start, connect, handshake, the lookup of two names and one node.
  auto start_only = [&] { return run_tavoctl({"--port", p, "walk", "/G0/P0"}, &one); };
  RawRoundTrip raw;
  if (!raw.connected()) {
    state.SkipWithError("cannot connect to the ping-pong server on loopback");
    return;
  }
  // The walk and the start alone alternate (see run_paired); after each
  // pair, a block of raw round trips between the same two CPUs. A round
  // trip's time moves by half from one minute to the next on this machine
  // (it depends on how deeply the idle CPUs sleep), so the floor is taken
  // at the same moments as the walk, and as the walk's is: the mean of a
  // block, outliers and all.
  PairedTimes times(state);
  std::vector<double> raw_ns;
  bool odd = false;
  for (auto _ : state) {
    odd = !odd;
    double t0 = now_ns();
    bool ok = odd ? full() : start_only();
    double t1 = now_ns();
    ok = (odd ? start_only() : full()) && ok;
    double t2 = now_ns();
    for (int i = 0; ok && i < kRawBlock; ++i) ok = raw();
    double t3 = now_ns();
    if (!ok) {
      state.SkipWithError("tavoctl walk or the raw exchange fails");
      return;
    }
    const double walk = odd ? t1 - t0 : t2 - t1;
    state.SetIterationTime(walk * 1e-9);
    times.add(walk, odd ? t2 - t1 : t1 - t0);
    raw_ns.push_back((t3 - t2) / kRawBlock);
  }
  times.report(state);
  std::sort(raw_ns.begin(), raw_ns.end());
  state.counters["raw_round_trip_ns"] = raw_ns[raw_ns.size() / 2];
  double whole = state.counters["median_ns"], start = state.counters["floor_median_ns"];
  state.counters["nodes"] = nodes;
  const double per_node = (whole - start) / (nodes - 1);
  state.counters["walk_per_node_ns"] = per_node;
  state.counters["walk_per_exchange_ns"] = per_node / kExchangesPerNode;
  describe(state, {{"median_ns", "@floor_median_ns", ""},
                   {"walk_per_node_ns", "", ""},
                   {"raw_round_trip_ns", "", ""},
                   {"walk_per_exchange_ns", "@raw_round_trip_ns", "<=1.2"}});
}

// The same walk of the 20,000 nodes with tavoctl's window of requests in
// flight, beside it with one request at a time (--window 1, as tavoctl
// walked before it kept a window), alternating in one loop: the figure is
// their ratio. The output of the two is the same, byte for byte.
void walk_big_window(benchmark::State &state) {
  const std::string p = big_tree_ready(state);
  if (p.empty()) return;
  std::string out, one_at_a_time;
  auto windowed = [&] { return run_tavoctl({"--port", p, "walk"}, &out); };
  auto single = [&] { return run_tavoctl({"--port", p, "--window", "1", "walk"}, &one_at_a_time); };
  if (!windowed() || !single() || out != one_at_a_time) {
    state.SkipWithError("tavoctl walk fails, or its output differs with --window 1");
    return;
  }
  if (!run_paired(state, windowed, single, "tavoctl walk fails")) return;
  describe(state, {{"median_ns", "@floor_median_ns", "<=0.25"}});
}

constexpr int kBatchGets = 1000;
constexpr const char *kBatchPath = "/Adapter/Serial";

void batch_gets(benchmark::State &state) {
  if (!daemon_ready(state)) return;
  // Results go beside the binaries' private /tmp.
  const std::string file = "/tmp/tavoctl_bench_batch.txt";
  {
    std::ofstream f(file);
    for (int i = 0; i < kBatchGets; ++i) f << "get " << kBatchPath << '\n';
  }
  std::string out;
  auto batch = [&] {
    return run_tavoctl({"batch", file}, &out) &&
           std::count(out.begin(), out.end(), '\n') == kBatchGets;
  };
  // The same gets through the library in this process, connection and
  // handshake included: a path looked up name by name, then its value,
  // bounded by tavoctl's default time bound (a bounded call waits in
  // poll(), which costs more than a bare recv()).
  auto library = [] {
    try {
      tavo::Session s(std::chrono::seconds(10));
      std::size_t bytes = 0;
      for (int i = 0; i < kBatchGets; ++i) bytes += s.get(s.lookup(kBatchPath)).size();
      benchmark::DoNotOptimize(bytes);
      return true;
    } catch (const tavo::Error &) {
      return false;
    }
  };
  if (!run_paired(state, batch, library, "tavoctl batch fails")) return;
  describe(state, {{"median_ns", "@floor_median_ns", "<=1.2"}});
}

const bool registered = [] {
  benchmark::RegisterBenchmark("tavoctl/floor/raw_round_trip", raw_round_trip_pinned)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("tavoctl/tree", tree)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  // Seconds an iteration: a few are enough for a median.
  benchmark::RegisterBenchmark("tavoctl/walk_20000", walk_big)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tavoctl/walk_20000_window_vs_1", walk_big_window)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tavoctl/batch_1000_gets", batch_gets)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
