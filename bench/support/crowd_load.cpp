// SPDX-License-Identifier: MIT
// crowd_load.cpp - thousands of clients at once, each through a handshake
// and a few calls, every answer checked (see load.h).
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "frame_clients.h"
#include "load.h"

namespace tavo_bench {

namespace {

using Clock = FrameClients::Clock;

struct Expected {
  int calls;
  const char *request, *handshake_answer, *call_answer;
};

// The members of one thread, driven by one epoll set. Each member opens
// its connection at the start and keeps it until the whole crowd is done.
class Part : public FrameClients {
 public:
  Part(std::uint16_t port, int members, const Expected &e)
      : port_(port), members_(members), expected_(e) {}

  void run(Clock::time_point give_up) {
    if (!open(static_cast<std::size_t>(members_))) {
      for (Client &m : clients()) fail(m, "epoll_create1 failed");
      return;
    }
    for (Client &m : clients()) start(m);
    serve([this] { return left_ > 0; }, give_up);
    for (Client &m : clients())
      if (!m.finished) fail(m, "no whole exchange before the time limit");
  }

  int done() const { return done_; }
  int failures() const { return failed_; }
  const std::string &first_error() const { return first_error_; }
  Clock::time_point last_answer() const { return last_answer_; }

 private:
  void start(Client &m) {
    m.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m.fd < 0) return fail(m, std::string("socket: ") + std::strerror(errno));
    ++left_;
    sockaddr_in sa = tavo_test::loopback(port_);
    if (::connect(m.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)
      return fail(m, std::string("connect: ") + std::strerror(errno));
    m.connecting = true;
    m.sent = 0;  // the handshake goes first, once connected
    add(m, EPOLLOUT);
  }

  const char *request(const Client &m) const override {
    return m.answers == 0 ? sample_request_frame(TAVO_API_INIT) : expected_.request;
  }
  const char *expected(const Client &m) const override {
    return m.answers == 0 ? expected_.handshake_answer : expected_.call_answer;
  }
  // The handshake's answer and every call's bring the next request, until
  // the last call's.
  bool answered(Client &m) override {
    if (m.answers < 1 + static_cast<std::uint64_t>(expected_.calls)) return true;
    m.finished = true;
    ++done_;
    --left_;
    last_answer_ = Clock::now();
    retire(m);  // held open until the crowd is done
    return false;
  }
  void failed(Client &m, const std::string &why) override {
    if (m.fd >= 0) left_ -= 1;
    ++failed_;
    if (first_error_.empty()) first_error_ = why;
  }

  std::uint16_t port_;
  int members_;
  Expected expected_;
  int left_ = 0;  // members with a connection that are not finished
  int done_ = 0, failed_ = 0;
  std::string first_error_;
  Clock::time_point last_answer_{};
};

}  // namespace

CrowdFigures drive_crowd(std::uint16_t port, int clients, int calls, double limit_seconds,
                         const char *request_frame, const char *handshake_answer,
                         const char *call_answer) {
  int threads = client_threads(clients);
  Expected e{calls, request_frame, handshake_answer, call_answer};
  std::vector<std::unique_ptr<Part>> parts;
  for (int t = 0; t < threads; ++t)
    parts.push_back(std::make_unique<Part>(port, clients / threads + (t < clients % threads), e));
  Clock::time_point begin;
  std::barrier sync(threads, [&]() noexcept { begin = Clock::now(); });
  auto limit =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_seconds));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      sync.arrive_and_wait();
      parts[static_cast<std::size_t>(t)]->run(begin + limit);
    });
  for (std::thread &th : pool) th.join();

  CrowdFigures f;
  f.clients = clients;
  Clock::time_point end = begin;
  for (const auto &part : parts) {
    f.done += part->done();
    f.failed += part->failures();
    if (f.first_error.empty()) f.first_error = part->first_error();
    end = std::max(end, part->last_answer());
  }
  f.seconds = std::chrono::duration<double>(end - begin).count();
  return f;  // the parts close their connections now, all of them held until here
}

}  // namespace tavo_bench
