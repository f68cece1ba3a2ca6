// SPDX-License-Identifier: MIT
// The daemon side of the socket layer: the listener, the wait over every
// watched descriptor, the readiness checks, accepting and watching
// connections, and descriptors the select() sets cannot hold.
#include <gtest/gtest.h>
#include <sys/select.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "sock_api.h"
#include "sock_test_util.h"
#include "tavo_api.h"
#include "test_views.h"

namespace {

using tavo::sock_internal::max_fd;
using tavo::sock_internal::watched;
using tavo_test::Fd;

constexpr socket_t kUntouched = 4242;  // a socket_t value no call may change
constexpr int kShortWait = 50;         // milliseconds; only ever waited out when idle

char *text(const char *s) {
  return const_cast<char *>(s);
}

// Each test sets up its own listener and shuts it at the end, so that the
// process-wide watched set does not carry one test's descriptors into the next.
class Listener : public testing::Test {
 protected:
  void SetUp() override {
    port_ = tavo_test::free_port();
    ASSERT_NE(port_, 0);
    ASSERT_EQ(TAVOSetupListener(text("127.0.0.1"), port_), 0);
    ASSERT_TRUE(watched(listener));
  }
  void TearDown() override {
    for (socket_t &s : accepted_) TAVOShutdownConnection(&s);
    TAVOShutdownConnection(&listener);
  }

  // Waits for the pending connection and accepts it into a slot of ours.
  socket_t &accept_one() {
    EXPECT_GE(TAVOCheckConnectionActivity(0), 1);
    EXPECT_EQ(TAVOCheckForNewConnection(), 0);
    socket_t s = kUntouched;
    EXPECT_EQ(TAVOAcceptConnection(&s), 0);
    accepted_.push_back(s);
    return accepted_.back();
  }

