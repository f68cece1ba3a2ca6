// SPDX-License-Identifier: MIT
// crowd_load.cpp - thousands of clients at once, each through a handshake
// and a few calls, every answer checked (see load.h).
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "load.h"

namespace tavo_bench {

namespace {

using Clock = std::chrono::steady_clock;

struct Member {
  int fd = -1;
  bool connecting = true;
  int answers = 0;             // whole answers received
  std::uint32_t sent = 0;      // bytes of the current request
  std::uint32_t received = 0;  // bytes of the current answer
  std::uint32_t events = 0;    // what epoll watches for
  bool finished = false;       // done or failed
};

struct Expected {
  int calls;
  const char *request, *handshake_answer, *call_answer;
};

// The members of one thread, driven by one epoll set. Each member opens
// its connection at the start and keeps it until the whole crowd is done.
class Part {
 public:
  Part(std::uint16_t port, int members, const Expected &e)
      : port_(port),
        expected_(e),
        members_(static_cast<std::size_t>(members)),
        scratch_(TAVO_RESPONSE_FRAME_SIZE) {}
  ~Part() {
    for (Member &m : members_)
      if (m.fd >= 0) ::close(m.fd);
    if (ep_ >= 0) ::close(ep_);
  }
  Part(const Part &) = delete;
  Part &operator=(const Part &) = delete;

  void run(Clock::time_point give_up) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) {
      for (Member &m : members_) fail(m, "epoll_create1 failed");
      return;
    }
    for (Member &m : members_) start(m);
    std::array<epoll_event, 512> ready;
    while (left_ > 0 && Clock::now() < give_up) {
      int n = ::epoll_wait(ep_, ready.data(), static_cast<int>(ready.size()), 100);
      for (int i = 0; i < n; ++i) {
        Member &m = members_[ready[static_cast<std::size_t>(i)].data.u32];
        if (!m.finished) step(m);
      }
    }
    for (Member &m : members_)
      if (!m.finished) fail(m, "no whole exchange before the time limit");
  }

  int done() const { return done_; }
  int failed() const { return failed_; }
  const std::string &first_error() const { return first_error_; }
  Clock::time_point last_answer() const { return last_answer_; }

 private:
  void start(Member &m) {
    m.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m.fd < 0) return fail(m, std::string("socket: ") + std::strerror(errno));
    ++left_;
    sockaddr_in sa = tavo_test::loopback(port_);
    if (::connect(m.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)
      return fail(m, std::string("connect: ") + std::strerror(errno));
    epoll_event ev{};
    ev.events = m.events = EPOLLOUT;
    ev.data.u32 = static_cast<std::uint32_t>(&m - members_.data());
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, m.fd, &ev);
  }

  void step(Member &m) {
    if (m.connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(m.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return fail(m, std::string("connect: ") + std::strerror(err));
      m.connecting = false;
    }
    if (m.sent < TAVO_REQUEST_FRAME_SIZE) return send_rest(m);
    receive(m);
  }

  void send_rest(Member &m) {
    const char *frame = m.answers == 0 ? sample_request_frame(TAVO_API_INIT) : expected_.request;
    while (m.sent < TAVO_REQUEST_FRAME_SIZE) {
      ssize_t n = ::send(m.fd, frame + m.sent, TAVO_REQUEST_FRAME_SIZE - m.sent, MSG_NOSIGNAL);
      if (n > 0) {
        m.sent += static_cast<std::uint32_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return interest(m, EPOLLOUT);
      } else if (!(n < 0 && errno == EINTR)) {
        return fail(m, std::string("send: ") + std::strerror(errno));
      }
    }
    interest(m, EPOLLIN);
  }

  // Reads what has come of the answer and compares it with the expected
  // one as it comes; a whole answer brings the next request.
  void receive(Member &m) {
    const char *want = m.answers == 0 ? expected_.handshake_answer : expected_.call_answer;
    for (;;) {
      ssize_t n = ::recv(m.fd, scratch_.data(), TAVO_RESPONSE_FRAME_SIZE - m.received, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0)
        return fail(m,
                    n == 0 ? "closed by the daemon" : std::string("recv: ") + std::strerror(errno));
      if (std::memcmp(scratch_.data(), want + m.received, static_cast<std::size_t>(n)) != 0)
        return fail(m, "an answer differs from the expected one");
      m.received += static_cast<std::uint32_t>(n);
      if (m.received < TAVO_RESPONSE_FRAME_SIZE) continue;
      m.received = 0;
      if (++m.answers == 1 + expected_.calls) {
        m.finished = true;
        ++done_;
        --left_;
        last_answer_ = Clock::now();
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, m.fd, nullptr);  // held open until the crowd is done
        return;
      }
      m.sent = 0;
      return send_rest(m);
    }
  }

  void interest(Member &m, std::uint32_t events) {
    if (m.events == events) return;
    epoll_event ev{};
    ev.events = m.events = events;
    ev.data.u32 = static_cast<std::uint32_t>(&m - members_.data());
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, m.fd, &ev);
  }

  void fail(Member &m, const std::string &why) {
    if (m.fd >= 0) left_ -= 1;
    m.finished = true;
    ++failed_;
    if (first_error_.empty()) first_error_ = why;
  }

  std::uint16_t port_;
  Expected expected_;
  std::vector<Member> members_;
  std::vector<char> scratch_;
  int ep_ = -1;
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
    f.failed += part->failed();
    if (f.first_error.empty()) f.first_error = part->first_error();
    end = std::max(end, part->last_answer());
  }
  f.seconds = std::chrono::duration<double>(end - begin).count();
  return f;  // the parts close their connections now, all of them held until here
}

}  // namespace tavo_bench
