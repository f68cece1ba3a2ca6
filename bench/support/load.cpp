// SPDX-License-Identifier: MIT
#include "load.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace tavo_bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 8;  // per server; the order alternates

Clock::time_point after(Clock::time_point t, double seconds) {
  return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct Client {
  int fd = -1;
  std::uint32_t received = 0;                    // bytes of the current response
  std::uint32_t sent = TAVO_REQUEST_FRAME_SIZE;  // bytes of the current request
  bool waiting = false;                          // a request is outstanding
  std::uint64_t calls = 0;
  std::uint32_t events = EPOLLIN;  // what epoll watches for now
};

// The clients of one thread on one server, driven by one epoll set.
class Load {
 public:
  explicit Load(const char *request_frame)
      : request_(request_frame), scratch_(TAVO_RESPONSE_FRAME_SIZE) {}
  ~Load() {
    for (Client &c : clients_)
      if (c.fd >= 0) ::close(c.fd);
    if (ep_ >= 0) ::close(ep_);
  }
  Load(const Load &) = delete;
  Load &operator=(const Load &) = delete;

  // One client after another, each through its handshake: the daemon has
  // then accepted it, so a short listen backlog never drops a connection.
  std::string connect(std::uint16_t port, int n) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return "epoll_create1 failed";
    clients_.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      Client &c = clients_[static_cast<std::size_t>(i)];
      c.fd = connect_loopback(port);
      if (c.fd < 0) return "client " + std::to_string(i) + " cannot connect";
      if (!send_all(c.fd, sample_request_frame(TAVO_API_INIT), TAVO_REQUEST_FRAME_SIZE) ||
          !recv_all(c.fd, scratch_.data(), TAVO_RESPONSE_FRAME_SIZE))
        return "client " + std::to_string(i) + ": the handshake failed";
      ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<std::uint32_t>(i);
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    }
    return {};
  }

  // Every client sends a request, and each answer brings the next, until
  // the deadline; then the answers still outstanding are collected
  // (uncounted) so that the round leaves the server idle.
  std::string round(Clock::time_point until, bool counted) {
    std::vector<std::uint64_t> before;
    if (!counted)
      for (const Client &c : clients_) before.push_back(c.calls);
    for (Client &c : clients_)
      if (!start(c)) return "a request could not be sent";
    std::string error = run([until] { return Clock::now() < until; }, true);
    if (error.empty()) error = run([this] { return outstanding_ > 0; }, false);
    if (!counted)
      for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i].calls = before[i];
    return error;
  }

  const std::vector<Client> &clients() const { return clients_; }

 private:
  template <typename Going>
  std::string run(Going going, bool again) {
    std::array<epoll_event, 512> ready;
    auto give_up = after(Clock::now(), 10);  // a server that stopped answering
    while (going()) {
      if (Clock::now() > give_up) return "the server stopped answering";
      int n = ::epoll_wait(ep_, ready.data(), static_cast<int>(ready.size()), 100);
      if (n < 0 && errno != EINTR) return "epoll_wait failed";
      for (int i = 0; i < n; ++i) {
        Client &c = clients_[ready[static_cast<std::size_t>(i)].data.u32];
        bool ok = (ready[static_cast<std::size_t>(i)].events & EPOLLOUT) != 0 ? send_rest(c)
                                                                              : receive(c, again);
        if (!ok) return "a connection failed";
      }
    }
    return {};
  }

  bool start(Client &c) {
    c.sent = 0;
    c.waiting = true;
    ++outstanding_;
    return send_rest(c);
  }

  bool send_rest(Client &c) {
    while (c.sent < TAVO_REQUEST_FRAME_SIZE) {
      ssize_t n = ::send(c.fd, request_ + c.sent, TAVO_REQUEST_FRAME_SIZE - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<std::uint32_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        interest(c, EPOLLOUT);
        return true;
      } else if (!(n < 0 && errno == EINTR)) {
        return false;
      }
    }
    interest(c, EPOLLIN);
    return true;
  }

  bool receive(Client &c, bool again) {
    for (;;) {
      ssize_t n = ::recv(c.fd, scratch_.data(), TAVO_RESPONSE_FRAME_SIZE - c.received, 0);
      if (n > 0) {
        c.received += static_cast<std::uint32_t>(n);
        if (c.received < TAVO_RESPONSE_FRAME_SIZE) continue;
        c.received = 0;
        c.waiting = false;
        --outstanding_;
        if (!again) return true;
        ++c.calls;
        return start(c);
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  // Only a change of interest costs a system call.
  void interest(Client &c, std::uint32_t events) {
    if (c.events == events) return;
    c.events = events;
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = static_cast<std::uint32_t>(&c - clients_.data());
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  const char *request_;
  std::vector<char> scratch_;
  std::vector<Client> clients_;
  int ep_ = -1;
  int outstanding_ = 0;
};

std::uint64_t total_calls(const std::vector<std::unique_ptr<Load>> &loads) {
  std::uint64_t n = 0;
  for (const auto &load : loads)
    for (const Client &c : load->clients()) n += c.calls;
  return n;
}

// Calls per second of the median round (one round that other work on the
// machine preempted moves it little), and the worst client's share of the
// whole run.
LoadFigures figures(const std::vector<std::unique_ptr<Load>> &loads, int clients,
                    std::vector<std::uint64_t> round_calls, double round_seconds) {
  LoadFigures f;
  std::uint64_t worst = UINT64_MAX;
  for (const auto &load : loads)
    for (const Client &c : load->clients()) {
      f.calls += c.calls;
      worst = std::min(worst, c.calls);
    }
  double fair = static_cast<double>(f.calls) / clients;
  if (!round_calls.empty() && round_seconds > 0) {
    auto mid = round_calls.begin() + static_cast<std::ptrdiff_t>(round_calls.size() / 2);
    std::nth_element(round_calls.begin(), mid, round_calls.end());
    f.calls_per_second = static_cast<double>(*mid) / round_seconds;
  }
  f.worst_share = fair > 0 ? static_cast<double>(worst) / fair : 0;
  return f;
}

}  // namespace

int client_threads(int clients) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  int threads = cpus >= 8 ? 4 : cpus >= 4 ? 2 : 1;
  return std::min(clients, threads);
}

PairedLoad drive_paired(std::uint16_t figure_port, std::uint16_t floor_port, int clients,
                        double seconds, const char *request_frame) {
  int threads = client_threads(clients);
  // [thread][0]: the figure's clients, [thread][1]: the floor's.
  std::array<std::vector<std::unique_ptr<Load>>, 2> loads;
  for (auto &side : loads)
    for (int t = 0; t < threads; ++t) side.push_back(std::make_unique<Load>(request_frame));
  std::vector<std::string> errors(static_cast<std::size_t>(threads));
  // The threads meet after connecting and after every round; each meeting
  // sets the next round's deadline. Rounds 0 and 1 warm each server up and
  // are not counted; then figure and floor take turns, each going first
  // every other time: 0 1, 1 0, 0 1, ...
  // Each meeting after a counted round also notes that round's calls.
  auto side_of = [](int round) { return (round / 2 + round) % 2; };
  Clock::time_point deadline;
  int meeting = 0;  // 0: after connecting; k: after round k - 1
  std::array<std::vector<std::uint64_t>, 2> round_calls;
  std::array<std::uint64_t, 2> counted = {0, 0};
  std::barrier sync(threads, [&]() noexcept {
    if (meeting >= 3) {
      auto side = static_cast<std::size_t>(side_of(meeting - 1));
      std::uint64_t total = total_calls(loads[side]);
      round_calls[side].push_back(total - counted[side]);
      counted[side] = total;
    }
    ++meeting;
    deadline = after(Clock::now(), seconds / kRounds);
  });
  auto body = [&](int t) {
    std::string error;
    int mine = clients / threads + (t < clients % threads ? 1 : 0);
    for (std::size_t side = 0; side < 2 && error.empty(); ++side)
      error = loads[side][static_cast<std::size_t>(t)]->connect(
          side == 0 ? figure_port : floor_port, mine);
    sync.arrive_and_wait();
    for (int round = 0; round < 2 + 2 * kRounds; ++round) {
      if (error.empty())
        error = loads[static_cast<std::size_t>(side_of(round))][static_cast<std::size_t>(t)]->round(
            deadline, round >= 2);
      sync.arrive_and_wait();
    }
    errors[static_cast<std::size_t>(t)] = error;
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(body, t);
  body(0);
  for (std::thread &th : pool) th.join();

  PairedLoad p;
  for (const std::string &e : errors)
    if (!e.empty()) p.error = e;
  p.figure = figures(loads[0], clients, round_calls[0], seconds / kRounds);
  p.floor = figures(loads[1], clients, round_calls[1], seconds / kRounds);
  return p;
}

}  // namespace tavo_bench
