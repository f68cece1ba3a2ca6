// SPDX-License-Identifier: MIT
#include "net.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "listen_socket.h"

namespace tavo_test {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

int listen_loopback(std::uint16_t port, int backlog) {
  return tavo::net::listen_tcp(htonl(INADDR_LOOPBACK), port,
                               {.backlog = backlog, .close_on_exec = true, .reuse_address = true});
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool loopback_connection(int (&ends)[2]) {
  int l = listen_loopback(0, 1);
  if (l < 0) return false;
  ends[0] = connect_loopback(local_port(l));
  ends[1] = ends[0] < 0 ? -1 : ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  if (ends[1] >= 0) return true;
  if (ends[0] >= 0) ::close(ends[0]);
  return false;
}

std::uint16_t local_port(int fd) {
  return static_cast<std::uint16_t>(tavo::net::bound_port(fd));
}

std::uint16_t peer_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

bool send_all(int fd, const void *data, std::size_t n) {
  const auto *p = static_cast<const unsigned char *>(data);
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool recv_all(int fd, void *data, std::size_t n, std::size_t piece) {
  auto *p = static_cast<unsigned char *>(data);
  while (n > 0) {
    ssize_t k = ::recv(fd, p, std::min(n, piece), 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool closed_by_peer(int fd, int timeout_ms) {
  unsigned char sink[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // still open after the time given
    ssize_t k = ::recv(fd, sink, sizeof sink, 0);
    if (k == 0 || (k < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

}  // namespace tavo_test
