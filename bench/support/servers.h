// SPDX-License-Identifier: MIT
// servers.h - the daemons the benchmarks talk to, and the raw floors beside
// them.
//
//  - PingPongServer: the floor of a call. A thread that answers every
//    1560-byte frame with a 16396-byte one by plain send/recv, no XDR.
//  - FrameServer: a minimal daemon loop in a thread, on the library's frame
//    functions: receive_request, then send_response with a ready response of
//    the request's api number.
//  - fork_epoll_server: the floor of a daemon at scale. A single-threaded
//    epoll server in a child process that answers every request frame with
//    the ready response frame of its api number, decoding nothing.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tavo_bench {

class PingPongServer {
 public:
  PingPongServer();  // listens on a free loopback port
  ~PingPongServer();
  PingPongServer(const PingPongServer &) = delete;
  PingPongServer &operator=(const PingPongServer &) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_;
  std::uint16_t port_;
  std::thread thread_;
};

class FrameServer {
 public:
  explicit FrameServer(std::uint16_t port);  // serves one connection at a time
  ~FrameServer();
  FrameServer(const FrameServer &) = delete;
  FrameServer &operator=(const FrameServer &) = delete;
  bool listening() const { return listen_fd_ >= 0; }

 private:
  int listen_fd_;
  std::thread thread_;
};

// Starts one FrameServer on port 4001 for the whole process, the first
// time it is asked; false (and the benchmark skipped with the reason) when
// there is none.
bool frame_daemon_ready(benchmark::State &state);

// The raw round trip on a connection of the same kind as the client's (TCP
// on loopback, blocking, no options): one 1560-byte send and one 16396-byte
// receive per call, to a PingPongServer the process starts once.
class RawRoundTrip {
 public:
  RawRoundTrip();
  ~RawRoundTrip();
  RawRoundTrip(const RawRoundTrip &) = delete;
  RawRoundTrip &operator=(const RawRoundTrip &) = delete;
  bool connected() const { return fd_ >= 0; }
  bool operator()();

 private:
  int fd_;
  std::vector<char> in_;
};

// The raw round trip alone, as a benchmark.
void raw_round_trip(benchmark::State &state);

// A plain socket client of pipelined gets (TCP_NODELAY, as the library's
// connections): sends in one send as many request frames as may go (fewer
// than the window in flight), then takes in whatever has arrived of the
// answers owed in one receive. Window 1 is the raw client one request at a
// time. request: the frame to send (default the sample get).
class RawPipeline {
 public:
  RawPipeline(int port, int max_window, const char *request = nullptr);
  ~RawPipeline();
  RawPipeline(const RawPipeline &) = delete;
  RawPipeline &operator=(const RawPipeline &) = delete;
  bool connected() const { return fd_ >= 0; }
  // n gets of the sample request with `window` (<= max_window) in flight.
  bool operator()(int n, int window);

 private:
  int fd_;
  std::vector<char> in_;
  std::vector<char> out_;  // max_window request frames
};

// Starts the epoll server on listen_fd in a child process; the caller keeps
// (and may close) its copy of listen_fd. 0 on failure.
pid_t fork_epoll_server(int listen_fd);

// Stops a child server and reaps it.
void stop_child(pid_t pid);

}  // namespace tavo_bench
