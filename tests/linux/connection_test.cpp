// SPDX-License-Identifier: MIT
// The client connection and the whole-buffer transfer, against real
// loopback sockets: connecting, gathering and closing. (Transfers under a
// storm of signals are in tests/reliability/signal_storm_test.cpp.)
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "deadline_io.h"
#include "private_ns.h"
#include "sock_api.h"
#include "sock_test_util.h"
#include "test_views.h"

namespace {

using tavo_test::Fd;

constexpr unsigned kRequestFrame = 1560;
constexpr socket_t kUntouched = 4242;  // a socket_t value no call may change

TEST(Connect, NothingListeningFailsAndLeavesNoDescriptor) {
  std::uint16_t port = tavo_test::free_port();
  ASSERT_NE(port, 0);
  int before = tavo_test::open_fd_count();
  socket_t s = kUntouched;
  EXPECT_EQ(TAVOEstablishConnection(&s, const_cast<char *>("127.0.0.1"), static_cast<short>(port)),
            5);
  EXPECT_EQ(s, kUntouched);
  EXPECT_EQ(tavo_test::open_fd_count(), before);
}

TEST(Connect, HostTextIsNotReadAlwaysLoopback) {
  Fd l = tavo_test::listen_on(0);
  std::uint16_t port = tavo_test::local_port(l.get());
  socket_t s = kUntouched;
  ASSERT_EQ(TAVOEstablishConnection(&s, const_cast<char *>("192.0.2.1"), static_cast<short>(port)),
            0);
  Fd ours(s);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(::getpeername(s, reinterpret_cast<sockaddr *>(&peer), &len), 0);
  EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(peer.sin_port), port);
}

TEST(Connect, PortIsReadAsUnsigned16Bits) {
  TAVO_REQUIRE_PRIVATE_NAMESPACE();  // ports 65535 and 40000 are ours alone here
  for (std::uint16_t port : {std::uint16_t{65535}, std::uint16_t{40000}}) {
    SCOPED_TRACE(port);
    Fd l = tavo_test::listen_on(port);
    ASSERT_GE(l.get(), 0);
    socket_t s = kUntouched;
    // -1 and -25536 as a short are 65535 and 40000 as unsigned 16 bits.
    ASSERT_EQ(TAVOEstablishConnection(&s, nullptr, static_cast<short>(port)), 0);
    Fd ours(s);
    EXPECT_EQ(tavo_test::peer_port(s), port);
  }
}

