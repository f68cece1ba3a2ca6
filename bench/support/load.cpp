#include "load.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

Clock::time_point after(Clock::time_point t, double seconds) {
  return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct Client {
  int fd = -1;
  std::uint32_t received = 0;                    // bytes of the current response
  std::uint32_t sent = TAVO_REQUEST_FRAME_SIZE;  // bytes of the current request
  std::uint64_t calls = 0;
  std::uint32_t events = EPOLLIN;  // what epoll watches for now
};

class Load {
 public:
  explicit Load(const char *request_frame)
      : request_(request_frame), scratch_(TAVO_RESPONSE_FRAME_SIZE) {}
  ~Load() {
    for (Client &c : clients_)
      if (c.fd >= 0) ::close(c.fd);
    if (ep_ >= 0) ::close(ep_);
  }

  // One client after another, each through its handshake: the daemon has
  // then accepted it, so a short listen backlog never drops a connection.
  std::string connect(std::uint16_t port, int n) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return "epoll_create1 failed";
    std::vector<char> response(TAVO_RESPONSE_FRAME_SIZE);
    clients_.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      Client &c = clients_[static_cast<std::size_t>(i)];
      c.fd = connect_loopback(port);
      if (c.fd < 0) return "client " + std::to_string(i) + " cannot connect";
      if (!send_all(c.fd, sample_request_frame(TAVO_API_INIT), TAVO_REQUEST_FRAME_SIZE) ||
          !recv_all(c.fd, response.data(), response.size()))
        return "client " + std::to_string(i) + ": the handshake failed";
      ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<std::uint32_t>(i);
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    }
    return {};
  }

  // Runs every client until the deadline; counts only the calls completed.
  std::string run(Clock::time_point until) {
    std::vector<epoll_event> ready(512);
    while (Clock::now() < until) {
      int n = ::epoll_wait(ep_, ready.data(), static_cast<int>(ready.size()), 100);
      if (n < 0 && errno != EINTR) return "epoll_wait failed";
      for (int i = 0; i < n; ++i) {
        Client &c = clients_[ready[i].data.u32];
        if ((ready[i].events & EPOLLOUT) != 0) {
          if (!send_rest(c)) return "a request could not be sent";
          continue;
        }
        if (!receive(c)) return "a connection failed";
      }
    }
    return {};
  }

  void start() {
    for (Client &c : clients_) {
      c.sent = 0;
      send_rest(c);
    }
  }

  void reset_counts() {
    for (Client &c : clients_) c.calls = 0;
  }

  const std::vector<Client> &clients() const { return clients_; }

 private:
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

  bool receive(Client &c) {
    for (;;) {
      ssize_t n = ::recv(c.fd, scratch_.data(), TAVO_RESPONSE_FRAME_SIZE - c.received, 0);
      if (n > 0) {
        c.received += static_cast<std::uint32_t>(n);
        if (c.received < TAVO_RESPONSE_FRAME_SIZE) continue;
        c.received = 0;
        ++c.calls;
        c.sent = 0;
        return send_rest(c);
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
};

// Enough client threads that the daemon, not its clients, is the limit,
// where the machine has the CPUs for both.
int client_threads(int clients) {
  unsigned cpus = std::thread::hardware_concurrency();
  int threads = cpus >= 8 ? 4 : cpus >= 4 ? 2 : 1;
  return std::min(clients, threads);
}

}  // namespace

LoadFigures drive_clients(std::uint16_t port, int clients, double seconds,
                          const char *request_frame) {
  int threads = client_threads(clients);
  std::vector<std::unique_ptr<Load>> loads;
  for (int t = 0; t < threads; ++t) loads.push_back(std::make_unique<Load>(request_frame));
  std::vector<std::string> errors(static_cast<std::size_t>(threads));

  // Every thread passes three barriers: all connected (then a tenth of the
  // run warms both sides up, uncounted), the counted run, the end of it.
  Clock::time_point warm_end, begin, end, finished;
  int phase = 0;
  std::barrier sync(threads, [&]() noexcept {
    Clock::time_point now = Clock::now();
    if (phase == 0) warm_end = after(now, seconds / 10);
    if (phase == 1) begin = now, end = after(now, seconds);
    if (phase == 2) finished = now;
    ++phase;
  });
  auto body = [&](int t) {
    Load &load = *loads[static_cast<std::size_t>(t)];
    int mine = clients / threads + (t < clients % threads ? 1 : 0);
    std::string error = load.connect(port, mine);
    sync.arrive_and_wait();
    if (error.empty()) {
      load.start();
      error = load.run(warm_end);
    }
    load.reset_counts();
    sync.arrive_and_wait();
    if (error.empty()) error = load.run(end);
    sync.arrive_and_wait();
    errors[static_cast<std::size_t>(t)] = error;
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(body, t);
  body(0);
  for (std::thread &th : pool) th.join();

  LoadFigures f;
  for (const std::string &e : errors)
    if (!e.empty()) f.error = e;
  std::uint64_t worst = UINT64_MAX;
  for (const auto &load : loads)
    for (const Client &c : load->clients()) {
      f.calls += c.calls;
      worst = std::min(worst, c.calls);
    }
  double elapsed = std::chrono::duration<double>(finished - begin).count();
  double fair = static_cast<double>(f.calls) / clients;
  f.calls_per_second = elapsed > 0 ? static_cast<double>(f.calls) / elapsed : 0;
  f.worst_share = fair > 0 ? static_cast<double>(worst) / fair : 0;
  return f;
}

}  // namespace tavo_bench
