// SPDX-License-Identifier: MIT
// The one listening helper: the descriptor flags and the queue it is asked
// for, and on failure which call failed, with nothing left open.
#include "listen_socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sock_test_util.h"

namespace {

using tavo::net::listen_tcp;
using tavo::net::ListenOptions;
using tavo::net::ListenStep;
using tavo_test::Fd;

const in_addr_t kLoopback = htonl(INADDR_LOOPBACK);

bool option_on(int fd, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, name, &value, &len) == 0 && value != 0;
}

TEST(ListenSocket, GivesTheSocketTheFlagsAskedFor) {
  const ListenOptions cases[] = {
      {.backlog = 1},
      {.backlog = 5, .nonblocking = true},
      {.backlog = 5, .close_on_exec = true},
      {.backlog = 5, .reuse_address = true},
      {.backlog = SOMAXCONN, .nonblocking = true, .close_on_exec = true, .reuse_address = true},
  };
  for (const ListenOptions &o : cases) {
    SCOPED_TRACE(testing::Message() << "nonblocking " << o.nonblocking << ", close_on_exec "
                                    << o.close_on_exec << ", reuse_address " << o.reuse_address);
    Fd fd(listen_tcp(kLoopback, 0, o));
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);
    EXPECT_TRUE(option_on(fd.get(), SO_ACCEPTCONN));
    EXPECT_EQ((::fcntl(fd.get(), F_GETFL) & O_NONBLOCK) != 0, o.nonblocking);
    EXPECT_EQ((::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) != 0, o.close_on_exec);
    EXPECT_EQ(option_on(fd.get(), SO_REUSEADDR), o.reuse_address);
    // Port 0: a free one, on the address asked for, that takes connections.
    const int port = tavo::net::bound_port(fd.get());
    ASSERT_NE(port, 0);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&sa), &len), 0);
    EXPECT_EQ(sa.sin_addr.s_addr, kLoopback);
    EXPECT_GE(tavo_test::connect_to(static_cast<std::uint16_t>(port)).get(), 0);
  }
}

// The port is its low 16 bits, as a socket_t port always was: each of
// these is the one in use.
TEST(ListenSocket, APortInUseFailsInTheBindAndLeavesNothingOpen) {
  Fd taken(listen_tcp(kLoopback, 0, {.reuse_address = true}));
  const int port = tavo::net::bound_port(taken.get());
  ASSERT_NE(port, 0);
  for (int asked : {port, 65536 + port, 3 * 65536 + port}) {
    SCOPED_TRACE(asked);
    const int before = tavo_test::open_fd_count();
    ListenStep failed = ListenStep::socket;
    errno = 0;
    EXPECT_EQ(listen_tcp(kLoopback, asked, {.reuse_address = true}, &failed), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(failed, ListenStep::bind);
    EXPECT_EQ(tavo_test::open_fd_count(), before);
  }
}

TEST(ListenSocket, NoDescriptorLeftFailsInTheSocketCall) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  constexpr int kLimit = 64;
  std::vector<Fd> taken = tavo_test::take_descriptors_below(kLimit);
  rlimit low = saved;
  low.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ListenStep failed = ListenStep::listen;
  errno = 0;
  const int fd = listen_tcp(kLoopback, 0, {}, &failed);
  const int error = errno;
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(error, EMFILE);
  EXPECT_EQ(failed, ListenStep::socket);
}

TEST(ListenSocket, BoundPortIsZeroWithoutAPort) {
  EXPECT_EQ(tavo::net::bound_port(-1), 0);
  Fd unbound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(tavo::net::bound_port(unbound.get()), 0);
}

}  // namespace
