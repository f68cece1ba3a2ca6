// Benchmarks of tools/cli (tavoctl): `tavoctl tree` of tavosim's built-in
// tree, as a user runs it, in wall time per node. Beside it in the same
// loop `tavoctl tree --depth 0` (start, connect, handshake and the root
// alone), so that what is left per node is the walk itself, which is then
// set against the raw round trip of one exchange.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <string>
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

bool daemon_ready(benchmark::State &state) {
  if (skip_without_namespaces(state)) return false;
  static const std::string error = [] {
    try {
      tavosim::Options o;
      o.port = kDaemonPort;  // where tavoctl's TAVO_init looks
      auto *server = new tavosim::EmbeddedServer(tavosim::start(o));
      at_exit([server] { delete server; });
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

const bool registered = [] {
  benchmark::RegisterBenchmark("tavoctl/floor/raw_round_trip", raw_round_trip)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("tavoctl/tree", tree)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
