// SPDX-License-Identifier: MIT
#include "rel_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tavo_rel {

int settled_descriptors(int want) {
  int n = open_descriptors();
  // A count that already matches returns without sleeping; after a timeout the last count goes
  // back, so the caller's comparison shows the real number.
  for (int i = 0; i < 5000 && n != want; ++i) {
    ::usleep(1000);
    n = open_descriptors();
  }
  return n;
}

int lowest_free_descriptor() {
  // open() takes the lowest free number, which is free again on return; -1 if it fails, as at the
  // descriptor limit.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd;
}

DescriptorLimit::DescriptorLimit(rlim_t soft) {
  if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
  rlimit lim = old_;
  lim.rlim_cur = soft;
  // setrlimit() rejects a soft limit above the hard one: asking for 4096 under a hard 1024 raises
  // both, asking for 64 leaves the hard one alone.
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < soft)
    lim.rlim_max = soft;  // root may raise it
  ok_ = ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

DescriptorLimit::~DescriptorLimit() {
  // Without a successful change old_ may still be all zeros, which must not be applied.
  if (ok_) ::setrlimit(RLIMIT_NOFILE, &old_);
}

Sentinel::Sentinel() {
  int fds[2];
  // Takes the lowest free numbers, so construct it before anything else opens a descriptor; on
  // failure both stay -1 and intact() is false.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  a_ = fds[0];
  b_ = fds[1];
  // One byte waits on a: a library that reads from the number takes it.
  const char mark = 's';
  (void)!::write(b_, &mark, 1);
}

Sentinel::~Sentinel() {
  if (a_ >= 0) ::close(a_);
  if (b_ >= 0) ::close(b_);
}

bool Sentinel::intact() const {
  if (a_ < 0 || ::fcntl(a_, F_GETFD) < 0) return false;  // closed by someone
  int waiting = 0;
  if (::ioctl(a_, FIONREAD, &waiting) != 0 || waiting != 1) return false;  // read from
  char c;
  // An untouched pair gives EAGAIN here; 1 means a byte was written to a_, 0 that its sending side
  // was shut down.
  ssize_t k = ::recv(b_, &c, 1, MSG_DONTWAIT);
  return k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);  // nothing written to it
}

}  // namespace tavo_rel
