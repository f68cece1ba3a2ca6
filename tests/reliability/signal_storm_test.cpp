// SPDX-License-Identifier: MIT
// Calls interrupted by a storm of signals: SIGUSR1, handled without
// SA_RESTART, lands again and again on the thread inside the library, so
// that its blocking send(), recv(), connect() and poll() see EINTR and short
// counts. One table holds every case, from the socket layer's whole-buffer
// transfers to whole client sessions; each row is registered as a test of
// its own under its suite and name. Every row ends with the same checks: the
// calls succeeded, the signals reached them, and (for client sessions)
// nothing was left open.
#include "signal_storm.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <thread>

#include "private_ns.h"
#include "rel_support.h"
#include "scoped_env.h"
#include "sock_api.h"

namespace {

using tavo_rel::Bytes;
using tavo_test::SignalStorm;

// What runs on the stormed thread.
enum class Stormed {
  kTransfer,  // TAVOSendData or TAVOReceiveData, one large buffer
  kCalls,     // TAVO_get_last_status, 50 times, answers arriving in pieces
  kInitExit,  // TAVO_init and TAVO_exit, 200 times: connect() and the handshake
};

enum class Transport { kTcpLoopback, kUnixPair };

// Which whole-buffer call is stormed; a row may run both, one after the other.
enum Direction : unsigned { kSend = 1, kReceive = 2 };

// A transfer far larger than the socket buffers, so that the library's send
// waits for room and its receive for data many times while signals arrive.
struct Transfer {
  Transport transport;
  unsigned directions;  // kSend, kReceive or both
  std::size_t size;     // bytes moved by one call
  int buffer;           // SO_SNDBUF and SO_RCVBUF of both ends
  std::size_t piece;    // what the peer thread sends or receives at a time
};

struct StormCase {
  const char *suite;
  const char *name;
  Stormed stormed;
  unsigned pause_us;          // between two signals
  unsigned long min_signals;  // signals handled must exceed this, or the storm missed
  Transfer transfer;          // Stormed::kTransfer only
};

constexpr std::size_t kMiB = std::size_t{1} << 20;

const StormCase kCases[] = {
    {"Signals",
     "StormDuringALargeSendMovesEveryByte",
     Stormed::kTransfer,
     200,
     0,
     {Transport::kTcpLoopback, kSend, 2 * kMiB, 16384, 1000}},
    {"Signals",
     "StormDuringALargeReceiveMovesEveryByte",
     Stormed::kTransfer,
     200,
     0,
     {Transport::kTcpLoopback, kReceive, 2 * kMiB, 16384, 1000}},
    {"PeerFaults",
     "WholeBufferTransfersInterruptedByASignalStorm",
     Stormed::kTransfer,
     20,
     10,
     {Transport::kUnixPair, kSend | kReceive, 8 * kMiB, 4096, 65536}},
    {"PeerFaults", "CallsInterruptedByASignalStorm", Stormed::kCalls, 20, 50, {}},
    {"PeerFaults", "InitInterruptedByASignalStorm", Stormed::kInitExit, 20, 50, {}},
};

// ---- transfers -----------------------------------------------------------------

// A byte pattern that repeats only every 16 MiB, so that a lost, doubled or
// reordered piece of any size shows.
Bytes pattern(std::size_t len) {
  Bytes v(len);
  for (std::size_t i = 0; i < len; ++i)
    v[i] = static_cast<unsigned char>(i * 131 + (i >> 8) + (i >> 16));
  return v;
}

// Both ends of one connection: [0] the library's, [1] the peer thread's.
bool connect_ends(Transport transport, int (&ends)[2]) {
  if (transport == Transport::kUnixPair)
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0;
  return tavo_test::loopback_connection(ends);
}

// One stormed transfer, checked whole; the signals it handled.
unsigned long transfer_once(const StormCase &c, Direction direction) {
  const Transfer &t = c.transfer;
  const bool sending = direction == kSend;
  SCOPED_TRACE(sending ? "TAVOSendData" : "TAVOReceiveData");
  int ends[2];
  EXPECT_TRUE(connect_ends(t.transport, ends));
  if (testing::Test::HasFailure()) return 0;
  for (int fd : ends) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &t.buffer, sizeof t.buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &t.buffer, sizeof t.buffer);
  }
  Bytes sent = pattern(t.size);
  Bytes got(t.size);
  bool peer_ok = false;
  std::thread peer([&] {
    if (sending) {
      peer_ok = tavo_rel::recv_all(ends[1], got.data(), t.size, t.piece);
      return;
    }
    for (std::size_t at = 0; at < t.size; at += t.piece)
      if (!(peer_ok =
                tavo_rel::send_all(ends[1], sent.data() + at, std::min(t.piece, t.size - at))))
        return;
  });
  TAVO_status_t rc;
  unsigned long signals;
  {
    SignalStorm storm(::pthread_self(), c.pause_us);
    socket_t s = ends[0];
    rc = sending ? TAVOSendData(&s, reinterpret_cast<char *>(sent.data()),
                                static_cast<unsigned>(t.size))
                 : TAVOReceiveData(&s, reinterpret_cast<char *>(got.data()),
                                   static_cast<unsigned>(t.size));
    signals = SignalStorm::delivered();
  }
  // A call that gave up early must not leave the peer thread waiting: after
  // a send the reader sees the end of the stream once it has every byte;
  // after a receive a reset (or, on a socket pair, the close) stops the writer.
  if (sending) {
    ::shutdown(ends[0], SHUT_WR);
  } else {
    linger reset_on_close{1, 0};
    ::setsockopt(ends[0], SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close);
    ::close(ends[0]);
    ends[0] = -1;
  }
  peer.join();
  for (int fd : ends)
    if (fd >= 0) ::close(fd);
  EXPECT_EQ(rc, TAVO_STATUS_SUCCESS);
  EXPECT_TRUE(peer_ok) << "the peer thread's side of the transfer failed";
  EXPECT_TRUE(got == sent) << "bytes lost or reordered";
  return signals;
}

