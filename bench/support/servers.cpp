// SPDX-License-Identifier: MIT
#include "servers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "tavo_api.h"

namespace tavo_bench {

namespace {

// Accepts connections one after another and hands each to serve() until it
// ends; returns when the listener is shut down.
template <typename Serve>
void accept_loop(int listen_fd, Serve serve) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    serve(fd);
  }
}

// shutdown() wakes a thread blocked in accept() on Linux; close() alone
// would not.
void stop_listener(int &listen_fd, std::thread &thread) {
  if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
  if (thread.joinable()) thread.join();
  if (listen_fd >= 0) ::close(listen_fd);
  listen_fd = -1;
}

}  // namespace

// ---- the floor of a call ---------------------------------------------------------

PingPongServer::PingPongServer() : listen_fd_(listen_loopback(0)), port_(local_port(listen_fd_)) {
  if (listen_fd_ < 0) return;
  thread_ = std::thread([fd = listen_fd_] {
    pin_thread(kDaemonCpu);
    accept_loop(fd, [](int conn) {
      std::vector<char> in(TAVO_REQUEST_FRAME_SIZE);
      const char *out = sample_response_frame(TAVO_API_DO_ACTION);
      while (recv_all(conn, in.data(), in.size()) &&
             send_all(conn, out, TAVO_RESPONSE_FRAME_SIZE)) {
      }
      ::close(conn);
    });
  });
}

PingPongServer::~PingPongServer() {
  stop_listener(listen_fd_, thread_);
}

namespace {

PingPongServer &ping_pong_server() {
  static PingPongServer *server = [] {
    auto *s = new PingPongServer;
    at_exit([s] { delete s; });
    return s;
  }();
  return *server;
}

}  // namespace

RawRoundTrip::RawRoundTrip()
    : fd_(ping_pong_server().port() != 0 ? connect_loopback(ping_pong_server().port()) : -1),
      in_(TAVO_RESPONSE_FRAME_SIZE) {}

RawRoundTrip::~RawRoundTrip() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawRoundTrip::operator()() {
  return send_all(fd_, sample_request_frame(TAVO_API_DO_ACTION), TAVO_REQUEST_FRAME_SIZE) &&
         recv_all(fd_, in_.data(), TAVO_RESPONSE_FRAME_SIZE);
}

void raw_round_trip(benchmark::State &state) {
  RawRoundTrip exchange;
  if (!exchange.connected()) {
    state.SkipWithError("cannot connect to the ping-pong server on loopback");
    return;
  }
  for (auto _ : state) {
    if (!exchange()) {
      state.SkipWithError("the ping-pong exchange failed");
      return;
    }
  }
  describe(state, {{"ns", "", ""}});
}

// ---- a minimal daemon on the frame functions ---------------------------------------

FrameServer::FrameServer(std::uint16_t port) : listen_fd_(listen_loopback(port)) {
  if (listen_fd_ < 0) return;
  thread_ = std::thread([fd = listen_fd_] {
    pin_thread(kDaemonCpu);
    accept_loop(fd, [](int conn_fd) {
      std::vector<char> in(TAVO_REQUEST_FRAME_SIZE), out(TAVO_RESPONSE_FRAME_SIZE);
      connection_t conn{};
      conn.sock = conn_fd;
      auto request = std::make_unique<api_req>();
      // receive_request shuts the connection itself when the client leaves.
      while (receive_request(request.get(), &conn, in.data()) == TAVO_STATUS_SUCCESS) {
        // Encoding reads the record only; the ready responses stay as built.
        auto *response = const_cast<api_resp *>(&sample_response(request->api_number));
        if (send_response(response, &conn, out.data()) != TAVO_STATUS_SUCCESS) break;
      }
      TAVOShutdownConnection(&conn.sock);
    });
  });
}

FrameServer::~FrameServer() {
  stop_listener(listen_fd_, thread_);
}

bool frame_daemon_ready(benchmark::State &state) {
  if (skip_without_namespaces(state)) return false;
  static const bool listening = [] {
    auto *server = new FrameServer(kDaemonPort);
    // Registered first, so undone last: after the client has gone.
    at_exit([server] { delete server; });
    return server->listening();
  }();
  if (!listening) state.SkipWithError("cannot listen on 127.0.0.1:4001");
  return listening;
}

// ---- the floor of a daemon at scale -----------------------------------------------

