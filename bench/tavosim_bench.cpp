// Benchmarks of tools/daemon (tavosim) at scale: 1, 10, 100 and 1000
// concurrent clients, each with a stream of calls, beside a raw
// single-threaded epoll server that answers the same frames without
// decoding them, the load alternating between the two in short rounds. The
// clients live in this process, the servers in forked children, so that a
// thousand connections stay below descriptor 1024 on each server's side.
#include <unistd.h>

#include <array>
#include <string>

#include "bench_support.h"
#include "load.h"
#include "server.h"
#include "servers.h"

namespace {

using namespace tavo_bench;

constexpr std::array<int, 4> kClients = {1, 10, 100, 1000};

// TAVO_get_property_val of the built-in tree's Adapter/Model (tags 2 and
// 3): a call that every management tool makes all the time.
const char *property_request() {
  static const auto frame = [] {
    std::array<char, TAVO_REQUEST_FRAME_SIZE> f{};
    api_req r{};
    r.api_number = TAVO_API_GET_PROPERTY_VAL;
    r.api_req_u.gpv = {2, 3};
    XDR x;
    xdrmem_create(&x, f.data(), TAVO_REQUEST_FRAME_SIZE, XDR_ENCODE);
    xdr_api_req(&x, &r);
    return f;
  }();
  return frame.data();
}

// tavosim and the epoll server, both serving `clients` clients at once;
// the load alternates between them (see drive_paired).
void serving(benchmark::State &state, int clients) {
  tavosim::EmbeddedServer server;
  try {
    server = tavosim::start(tavosim::Options{});
  } catch (const std::exception &e) {
    state.SkipWithError((std::string("tavosim does not start: ") + e.what()).c_str());
    return;
  }
  int listen_fd = listen_loopback(0);
  std::uint16_t floor_port = local_port(listen_fd);
  pid_t floor_pid = listen_fd >= 0 ? fork_epoll_server(listen_fd) : 0;
  if (listen_fd >= 0) ::close(listen_fd);
  if (floor_pid == 0) {
    state.SkipWithError("cannot start the epoll server");
    return;
  }
  PairedLoad p;
  for (auto _ : state) {
    p = drive_paired(static_cast<std::uint16_t>(server.port()), floor_port, clients, seconds(0.75),
                     property_request());
    state.SetIterationTime(seconds(0.75));
  }
  stop_child(floor_pid);
  server.stop();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  state.counters["calls_per_s"] = p.figure.calls_per_second;
  state.counters["floor_calls_per_s"] = p.floor.calls_per_second;
  state.counters["worst_share"] = p.figure.worst_share;
  state.counters["floor_worst_share"] = p.floor.worst_share;
  describe(state, {{"calls_per_s", "@floor_calls_per_s", ">=0.9"},
                   {"worst_share", "", ">=0.5"},
                   {"floor_worst_share", "", ""}});
}

const bool registered = [] {
  for (int n : kClients)
    benchmark::RegisterBenchmark(("tavosim/serving/clients:" + std::to_string(n)).c_str(), serving,
                                 n)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
