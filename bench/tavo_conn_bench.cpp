// SPDX-License-Identifier: MIT
// Benchmarks of connections as objects (core/tavo_conn.cpp), each beside a
// floor of the same run:
//  - a blocking call on a connection against the raw round trip of the
//    same two frames, and its heap allocations (none per call, one at a
//    time or pipelined);
//  - 1,000 gets pipelined on one connection against 1,000 blocking gets,
//    and against a raw client that writes and reads the same frames with
//    the same window on a plain socket;
//  - 8 threads on 8 connections against 8 raw clients on 8 threads.
// The daemons: the minimal daemon loop on the library's frame functions
// (port 4001, for the round trip, as tavo_client_bench), and for the rest
// a server that answers every frame with a ready one, decoding nothing,
// and takes in a window of requests at once.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "servers.h"
#include "tavo_api.h"

namespace {

using namespace tavo_bench;

constexpr int kGets = 1000;
constexpr int kWindow = 32;
constexpr int kThreads = 8;
constexpr int kCallsPerThread = 200;

char g_value[TAVO_VALUE_LEN];

// ---- the blocking call ------------------------------------------------------------

TAVO_conn *open_blocking(benchmark::State &state, int port) {
  TAVO_conn *c = nullptr;
  if (TAVO_conn_open(&c, port, 0, 0) != TAVO_STATUS_SUCCESS) {
    state.SkipWithError((std::string("TAVO_conn_open: ") + TAVO_conn_error(c)).c_str());
    TAVO_conn_close(c);
    return nullptr;
  }
  return c;
}

bool get(TAVO_conn *c) {
  return TAVO_conn_get_property_val(c, 7, 42, g_value, sizeof g_value) == TAVO_STATUS_SUCCESS;
}

void blocking_call(benchmark::State &state) {
  if (!frame_daemon_ready(state)) return;
  pin_thread(kClientCpu);
  TAVO_conn *c = open_blocking(state, kDaemonPort);
  if (c == nullptr) return;
  RawRoundTrip raw;
  if (!raw.connected()) {
    state.SkipWithError("cannot connect to the ping-pong server on loopback");
  } else if (run_paired(
                 state, [c] { return get(c); }, [&raw] { return raw(); },
                 "the call or the raw exchange failed")) {
    describe(state, {{"median_ns", "@floor_median_ns", "<=1.05"}});
  }
  TAVO_conn_close(c);
}

void allocations(benchmark::State &state) {
  if (!frame_daemon_ready(state)) return;
  if (!allocations_counted()) {
    state.SkipWithError("the malloc hook is off (sanitizer build)");
    return;
  }
  TAVO_conn *one = open_blocking(state, kDaemonPort);
  if (one == nullptr) return;
  static char values[kWindow][TAVO_VALUE_LEN];
  get(one);  // first-use work of the C library
  AllocationCounter counted;
  std::uint64_t calls = 0;
  for (auto _ : state) {
    counted.start();
    for (int i = 0; i < 8; ++i) get(one);
    // Pipelined: the window's room was made by TAVO_conn_set_window.
    counted.stop();
    if (TAVO_conn_set_window(one, kWindow) != TAVO_STATUS_SUCCESS) break;
    counted.start();
    for (auto &v : values) TAVO_conn_get_property_val(one, 7, 42, v, sizeof v);
    for (int i = 0; i < kWindow; ++i) TAVO_conn_collect(one, nullptr);
    counted.stop();
    TAVO_conn_set_window(one, 0);
    calls += 8 + kWindow;
  }
  TAVO_conn_close(one);
  state.counters["allocs_per_call"] = static_cast<double>(counted.calls()) / calls;
  state.counters["bytes_per_call"] = static_cast<double>(counted.bytes()) / calls;
  describe(state, {{"allocs_per_call", "", "==0"}, {"bytes_per_call", "", "==0"}});
}

// ---- pipelining -------------------------------------------------------------------

// A daemon that keeps up with a window of requests, as tavosim's loop
// does: a thread per connection takes in whatever has arrived (many
// request frames at once), answers each whole one with the ready response
// frame of its api number, decoding nothing, and sends those answers in
// one send (TCP_NODELAY). The
// pipelined figures, their blocking and raw floors and the threads all
// talk to it; its port, for the whole process, 0 when it cannot listen.
int batch_port() {
  static const int port = [] {
    const int fd = listen_loopback(0);
    if (fd < 0) return 0;
    const int p = local_port(fd);
    std::thread([fd] {
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        const int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([c] {
          constexpr std::size_t kFrames = 16;  // requests answered per send, as tavosim
          std::vector<char> in(kFrames * TAVO_REQUEST_FRAME_SIZE);
          std::vector<char> out(kFrames * TAVO_RESPONSE_FRAME_SIZE);
          std::size_t have = 0;
          for (;;) {
            const ssize_t n = ::recv(c, in.data() + have, in.size() - have, 0);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
            std::size_t at = 0;
            std::size_t answers = 0;
            for (; have - at >= TAVO_REQUEST_FRAME_SIZE; at += TAVO_REQUEST_FRAME_SIZE) {
              const unsigned char *f = reinterpret_cast<unsigned char *>(in.data() + at);
              const int api = (f[0] << 24) | (f[1] << 16) | (f[2] << 8) | f[3];
              if (api < TAVO_API_FIRST || api > TAVO_API_LAST) {
                ::close(c);
                return;
              }
              std::memcpy(out.data() + answers++ * TAVO_RESPONSE_FRAME_SIZE,
                          sample_response_frame(api), TAVO_RESPONSE_FRAME_SIZE);
            }
            if (!send_all(c, out.data(), answers * TAVO_RESPONSE_FRAME_SIZE)) break;
            std::memmove(in.data(), in.data() + at, have - at);
            have -= at;
          }
          ::close(c);
        }).detach();
      }
    }).detach();
    return p;
  }();
  return port;
}