namespace {

struct RawConnection {
  char in[TAVO_REQUEST_FRAME_SIZE];
  std::uint32_t in_len = 0;
  const char *out = nullptr;  // the response being sent, or null
  std::uint32_t out_len = 0;
};

int api_number_of(const char *frame) {
  unsigned char b[4];
  std::memcpy(b, frame, 4);
  return static_cast<int>((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                          (std::uint32_t{b[2]} << 8) | b[3]);
}

// Sends what is left of the response; false when the connection failed.
bool flush(int fd, RawConnection &c) {
  while (c.out_len < TAVO_RESPONSE_FRAME_SIZE) {
    ssize_t n = ::send(fd, c.out + c.out_len, TAVO_RESPONSE_FRAME_SIZE - c.out_len,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out_len += static_cast<std::uint32_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  c.out = nullptr;
  return true;
}

[[noreturn]] void serve_epoll(int listen_fd) {
  // Accepts until none is waiting: the listener must not block.
  ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
  std::vector<std::unique_ptr<RawConnection>> conns;
  std::vector<epoll_event> ready(256);
  auto set_interest = [ep](int fd, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
  };
  auto drop = [&](int fd) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns[fd].reset();
  };
  for (;;) {
    int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = ready[i].data.fd;
      if (fd == listen_fd) {
        for (;;) {
          int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          if (static_cast<std::size_t>(c) >= conns.size()) conns.resize(c + 1);
          conns[c] = std::make_unique<RawConnection>();
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
        }
        continue;
      }
      RawConnection &c = *conns[fd];
      if (c.out != nullptr) {  // waiting to send the rest of a response
        if (!flush(fd, c))
          drop(fd);
        else if (c.out == nullptr)
          set_interest(fd, EPOLLIN);
        continue;
      }
      ssize_t got = ::recv(fd, c.in + c.in_len, TAVO_REQUEST_FRAME_SIZE - c.in_len, 0);
      if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        drop(fd);
        continue;
      }
      c.in_len += static_cast<std::uint32_t>(got);
      if (c.in_len < TAVO_REQUEST_FRAME_SIZE) continue;
      c.in_len = 0;
      c.out = sample_response_frame(api_number_of(c.in));
      c.out_len = 0;
      if (!flush(fd, c))
        drop(fd);
      else if (c.out != nullptr)
        set_interest(fd, EPOLLOUT);
    }
  }
}

}  // namespace

pid_t fork_epoll_server(int listen_fd) {
  pid_t pid = ::fork();
  if (pid != 0) return pid < 0 ? 0 : pid;
  // The child keeps the listener and standard streams only, so that a
  // thousand connections stay below descriptor 1024.
  ::close_range(3, static_cast<unsigned>(listen_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(listen_fd) + 1, ~0u, 0);
  serve_epoll(listen_fd);
}

void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

RawPipeline::RawPipeline(int port, int max_window, const char *request)
    : fd_(connect_loopback(static_cast<std::uint16_t>(port))),
      in_(static_cast<std::size_t>(max_window) * TAVO_RESPONSE_FRAME_SIZE) {
  const int one = 1;
  if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (request == nullptr) request = sample_request_frame(TAVO_API_GET_PROPERTY_VAL);
  for (int i = 0; i < max_window; ++i)
    out_.insert(out_.end(), request, request + TAVO_REQUEST_FRAME_SIZE);
}

RawPipeline::~RawPipeline() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawPipeline::operator()(int n, int window) {
  constexpr std::size_t kAnswer = TAVO_RESPONSE_FRAME_SIZE;
  int sent = 0;
  std::size_t got = 0;  // bytes of answers
  for (int done = 0; done < n; done = static_cast<int>(got / kAnswer)) {
    const int more = std::min(n - sent, window - (sent - done));
    if (more > 0) {
      if (!send_all(fd_, out_.data(), static_cast<std::size_t>(more) * TAVO_REQUEST_FRAME_SIZE))
        return false;
      sent += more;
    }
    // Into the buffer at the answer's own place, so that each one read is
    // whole in memory, as a caller would use it.
    const std::size_t at = got % in_.size();
    const std::size_t owed = static_cast<std::size_t>(sent) * kAnswer - got;
    const ssize_t r = ::recv(fd_, in_.data() + at, std::min(owed, in_.size() - at), 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace tavo_bench
