// SPDX-License-Identifier: MIT
// frame_clients.cpp - the load's epoll loop: sending request frames,
// reading whole answer frames (see frame_clients.h).
#include "frame_clients.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tavo_bench {

FrameClients::~FrameClients() {
  for (Client &c : clients_)
    if (c.fd >= 0) ::close(c.fd);
  if (ep_ >= 0) ::close(ep_);
}

bool FrameClients::open(std::size_t n) {
  clients_.resize(n);
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  return ep_ >= 0;
}

void FrameClients::add(Client &c, std::uint32_t events) {
  epoll_event ev{};
  ev.events = c.events = events;
  ev.data.u32 = index(c);
  ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
}

void FrameClients::retire(Client &c) {
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
}

void FrameClients::send_request(Client &c) {
  c.sent = 0;
  send_rest(c);
}

void FrameClients::fail(Client &c, const std::string &why) {
  c.finished = true;
  failed(c, why);
}

std::string FrameClients::serve(const std::function<bool()> &going, Clock::time_point give_up) {
  std::array<epoll_event, 512> ready;
  while (going()) {
    if (Clock::now() > give_up) return "the server stopped answering";
    int n = ::epoll_wait(ep_, ready.data(), static_cast<int>(ready.size()), 100);
    if (n < 0 && errno != EINTR) return "epoll_wait failed";
    for (int i = 0; i < n; ++i) {
      Client &c = clients_[ready[static_cast<std::size_t>(i)].data.u32];
      if (!c.finished) step(c);
    }
  }
  return {};
}

void FrameClients::step(Client &c) {
  if (c.connecting) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(c, std::string("connect: ") + std::strerror(err));
    c.connecting = false;
  }
  if (c.sent < TAVO_REQUEST_FRAME_SIZE) return send_rest(c);
  receive(c);
}

void FrameClients::send_rest(Client &c) {
  const char *frame = request(c);
  while (c.sent < TAVO_REQUEST_FRAME_SIZE) {
    ssize_t n = ::send(c.fd, frame + c.sent, TAVO_REQUEST_FRAME_SIZE - c.sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.sent += static_cast<std::uint32_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return interest(c, EPOLLOUT);
    } else if (!(n < 0 && errno == EINTR)) {
      return fail(c, std::string("send: ") + std::strerror(errno));
    }
  }
  interest(c, EPOLLIN);
}

// Reads what has come of the answer (comparing it as it comes, where an
// answer is expected); a whole answer may bring the next request.
void FrameClients::receive(Client &c) {
  const char *want = expected(c);
  for (;;) {
    ssize_t n = ::recv(c.fd, scratch_.data(), TAVO_RESPONSE_FRAME_SIZE - c.received, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0)
      return fail(c,
                  n == 0 ? "closed by the daemon" : std::string("recv: ") + std::strerror(errno));
    if (want != nullptr &&
        std::memcmp(scratch_.data(), want + c.received, static_cast<std::size_t>(n)) != 0)
      return fail(c, "an answer differs from the expected one");
    c.received += static_cast<std::uint32_t>(n);
    if (c.received < TAVO_RESPONSE_FRAME_SIZE) continue;
    c.received = 0;
    ++c.answers;
    if (answered(c)) send_request(c);
    return;
  }
}

void FrameClients::interest(Client &c, std::uint32_t events) {
  if (c.events == events) return;
  epoll_event ev{};
  ev.events = c.events = events;
  ev.data.u32 = index(c);
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
}

}  // namespace tavo_bench