// n gets through a window of `window` on c (window 0: one at a time).
bool gets(TAVO_conn *c, int n, int window) {
  static char values[kWindow][TAVO_VALUE_LEN];
  if (window == 0) {
    for (int i = 0; i < n; ++i)
      if (!get(c)) return false;
    return true;
  }
  int sent = 0;
  for (int done = 0; done < n; ++done) {
    while (sent < n && TAVO_conn_pending(c) < window) {
      char *v = values[sent % kWindow];
      if (TAVO_conn_get_property_val(c, 7, 42, v, TAVO_VALUE_LEN) != TAVO_STATUS_SUCCESS)
        return false;
      ++sent;
    }
    TAVO_status_t s;
    if (TAVO_conn_collect(c, &s) != 1) return false;
  }
  return true;
}

// 1,000 pipelined gets against 1,000 blocking gets on another connection.
void pipelined_vs_blocking(benchmark::State &state) {
  const int port = batch_port();
  if (port == 0) return state.SkipWithError("cannot listen on loopback");
  TAVO_conn *piped = open_blocking(state, port);
  TAVO_conn *one = piped == nullptr ? nullptr : open_blocking(state, port);
  if (one != nullptr && TAVO_conn_set_window(piped, kWindow) == TAVO_STATUS_SUCCESS &&
      run_paired(
          state, [piped] { return gets(piped, kGets, kWindow); },
          [one] { return gets(one, kGets, 0); }, "a get failed")) {
    gets_per_second(state, kGets);
    describe(state, {{"gets_per_s", "@floor_gets_per_s", ">=5"}});
  }
  TAVO_conn_close(piped);
  TAVO_conn_close(one);
}