  std::uint16_t port_ = 0;
  std::deque<socket_t> accepted_;  // references stay valid as it grows
};

TEST_F(Listener, ChecksAnswerNoBeforeAnyWait) {
  Fd client = tavo_test::connect_to(port_);  // pending, but no wait has seen it
  ASSERT_GE(client.get(), 0);
  EXPECT_EQ(TAVOCheckForNewConnection(), 5);
  socket_t s = client.get();
  EXPECT_EQ(TAVOCheckForNewPacket(&s), 5);
  EXPECT_EQ(TAVOCheckForException(&s), 5);
}

TEST_F(Listener, WaitThatTimesOutReturnsZeroAndChecksAnswerNo) {
  EXPECT_EQ(TAVOCheckConnectionActivity(kShortWait), 0);
  EXPECT_EQ(TAVOCheckForNewConnection(), 5);
  EXPECT_FALSE(tavo::sock_internal::ready(listener));
}

TEST_F(Listener, WaitWithoutLimitReturnsOnceSomethingIsReady) {
  for (int timeout : {0, -1}) {
    SCOPED_TRACE(timeout);
    Fd client = tavo_test::connect_to(port_);
    ASSERT_GE(client.get(), 0);
    EXPECT_EQ(TAVOCheckConnectionActivity(timeout), 1);
    EXPECT_EQ(TAVOCheckForNewConnection(), 0);
    socket_t &s = accept_one();
    EXPECT_EQ(tavo_test::peer_port(client.get()), port_);
    EXPECT_GE(s, 0);
  }
}

TEST_F(Listener, AcceptedButNotEnqueuedConnectionIsNotWatched) {
  Fd client = tavo_test::connect_to(port_);
  socket_t &s = accept_one();
  EXPECT_FALSE(watched(s));
  ASSERT_TRUE(tavo_test::send_all(client.get(), "data", 4));
  // The data is there before the wait starts: were it watched, the wait would
  // end at once.
  EXPECT_EQ(TAVOCheckConnectionActivity(kShortWait), 0);
  EXPECT_EQ(TAVOCheckForNewPacket(&s), 5);

  TAVOEnqueueConnection(&s);
  EXPECT_TRUE(watched(s));
  EXPECT_EQ(TAVOCheckConnectionActivity(0), 1);
  EXPECT_EQ(TAVOCheckForNewPacket(&s), 0);
  EXPECT_EQ(TAVOCheckForNewConnection(), 5);
  EXPECT_EQ(TAVOCheckForException(&s), 5);
}

TEST_F(Listener, ClientThatDisconnectsIsClosedAndNoLongerWatched) {
  Fd client = tavo_test::connect_to(port_);
  connection_t c{};
  c.sock = accept_one();
  TAVOEnqueueConnection(&c.sock);
  int fd = c.sock;
  client.reset();
  EXPECT_EQ(TAVOCheckConnectionActivity(0), 1);
  ASSERT_EQ(TAVOCheckForNewPacket(&c.sock), 0);  // a close makes it readable
  api_req request{};
  std::vector<char> frame(TAVO_REQUEST_FRAME_SIZE);
  EXPECT_EQ(receive_request(&request, &c, frame.data()), 1);
  EXPECT_EQ(c.sock, TAVO_SOCKET_CLOSED);
  EXPECT_FALSE(watched(fd));
  EXPECT_FALSE(tavo_test::fd_is_open(fd));
  // A closed descriptor left in the set would make the next wait fail (EBADF).
  EXPECT_EQ(TAVOCheckConnectionActivity(kShortWait), 0);
  EXPECT_EQ(TAVOCheckForNewPacket(&c.sock), 5);
}

TEST_F(Listener, GarbageRequestFrameFailsToDecodeAndKeepsTheConnection) {
  Fd client = tavo_test::connect_to(port_);
  connection_t c{};
  c.sock = accept_one();
  TAVOEnqueueConnection(&c.sock);
  std::vector<char> garbage(TAVO_REQUEST_FRAME_SIZE, '\xff');  // api number -1
  ASSERT_TRUE(tavo_test::send_all(client.get(), garbage.data(), garbage.size()));
  EXPECT_EQ(TAVOCheckConnectionActivity(0), 1);
  ASSERT_EQ(TAVOCheckForNewPacket(&c.sock), 0);
  api_req request{};
  std::vector<char> frame(TAVO_REQUEST_FRAME_SIZE);
  int fd = c.sock;
  EXPECT_EQ(receive_request(&request, &c, frame.data()), 1);
  EXPECT_EQ(c.sock, fd);  // what to do with the client is the daemon's choice
  EXPECT_TRUE(watched(fd));
}

TEST_F(Listener, MaxFdIsNeverLowered) {
  Fd a = tavo_test::connect_to(port_);
  socket_t &sa = accept_one();
  Fd b = tavo_test::connect_to(port_);
  socket_t &sb = accept_one();
  int low = std::min(sa, sb), high = std::max(sa, sb);
  TAVOEnqueueConnection(sa == high ? &sa : &sb);
  int top = max_fd();
  EXPECT_GE(top, high);
  TAVOEnqueueConnection(sa == low ? &sa : &sb);  // below max_fd: unchanged
  EXPECT_EQ(max_fd(), top);
  TAVOShutdownConnection(&sa);
  TAVOShutdownConnection(&sb);
  EXPECT_EQ(max_fd(), top);
  EXPECT_EQ(TAVOCheckConnectionActivity(kShortWait), 0);
  EXPECT_EQ(max_fd(), top);
}

TEST_F(Listener, AcceptFailurePrintsTheAcceptLine) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  Fd r(pipe_fds[0]), w(pipe_fds[1]);
  int real = listener;
  listener = r.get();  // not a socket: accept fails
  socket_t s = kUntouched;
  testing::internal::CaptureStderr();
  EXPECT_EQ(TAVOAcceptConnection(&s), 5);
  std::string err = testing::internal::GetCapturedStderr();
  listener = real;
  EXPECT_EQ(err, std::string("accept: ") + std::strerror(ENOTSOCK) + "\n");
  EXPECT_EQ(s, kUntouched);
}

// ---- set-up failures -------------------------------------------------------

