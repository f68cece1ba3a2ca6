// SPDX-License-Identifier: MIT
// listen_socket.cpp - socket, SO_REUSEADDR, bind and listen, written once.

#include "listen_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sock_shared.h"

namespace tavo::net {

int listen_tcp(in_addr_t address, int port, const ListenOptions &options, ListenStep *failed) {
  const int type = SOCK_STREAM | (options.nonblocking ? SOCK_NONBLOCK : 0) |
                   (options.close_on_exec ? SOCK_CLOEXEC : 0);
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) {
    if (failed != nullptr) *failed = ListenStep::socket;
    return -1;
  }
  if (options.reuse_address) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  const sockaddr_in sa = tavo::sock_shared::ipv4_address(address, port);
  ListenStep step = ListenStep::bind;
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0) {
    step = ListenStep::listen;
    if (::listen(fd, options.backlog) == 0) return fd;
  }
  const int error = errno;
  ::close(fd);
  errno = error;
  if (failed != nullptr) *failed = step;
  return -1;
}

int bound_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

}  // namespace tavo::net
