// SPDX-License-Identifier: MIT
// listeners.cpp - tavosim's TCP listener and its control socket.
#include "listeners.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "listen_socket.h"
#include "tavo/sim.hpp"  // StartError
#include "text.h"

namespace tavosim {
namespace {

// Whether the Unix socket at un is one nobody listens on (a tavosim that
// was killed left it): only a socket file whose connect is refused.
bool stale_socket(const sockaddr_un &un) {
  struct stat st {};
  if (::lstat(un.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool refused = ::connect(fd, reinterpret_cast<const sockaddr *>(&un), sizeof un) != 0 &&
                 errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

}  // namespace

int listen_for_clients(const std::string &address, int port) {
  in_addr host{};
  ::inet_pton(AF_INET, address.c_str(), &host);  // checked by the options
  tavo::net::ListenStep failed = tavo::net::ListenStep::socket;
  // As long a queue as the system allows: under a burst of connects, a
  // short one makes clients wait for their retransmitted SYN (1 s, 3 s...).
  // A restart may listen again at once on the port just left.
  const int fd = tavo::net::listen_tcp(
      host.s_addr, port,
      {.backlog = SOMAXCONN, .nonblocking = true, .close_on_exec = true, .reuse_address = true},
      &failed);
  if (fd >= 0) return fd;
  if (failed == tavo::net::ListenStep::socket) throw StartError(errno_text("socket"));
  const int err = errno;
  throw StartError("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                   std::strerror(err));
}

ControlListener listen_for_control(const std::string &path) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  if (path.size() >= sizeof un.sun_path) throw StartError("--control: " + path + ": too long");
  std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
  ControlListener control;
  control.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (control.fd < 0) throw StartError(errno_text("socket"));
  // Made 0600 from the start: it can rewrite any value, so no other user
  // may connect, not even in the instant before a chmod.
  mode_t old = ::umask(0177);
  int rc = ::bind(control.fd, reinterpret_cast<sockaddr *>(&un), sizeof un);
  int err = errno;
  // A socket left by a tavosim that was killed: nobody listens on it, so
  // it is replaced. Anything else at the path (a file, a socket in use)
  // is not ours to remove.
  if (rc != 0 && err == EADDRINUSE && stale_socket(un)) {
    ::unlink(path.c_str());
    rc = ::bind(control.fd, reinterpret_cast<sockaddr *>(&un), sizeof un);
    err = errno;
  }
  ::umask(old);
  if (rc != 0 || ::listen(control.fd, SOMAXCONN) != 0) {
    if (rc == 0) {
      err = errno;
      ::unlink(path.c_str());  // bound just now: ours
    }
    ::close(control.fd);  // the path is not ours to remove
    throw StartError("--control: cannot listen on " + path + ": " + std::strerror(err));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) control.file = {st.st_dev, st.st_ino};
  return control;
}

void remove_control_socket(const std::string &path, const ControlListener &control) {
  if (control.fd < 0 || !control.file) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      std::pair(st.st_dev, st.st_ino) == *control.file)
    ::unlink(path.c_str());
}

}  // namespace tavosim