// After a failed set-up the listener is gone: neither check nor accept may
// reach the number it had, which may now belong to another file.
void expect_no_listener() {
  ASSERT_EQ(listener, TAVO_SOCKET_CLOSED);  // else the accept below would wait for a client
  EXPECT_EQ(TAVOCheckForNewConnection(), 5);
  socket_t s = kUntouched;
  testing::internal::CaptureStderr();
  EXPECT_EQ(TAVOAcceptConnection(&s), 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s, kUntouched);
}

TEST(ListenerSetup, TakenPortFails) {
  Fd taken = tavo_test::listen_on(0);
  std::uint16_t port = tavo_test::local_port(taken.get());
  int before = tavo_test::open_fd_count();
  int top = max_fd();
  EXPECT_EQ(TAVOSetupListener(text("127.0.0.1"), port), 5);
  EXPECT_EQ(tavo_test::open_fd_count(), before);  // the new socket was closed
  EXPECT_EQ(max_fd(), top);
  expect_no_listener();
}

TEST(ListenerSetup, AddressTextThatDoesNotConvertGoesOnWithAllOnes) {
  // The text is not checked: inet_addr gives 255.255.255.255 for it, and
  // Linux lets a TCP socket bind to that broadcast address, so the set-up
  // succeeds with a listener that no client can reach.
  std::uint16_t port = tavo_test::free_port();
  ASSERT_EQ(TAVOSetupListener(text("not-an-address"), port), 0);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len), 0);
  EXPECT_EQ(sa.sin_addr.s_addr, INADDR_NONE);
  EXPECT_EQ(ntohs(sa.sin_port), port);
  EXPECT_LT(tavo_test::connect_to(port).get(), 0);  // nothing on 127.0.0.1 hears
  TAVOShutdownConnection(&listener);
}

