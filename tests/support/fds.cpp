// SPDX-License-Identifier: MIT
#include "fds.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

namespace tavo_test {
namespace {

// Calls each(fd) for every descriptor but the directory stream's own.
template <typename Each>
bool each_descriptor(Each each) {
  DIR *d = ::opendir("/proc/self/fd");
  if (d == nullptr) return false;
  const int skip = ::dirfd(d);
  while (dirent *e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != skip) each(fd);
  }
  ::closedir(d);
  return true;
}

}  // namespace

int open_descriptors() {
  int count = 0;
  if (each_descriptor([&](int) { ++count; })) return count;
  // No descriptor left to list the directory with (the limit tests): probe
  // the numbers one by one. Numbers opened before the limit was lowered may
  // lie above it.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  int top = static_cast<int>(std::min<rlim_t>(std::max<rlim_t>(lim.rlim_cur, 4096), 65536));
  count = 0;
  for (int fd = 0; fd < top; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) ++count;
  return count;
}

int client_sockets_to(int port) {
  int count = 0;
  bool ok = each_descriptor([&](int fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
      ++count;
  });
  return ok ? count : -1;
}

}  // namespace tavo_test
