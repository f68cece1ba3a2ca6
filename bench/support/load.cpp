#include "load.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
  Load(int api) : request_(sample_request_frame(api)), scratch_(TAVO_RESPONSE_FRAME_SIZE) {}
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

  LoadFigures figures(double seconds) const {
    LoadFigures f;
    std::uint64_t worst = UINT64_MAX;
    for (const Client &c : clients_) {
      f.calls += c.calls;
      worst = std::min(worst, c.calls);
    }
    f.calls_per_second = static_cast<double>(f.calls) / seconds;
    double fair = static_cast<double>(f.calls) / static_cast<double>(clients_.size());
    f.worst_share = fair > 0 ? static_cast<double>(worst) / fair : 0;
    return f;
  }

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

}  // namespace

LoadFigures drive_clients(std::uint16_t port, int clients, double seconds, int api_number) {
  Load load(api_number);
  LoadFigures f;
  if (f.error = load.connect(port, clients); !f.error.empty()) return f;
  load.start();
  // A tenth of the run warms both sides up before anything is counted.
  if (f.error = load.run(after(Clock::now(), seconds / 10)); !f.error.empty()) return f;
  load.reset_counts();
  auto begin = Clock::now();
  if (f.error = load.run(after(begin, seconds)); !f.error.empty()) return f;
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  return load.figures(elapsed);
}

}  // namespace tavo_bench
