// SPDX-License-Identifier: MIT
#include "peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "be32.h"
#include "frames.h"
#include "net.h"

namespace tavo_test {

namespace {

std::string failed(const char *step) {
  return std::string(step) + ": " + std::strerror(errno);
}

}  // namespace

bool Peer::listen_on(std::uint16_t port, int backlog) {
  listener_ = listen_loopback(port, backlog);
  if (listener_ < 0) return (error_ = failed("listen on 127.0.0.1")), false;
  port_ = local_port(listener_);
  return true;
}

void Peer::start(std::function<void()> body) {
  std::atomic<bool> started{false};
  thread_ = std::thread([&started, body = std::move(body)] {
    started = true;
    body();
  });
  // Running before the constructor returns: a test may take every
  // descriptor away next, and starting a thread (under the sanitizers, its
  // first steps) may need one.
  while (!started) std::this_thread::yield();
}

Peer::Peer(std::uint16_t port, Serve serve, Options options) : keep_(options.keep_connections) {
  if (!listen_on(port, options.backlog)) return;
  start([this, serve = std::move(serve)] { run(serve); });
}

Peer::Peer(std::uint16_t port, Handlers handlers, Options options) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    error_ = failed("pipe");
    return;
  }
  if (!listen_on(port, options.backlog)) return;
  start([this, handlers = std::move(handlers)] { run_many(handlers); });
}

// The next connection of the listen queue, or -1 with errno: retried after
// a signal and after a connection aborted while it waited. Out of
// descriptors (a test holds the limit down) it pauses for a millisecond
// first, so that a caller trying again does not spin.
int Peer::accept_next() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;  // answers go out at once, however small the piece
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE) {
      const int e = errno;
      ::usleep(1000);
      errno = e;
    }
    return -1;
  }
}

void Peer::run(const Serve &serve) {
  while (!stop_) {
    int fd = accept_next();
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) continue;
      return;  // the listener was shut: the double stops
    }
    {
      std::lock_guard<std::mutex> lock(current_mu_);
      current_ = fd;
    }
    if (!stop_) serve(fd);
    {
      // Under the lock, so that the destructor never shuts a descriptor
      // number that has been closed here and reused by the test.
      std::lock_guard<std::mutex> lock(current_mu_);
      current_ = -1;
      if (!keep_) ::close(fd);
    }
    ++served_;
  }
}

void Peer::run_many(const Handlers &handlers) {
  std::vector<pollfd> fds;
  int accepted = 0;
  while (!stop_) {
    if (close_all_.exchange(false)) {
      for (Open &o : open_) ::close(o.c.fd);
      served_ += static_cast<unsigned>(open_.size());
      open_.clear();
    }
    fds.assign({{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}});
    for (const Open &o : open_) fds.push_back({o.c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      char drain[16];
      (void)!::read(wake_[0], drain, sizeof drain);
      continue;  // a stop or a close_connections(): seen at the top
    }
    // Connections first, in the order polled; a new one joins next round.
    std::vector<Open> keep;
    for (std::size_t i = 0; i < open_.size(); ++i)
      if (fds[i + 2].revents == 0 || read_from(open_[i], handlers)) keep.push_back(open_[i]);
    open_.swap(keep);
    if (fds[1].revents != 0) {
      int fd = accept_next();
      if (fd < 0) continue;
      Open o;
      o.c = {fd, accepted++};
      if (handlers.accepted) handlers.accepted(o.c);
      open_.push_back(o);
    }
  }
}

bool Peer::read_from(Open &o, const Handlers &handlers) {
  ssize_t k = ::recv(o.c.fd, o.frame.data() + o.have, o.frame.size() - o.have, 0);
  if (k < 0 && errno == EINTR) return true;
  After after = After::kKeep;
  if (k <= 0) {
    if (handlers.client_closed) handlers.client_closed(o.c);
    after = After::kClose;
  } else {
    o.have += static_cast<std::size_t>(k);
    if (o.have < o.frame.size()) return true;
    o.have = 0;
    after = handlers.request(o.c, o.frame.data());
  }
  if (after == After::kKeep) return true;
  if (after == After::kReset) {
    linger l{1, 0};  // close() then sends a reset instead of a FIN
    ::setsockopt(o.c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(o.c.fd);
  ++served_;
  return false;
}

void Peer::wake() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

void Peer::close_connections() {
  close_all_ = true;
  wake();
}

Peer::~Peer() {
  stop_ = true;
  wake();
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);  // ends a blocked accept
  {
    std::lock_guard<std::mutex> lock(current_mu_);
    if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);  // ends a blocked recv
  }
  if (thread_.joinable()) thread_.join();
  for (Open &o : open_) ::close(o.c.fd);
  if (listener_ >= 0) ::close(listener_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

Peer::Serve answer_records(RecordHandler handler, std::function<void(const api_req &)> seen) {
  return [handler = std::move(handler), seen = std::move(seen)](int fd) {
    Bytes in;
    auto resp = std::make_unique<api_resp>();
    while (read_request(fd, in)) {
      api_req req;
      std::memset(&req, 0, sizeof req);
      if (!decode_request(in, req)) return;
      if (seen) seen(req);
      std::memset(resp.get(), 0, sizeof *resp);
      resp->api_number = req.api_number;
      if (!handler(req, *resp)) return;
      Bytes out = encode_response(*resp);
      if (out.empty() || !send_all(fd, out.data(), out.size())) return;
    }
  };
}

void answer_everything(int fd) {
  Bytes request;
  while (read_request(fd, request)) {
    int api = static_cast<int>(get_be32(request.data()));
    Bytes answer = api == TAVO_API_GET_LAST_STATUS ? last_status_frame(0, kLastStatusText)
                                                   : response_frame(api);
    if (answer.empty()) return;  // an api number outside the table: no answer to give
    if (!send_all(fd, answer.data(), answer.size())) return;
  }
}

}  // namespace tavo_test