// On a loaded machine the storm's thread may get little time during one
// transfer; the transfer is repeated (each one checked whole) until the
// storm has reached the calls, a bounded number of times.
void run_transfer(const StormCase &c, Direction direction) {
  unsigned long signals = 0;
  for (int attempt = 0; attempt < 8 && signals <= c.min_signals; ++attempt) {
    signals += transfer_once(c, direction);
    if (testing::Test::HasFailure()) return;
  }
  EXPECT_GT(signals, c.min_signals) << "the storm did not reach the call";
  testing::Test::RecordProperty(
      direction == kSend ? "signals_during_send" : "signals_during_receive",
      static_cast<int>(signals));
}

// ---- client sessions -----------------------------------------------------------

// Answers arrive in pieces with pauses between, so the client's receive
// waits, and the signals break into the wait.
void answer_in_pieces(int fd) {
  Bytes request;
  while (tavo_rel::read_request(fd, request)) {
    int api = static_cast<int>(tavo_rel::get_be32(request.data()));
    Bytes answer = api == TAVO_API_GET_LAST_STATUS
                       ? tavo_rel::last_status_frame(7, tavo_rel::kLastStatusText)
                       : tavo_rel::response_frame(api);
    for (std::size_t at = 0; at < answer.size(); at += 4099) {
      if (!tavo_rel::send_all(fd, answer.data() + at,
                              std::min<std::size_t>(4099, answer.size() - at)))
        return;
      ::usleep(100);
    }
  }
}

void last_status_calls() {
  ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
  for (int i = 0; i < 50; ++i) {
    TAVO_status_t code = -1;
    char text[TAVO_STATUS_STRING_LEN] = {};
    ASSERT_EQ(TAVO_get_last_status(&code, text), TAVO_STATUS_SUCCESS) << "call " << i;
    ASSERT_EQ(code, 7);
    ASSERT_EQ(std::string(text), tavo_rel::kLastStatusText);
  }
}

// A signal that arrives while connect() waits must not cost the connection.
void init_and_exit() {
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS) << "TAVO_init " << i;
    ASSERT_EQ(TAVO_exit(), TAVO_STATUS_SUCCESS);
  }
}

void run_session(const StormCase &c) {
  tavo_rel::Peer peer(0, answer_in_pieces);
  ASSERT_TRUE(peer.listening());
  tavo_test::ScopedEnv port_env("TAVO_TCP_PORT", std::to_string(peer.port()));
  tavo_test::ScopedEnv bound("TAVO_TIMEOUT_MS", std::string("5000"));
  const int base = tavo_rel::open_descriptors();
  unsigned long signals;
  {
    SignalStorm storm(::pthread_self(), c.pause_us);
    c.stormed == Stormed::kCalls ? last_status_calls() : init_and_exit();
    signals = SignalStorm::delivered();
  }
  if (c.stormed == Stormed::kCalls) {
    EXPECT_EQ(TAVO_exit(), TAVO_STATUS_SUCCESS);
  }
  EXPECT_GT(signals, c.min_signals) << "the storm did not reach the calls";
  testing::Test::RecordProperty("signals", static_cast<int>(signals));
  EXPECT_EQ(tavo_rel::settled_descriptors(base), base);
}

// ---- registration --------------------------------------------------------------

class StormTest : public testing::Test {
 public:
  explicit StormTest(const StormCase &c) : c_(c) {}
  void TestBody() override {
    if (c_.stormed != Stormed::kTransfer) return run_session(c_);
    for (Direction d : {kSend, kReceive})
      if (c_.transfer.directions & d) run_transfer(c_, d);
  }

 private:
  const StormCase &c_;
};

const bool kRegistered = [] {
  for (const StormCase &c : kCases)
    testing::RegisterTest(c.suite, c.name, nullptr, nullptr, __FILE__, __LINE__,
                          [&c]() -> testing::Test * { return new StormTest(c); });
  return true;
}();

}  // namespace
