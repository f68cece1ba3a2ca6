// Benchmarks of tools/daemon (tavosim) at scale: 1, 10, 100 and 1000
// concurrent clients, each with a stream of calls, beside a raw
// single-threaded epoll server that answers the same frames without
// decoding them. The clients live in this process, the servers in forked
// children, so that a thousand connections stay below descriptor 1024 on
// the server's side.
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

void report(benchmark::State &state, const LoadFigures &f) {
  state.counters["calls_per_s"] = f.calls_per_second;
  state.counters["worst_share"] = f.worst_share;
  state.counters["calls"] = static_cast<double>(f.calls);
}

void raw_epoll(benchmark::State &state, int clients) {
  int listen_fd = listen_loopback(0);
  std::uint16_t port = local_port(listen_fd);
  pid_t pid = listen_fd >= 0 ? fork_epoll_server(listen_fd) : 0;
  if (listen_fd >= 0) ::close(listen_fd);
  if (pid == 0) {
    state.SkipWithError("cannot start the epoll server");
    return;
  }
  LoadFigures f;
  for (auto _ : state) {
    f = drive_clients(port, clients, seconds(1.0), property_request());
    state.SetIterationTime(f.calls_per_second > 0 ? f.calls / f.calls_per_second : 0);
  }
  stop_child(pid);
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  report(state, f);
  describe(state, {{"calls_per_s", "", ""}, {"worst_share", "", ">=0.5"}});
}

void tavosim_serving(benchmark::State &state, int clients) {
  tavosim::EmbeddedServer server;
  try {
    server = tavosim::start(tavosim::Options{});
  } catch (const std::exception &e) {
    state.SkipWithError((std::string("tavosim does not start: ") + e.what()).c_str());
    return;
  }
  LoadFigures f;
  for (auto _ : state) {
    f = drive_clients(static_cast<std::uint16_t>(server.port()), clients, seconds(1.0),
                      property_request());
    state.SetIterationTime(f.calls_per_second > 0 ? f.calls / f.calls_per_second : 0);
  }
  server.stop();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  report(state, f);
  static const std::array<std::string, kClients.size()> floors = [] {
    std::array<std::string, kClients.size()> names;
    for (std::size_t i = 0; i < kClients.size(); ++i)
      names[i] = "tavosim/floor/raw_epoll/clients:" + std::to_string(kClients[i]);
    return names;
  }();
  std::size_t i = 0;
  while (kClients[i] != clients) ++i;
  describe(state, {{"calls_per_s", floors[i], ">=0.9"}, {"worst_share", "", ">=0.5"}});
}

const bool registered = [] {
  for (int n : kClients) {
    std::string c = "/clients:" + std::to_string(n);
    benchmark::RegisterBenchmark(("tavosim/floor/raw_epoll" + c).c_str(), raw_epoll, n)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("tavosim/serving" + c).c_str(), tavosim_serving, n)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
