// SPDX-License-Identifier: MIT
#include "fd_guard.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>

extern "C" {
int __real_close(int fd);
int __real_shutdown(int fd, int how);
ssize_t __real_send(int fd, const void *buf, size_t n, int flags);
ssize_t __real_recv(int fd, void *buf, size_t n, int flags);
}

namespace tavo_rel {
namespace {

std::atomic<unsigned> g_bad{0};

template <typename R>
R counted(R result) {
  if (result < 0 && errno == EBADF) ++g_bad;
  return result;
}

// Every test of a binary that links this file ends with the count at 0.
class NoBadDescriptors : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_EQ(g_bad.load(), 0u) << "a closed descriptor number was used or closed again";
  }
};
const auto *const g_environment = ::testing::AddGlobalTestEnvironment(new NoBadDescriptors);

}  // namespace

unsigned bad_descriptor_uses() {
  return g_bad.load();
}

}  // namespace tavo_rel

extern "C" {

int __wrap_close(int fd) {
  return tavo_rel::counted(__real_close(fd));
}
int __wrap_shutdown(int fd, int how) {
  return tavo_rel::counted(__real_shutdown(fd, how));
}
ssize_t __wrap_send(int fd, const void *buf, size_t n, int flags) {
  return tavo_rel::counted(__real_send(fd, buf, n, flags));
}
ssize_t __wrap_recv(int fd, void *buf, size_t n, int flags) {
  return tavo_rel::counted(__real_recv(fd, buf, n, flags));
}

}  // extern "C"