// 1,000 pipelined gets against the raw client with the same window.
void pipelined_vs_raw(benchmark::State &state) {
  const int port = batch_port();
  if (port == 0) return state.SkipWithError("cannot listen on loopback");
  TAVO_conn *piped = open_blocking(state, port);
  if (piped == nullptr) return;
  RawPipeline raw(port, kWindow);
  if (raw.connected() && TAVO_conn_set_window(piped, kWindow) == TAVO_STATUS_SUCCESS &&
      run_paired(
          state, [piped] { return gets(piped, kGets, kWindow); },
          [&raw] { return raw(kGets, kWindow); }, "a get failed")) {
    gets_per_second(state, kGets);
    describe(state, {{"gets_per_s", "@floor_gets_per_s", ">=0.8"}});
  }
  TAVO_conn_close(piped);
}

// The ceiling the link sets, for reading the two rows above: the raw
// pipelined client against the raw client one request at a time.
void raw_pipelined_vs_raw_blocking(benchmark::State &state) {
  const int port = batch_port();
  if (port == 0) return state.SkipWithError("cannot listen on loopback");
  RawPipeline piped(port, kWindow), one(port, 1);
  if (piped.connected() && one.connected() &&
      run_paired(
          state, [&piped] { return piped(kGets, kWindow); }, [&one] { return one(kGets, 1); },
          "a raw exchange failed")) {
    gets_per_second(state, kGets);
    describe(state, {{"gets_per_s", "@floor_gets_per_s", ""}});
  }
}

// ---- threads ----------------------------------------------------------------------

// A raw client of its own connection: one request frame out, one answer in.
class RawRoundTripTo {
 public:
  explicit RawRoundTripTo(int port)
      : fd_(connect_loopback(static_cast<std::uint16_t>(port))), in_(TAVO_RESPONSE_FRAME_SIZE) {}
  ~RawRoundTripTo() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool operator()() {
    return send_all(fd_, sample_request_frame(TAVO_API_GET_PROPERTY_VAL),
                    TAVO_REQUEST_FRAME_SIZE) &&
           recv_all(fd_, in_.data(), TAVO_RESPONSE_FRAME_SIZE);
  }

 private:
  int fd_;
  std::vector<char> in_;
};

// Runs body(t) on kThreads threads at once; true when every one did.
template <typename Body>
bool on_threads(Body body) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      if (!body(t)) ok = false;
    });
  for (auto &th : threads) th.join();
  return ok;
}

void threads_vs_raw(benchmark::State &state) {
  const int port = batch_port();
  if (port == 0) return state.SkipWithError("cannot listen on loopback");
  std::vector<TAVO_conn *> conns;
  std::vector<std::unique_ptr<RawRoundTripTo>> raws;
  for (int t = 0; t < kThreads; ++t) {
    TAVO_conn *c = open_blocking(state, port);
    if (c == nullptr) break;
    conns.push_back(c);
    raws.push_back(std::make_unique<RawRoundTripTo>(port));
  }
  if (static_cast<int>(conns.size()) == kThreads &&
      run_paired(
          state,
          [&] { return on_threads([&](int t) { return gets(conns[t], kCallsPerThread, 0); }); },
          [&] {
            return on_threads([&](int t) {
              for (int i = 0; i < kCallsPerThread; ++i)
                if (!(*raws[t])()) return false;
              return true;
            });
          },
          "a call failed")) {
    gets_per_second(state, kThreads * kCallsPerThread);
    describe(state, {{"gets_per_s", "@floor_gets_per_s", ">=0.9"}});
  }
  for (TAVO_conn *c : conns) TAVO_conn_close(c);
}

const bool registered = [] {
  benchmark::RegisterBenchmark("tavo_conn/round_trip/TAVO_conn_get_property_val", blocking_call)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("tavo_conn/allocations/blocking_and_pipelined", allocations)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("tavo_conn/pipelined_1000/vs_blocking", pipelined_vs_blocking)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tavo_conn/pipelined_1000/vs_raw_pipelined", pipelined_vs_raw)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tavo_conn/pipelined_1000/raw_ceiling_vs_raw_blocking",
                               raw_pipelined_vs_raw_blocking)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tavo_conn/threads_8/vs_8_raw_clients", threads_vs_raw)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