// True when this host lets a socket bind address, as TAVOSetupListener would
// try: an interface carries it, or net.ipv4.ip_nonlocal_bind is on.
bool address_is_local(const char *address) {
  Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  return probe.get() >= 0 && ::bind(probe.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
}

TEST(ListenerSetup, AddressThatIsNotLocalFails) {
  // 192.0.2.1 is set aside for documentation: no interface carries it unless
  // someone configured it by hand (and a private network namespace has lo only).
  if (address_is_local("192.0.2.1"))
    GTEST_SKIP() << "this host binds 192.0.2.1 (an interface has it, or ip_nonlocal_bind is on)";
  std::uint16_t port = tavo_test::free_port();
  int before = tavo_test::open_fd_count();
  EXPECT_EQ(TAVOSetupListener(text("192.0.2.1"), port), 5);
  EXPECT_EQ(tavo_test::open_fd_count(), before);
  expect_no_listener();
}

TEST(ListenerSetup, PortAbove65535UsesItsLow16Bits) {
  std::uint16_t port = tavo_test::free_port();
  ASSERT_EQ(TAVOSetupListener(text("127.0.0.1"), 3 * 65536 + port), 0);
  EXPECT_EQ(tavo_test::local_port(listener), port);
  Fd client = tavo_test::connect_to(port);
  EXPECT_GE(client.get(), 0);
  EXPECT_EQ(TAVOCheckConnectionActivity(0), 1);
  EXPECT_EQ(TAVOCheckForNewConnection(), 0);
  socket_t s = kUntouched;
  EXPECT_EQ(TAVOAcceptConnection(&s), 0);
  TAVOShutdownConnection(&s);
  TAVOShutdownConnection(&listener);
}

TEST(ListenerSetup, ReuseAddressAllowsARestartOverLingeringConnections) {
  std::uint16_t port = tavo_test::free_port();
  ASSERT_EQ(TAVOSetupListener(text("127.0.0.1"), port), 0);
  Fd client = tavo_test::connect_to(port);
  ASSERT_EQ(TAVOCheckConnectionActivity(0), 1);
  socket_t s = kUntouched;
  ASSERT_EQ(TAVOAcceptConnection(&s), 0);
  TAVOShutdownConnection(&s);  // the daemon's side closes first: TIME_WAIT on the port
  TAVOShutdownConnection(&listener);
  EXPECT_EQ(TAVOSetupListener(text("127.0.0.1"), port), 0);
  TAVOShutdownConnection(&listener);
}

// ---- descriptors beyond the sets --------------------------------------------

constexpr int kHigh = 1500;  // above the 1024 descriptors a select() set holds

TEST_F(Listener, DescriptorsAbove1023AreNeverEnteredIntoTheSets) {
  if (!tavo_test::raise_fd_limit(2048)) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE to 2048";
  Fd client = tavo_test::connect_to(port_);
  socket_t &low = accept_one();
  ASSERT_EQ(::dup2(low, kHigh), kHigh);
  ::close(low);  // a plain close: a shutdown would end the connection for the copy too
  low = TAVO_SOCKET_CLOSED;
  int top = max_fd();
  int real_listener = listener;

  socket_t high = kHigh;
  TAVOEnqueueConnection(&high);
  EXPECT_FALSE(watched(kHigh));
  EXPECT_EQ(max_fd(), top);  // a wait over max_fd + 1 must stay inside the sets
  EXPECT_EQ(listener, real_listener);
  ASSERT_TRUE(tavo_test::send_all(client.get(), "x", 1));
  EXPECT_EQ(TAVOCheckConnectionActivity(kShortWait), 0);
  EXPECT_EQ(TAVOCheckForNewPacket(&high), 5);

  // Whole-buffer transfer does not depend on the sets.
  char c = 0;
  EXPECT_EQ(TAVOReceiveData(&high, &c, 1), 0);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(TAVOShutdownConnection(&high), 0);
  EXPECT_EQ(high, TAVO_SOCKET_CLOSED);
  EXPECT_FALSE(tavo_test::fd_is_open(kHigh));
  EXPECT_EQ(::recv(client.get(), &c, 1, 0), 0);
  EXPECT_EQ(max_fd(), top);
  EXPECT_TRUE(watched(listener));
}

TEST_F(Listener, AcceptThatWouldGetADescriptorAbove1023IsRefused) {
  if (!tavo_test::raise_fd_limit(2048)) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE to 2048";
  Fd client = tavo_test::connect_to(port_);
  ASSERT_GE(client.get(), 0);
  ASSERT_EQ(TAVOCheckConnectionActivity(0), 1);
  ASSERT_EQ(TAVOCheckForNewConnection(), 0);
  int before = tavo_test::open_fd_count();

  testing::internal::CaptureStderr();  // takes descriptors of its own: first
  // Every free number below 1024 taken, so that accept gets one above.
  std::vector<Fd> fillers = tavo_test::take_descriptors_below(FD_SETSIZE);
  socket_t s = kUntouched;
  TAVO_status_t rc = TAVOAcceptConnection(&s);
  fillers.clear();
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(rc, 5);
  EXPECT_EQ(s, kUntouched);
  EXPECT_EQ(err, std::string("accept: ") + std::strerror(EMFILE) + "\n");
  EXPECT_EQ(tavo_test::open_fd_count(), before);  // the refused connection was closed
  char c;
  EXPECT_EQ(::recv(client.get(), &c, 1, 0), 0);  // its client sees the close, not a hang
}

TEST(ListenerSetup, ListenerThatTheWaitCouldNotWatchIsRefused) {
  if (!tavo_test::raise_fd_limit(2048)) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE to 2048";
  std::uint16_t port = tavo_test::free_port();
  int before = tavo_test::open_fd_count();
  int top = max_fd();
  std::vector<Fd> fillers = tavo_test::take_descriptors_below(FD_SETSIZE);
  TAVO_status_t rc = TAVOSetupListener(text("127.0.0.1"), port);
  fillers.clear();
  EXPECT_EQ(rc, 5);
  EXPECT_EQ(tavo_test::open_fd_count(), before);  // the listener was closed again
  EXPECT_EQ(max_fd(), top);
  expect_no_listener();
}

}  // namespace