TEST(Transfer, ReceiveGathersManySmallPiecesInOrder) {
  tavo_test::Pair p = tavo_test::loopback_pair();
  const unsigned len = 16396;
  std::vector<char> sent = tavo_test::pattern(len);
  std::thread writer([&] {
    int one = 1;
    ::setsockopt(p.peer.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (unsigned off = 0, piece = 1; off < len; off += piece, piece = piece % 13 + 1) {
      if (piece > len - off) piece = len - off;
      ASSERT_TRUE(tavo_test::send_all(p.peer.get(), sent.data() + off, piece));
      if (off % 64 == 0) std::this_thread::yield();
    }
  });
  std::vector<char> got(len + 1, '\x5a');  // one byte beyond must stay as it was
  socket_t s = p.ours.get();
  EXPECT_EQ(TAVOReceiveData(&s, got.data(), len), 0);
  writer.join();
  EXPECT_EQ(s, p.ours.get());
  EXPECT_EQ(0, std::memcmp(got.data(), sent.data(), len));
  EXPECT_EQ(got[len], '\x5a');
}

TEST(Transfer, LengthZeroMovesNothing) {
  tavo_test::Pair p = tavo_test::loopback_pair();
  ASSERT_TRUE(tavo_test::send_all(p.peer.get(), "A", 1));
  socket_t s = p.ours.get();
  char c = 'z';
  EXPECT_EQ(TAVOReceiveData(&s, &c, 0), 0);
  EXPECT_EQ(c, 'z');
  EXPECT_EQ(TAVOSendData(&s, &c, 0), 0);
  // The byte that was waiting is still there for the next receive.
  EXPECT_EQ(TAVOReceiveData(&s, &c, 1), 0);
  EXPECT_EQ(c, 'A');
  char none;
  EXPECT_EQ(::recv(p.peer.get(), &none, 1, MSG_DONTWAIT), -1);  // nothing was sent
}

TEST(Transfer, PeerClosingMidBufferShutsTheConnection) {
  tavo_test::Pair p = tavo_test::loopback_pair();
  std::vector<char> sent = tavo_test::pattern(100);
  ASSERT_TRUE(tavo_test::send_all(p.peer.get(), sent.data(), sent.size()));
  p.peer.reset();
  int fd = p.ours.release();  // the layer closes it
  socket_t s = fd;
  TAVOEnqueueConnection(&s);
  ASSERT_TRUE(tavo::sock_internal::watched(fd));
  std::vector<char> got(kRequestFrame);
  testing::internal::CaptureStderr();
  EXPECT_EQ(TAVOReceiveData(&s, got.data(), kRequestFrame), 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // a close is not an error line
  EXPECT_EQ(s, TAVO_SOCKET_CLOSED);
  EXPECT_FALSE(tavo_test::fd_is_open(fd));
  EXPECT_FALSE(tavo::sock_internal::watched(fd));
  EXPECT_EQ(0, std::memcmp(got.data(), sent.data(), sent.size()));  // the part that came
}

TEST(Transfer, ReceiveErrorPrintsTheErrorLineAndKeepsTheConnection) {
  tavo_test::Pair p = tavo_test::loopback_pair();
  linger reset_on_close{1, 0};  // the peer's close sends a reset
  ASSERT_EQ(
      ::setsockopt(p.peer.get(), SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close), 0);
  p.peer.reset();
  socket_t s = p.ours.get();
  char buf[16];
  testing::internal::CaptureStderr();
  EXPECT_EQ(TAVOReceiveData(&s, buf, sizeof buf), 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("error: ") + std::strerror(ECONNRESET) + "\n");
  EXPECT_EQ(s, p.ours.get());
  EXPECT_TRUE(tavo_test::fd_is_open(s));
}

TEST(Shutdown, SecondShutdownTouchesNoDescriptor) {
  tavo_test::Pair p = tavo_test::loopback_pair();
  int fd = p.ours.release();
  socket_t s = fd;
  EXPECT_EQ(TAVOShutdownConnection(&s), 0);
  EXPECT_EQ(s, TAVO_SOCKET_CLOSED);
  EXPECT_FALSE(tavo_test::fd_is_open(fd));
  char c;
  EXPECT_EQ(::recv(p.peer.get(), &c, 1, 0), 0);  // the peer sees the close

  // The number now belongs to another connection of the process; the closed
  // socket_t must not reach it.
  tavo_test::Pair other = tavo_test::loopback_pair();
  ASSERT_EQ(::dup2(other.ours.get(), fd), fd);
  Fd reused(fd);
  EXPECT_EQ(TAVOShutdownConnection(&s), 0);
  EXPECT_EQ(s, TAVO_SOCKET_CLOSED);
  EXPECT_EQ(TAVOSendData(&s, const_cast<char *>("x"), 1), 5);
  EXPECT_EQ(TAVOReceiveData(&s, &c, 1), 5);
  EXPECT_TRUE(tavo_test::fd_is_open(fd));
  ASSERT_TRUE(tavo_test::send_all(other.peer.get(), "y", 1));
  EXPECT_EQ(::recv(fd, &c, 1, 0), 1);  // still connected, the byte not taken
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(::recv(other.peer.get(), &c, 1, MSG_DONTWAIT), -1);  // nothing was sent
  EXPECT_EQ(errno, EAGAIN);
}

TEST(Transfer, SendToAPeerThatWentAwayFailsWithoutSigpipe) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
  tavo_test::Pair p = tavo_test::loopback_pair();
  p.peer.reset();
  socket_t s = p.ours.get();
  std::vector<char> frame(kRequestFrame);
  // The first sends may still be taken by the kernel; once the peer's reset
  // has come back, every send fails. A SIGPIPE would end the process here.
  TAVO_status_t rc = 0;
  for (int i = 0; i < 1000 && rc == 0; ++i) rc = TAVOSendData(&s, frame.data(), kRequestFrame);
  EXPECT_EQ(rc, 5);
  EXPECT_EQ(s, p.ours.get());  // a failed send leaves the connection to its owner
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);  // the caller's disposition is left alone
  ::sigaction(SIGPIPE, &old, nullptr);
}

// A signal handler that takes longer than the time left: when the wait
// goes on after it, the deadline has passed already.
extern "C" void slow_alarm_handler(int) {
  timespec rest{0, 150 * 1000 * 1000};
  ::nanosleep(&rest, nullptr);
}

// A wait interrupted by a signal goes on with the time left, and with none
// left it ends at once: it must not wait for the peer from then on. The
// peer sends after 5 s, so a wait that goes on receives it and succeeds.
TEST(Transfer, AWaitInterruptedPastItsDeadlineEndsAtOnce) {
  struct sigaction sa {};
  sa.sa_handler = slow_alarm_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the signal interrupts poll()
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  tavo_test::Pair p = tavo_test::loopback_pair();

  // The late peer runs with SIGALRM blocked, so that the signal comes to
  // the waiting thread.
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr), 0);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread late_peer([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; }))
      (void)!::write(p.peer.get(), "0123456789abcdef", 16);
  });
  ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr), 0);

  itimerval in_20ms{};
  in_20ms.it_value.tv_usec = 20 * 1000;
  ASSERT_EQ(::setitimer(ITIMER_REAL, &in_20ms, nullptr), 0);
  socket_t s = p.ours.get();
  char buf[16];
  unsigned got = 99;
  const TAVO_status_t rc = tavo::sock_internal::receive_counted(
      &s, buf, sizeof buf, &got, tavo::sock_internal::Deadline::after(50));
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_one();
  late_peer.join();
  ::sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(rc, TAVO_STATUS_UNKNOWN_ERROR) << "the wait went on past its deadline";
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(s, p.ours.get()) << "a receive out of time leaves the connection open";
}

TEST(Misc, GetLastErrorMessageDoesNothing) {
  EXPECT_EQ(GetLastErrorMessage(nullptr), 0);
  EXPECT_EQ(GetLastErrorMessage("prefix"), 0);
}

}  // namespace
