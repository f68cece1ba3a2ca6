// SPDX-License-Identifier: MIT
// Helpers for the socket-layer tests over the support library's raw
// sockets and descriptor counts: owned descriptors, connected pairs,
// descriptor limits and byte patterns.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fds.h"
#include "net.h"

namespace tavo_test {

// Owns one descriptor; closes it unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&o) noexcept : fd_(o.release()) {}
  Fd &operator=(Fd &&o) noexcept {
    reset(o.release());
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A listening socket on 127.0.0.1 at port (0: the system picks one).
inline Fd listen_on(std::uint16_t port) {
  return Fd(listen_loopback(port, 16));
}

// A port on which nothing listens at the moment. Inside the private network
// namespace nobody else can take it; outside, the window is small.
inline std::uint16_t free_port() {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return 0;
  return local_port(fd.get());
}

inline Fd connect_to(std::uint16_t port) {
  return Fd(connect_loopback(port));
}

// Both ends of one loopback TCP connection.
struct Pair {
  Fd ours;
  Fd peer;
};

inline Pair loopback_pair() {
  int ends[2] = {-1, -1};
  Pair p;
  if (!loopback_connection(ends)) return p;
  p.ours = Fd(ends[0]);
  p.peer = Fd(ends[1]);
  return p;
}

inline bool fd_is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// The number of descriptors the process holds.
inline int open_fd_count() {
  return open_descriptors();
}

// Raises the soft descriptor limit to at least want (and the hard limit when
// the process may); false when that is not possible.
inline bool raise_fd_limit(rlim_t want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= want) return true;
  if (rl.rlim_max < want) rl.rlim_max = want;
  rl.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Takes every free descriptor number below limit (holding /dev/null), so
// that the next descriptor the process gets is limit or above.
inline std::vector<Fd> take_descriptors_below(int limit) {
  std::vector<Fd> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) {
    if (fd >= limit) {
      ::close(fd);
      break;
    }
    taken.emplace_back(fd);
  }
  return taken;
}

// A recognisable byte pattern, so that a lost, doubled or reordered piece shows.
inline std::vector<char> pattern(std::size_t len, unsigned seed = 7) {
  std::vector<char> v(len);
  for (std::size_t i = 0; i < len; ++i)
    v[i] = static_cast<char>((i * 131 + seed + (i >> 8)) & 0xFF);
  return v;
}

}  // namespace tavo_test
