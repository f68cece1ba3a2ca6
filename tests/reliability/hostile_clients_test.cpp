// SPDX-License-Identifier: MIT
// Hostile local clients against tavosim: garbage frames, unknown api
// numbers, clients that send nothing or stop inside a frame, a thousand
// connections at once, connections opened and closed in a loop, and
// clients beyond the descriptor limit. Through all of it the server must
// stay up, answer a well-behaved client correctly, and give back every
// descriptor it took.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sim_support.h"

namespace {

using tavo_rel::Bytes;
using tavo_rel::RawClient;

constexpr const char *kModel = "/Adapter/Model";  // read-only: its value never changes
constexpr const char *kModelValue = "NX-2200";

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void start(tavosim::Options o = tavo_rel::sim_options()) {
    server_ = tavosim::start(o);
    port_ = static_cast<std::uint16_t>(server_.port());
    // Its descriptors once it serves: the baseline nothing may add to.
    RawClient probe(port_);
    ASSERT_TRUE(probe.handshake());
    base_fds_ = tavo_rel::descriptors_of(server_.pid()) - 1;
  }
  void TearDown() override {
    if (server_.running()) {
      EXPECT_EQ(server_.stop(), 0) << "the server did not stop cleanly";
    }
  }

  // A well-behaved client's view: the server answers it, and correctly.
  void expect_served(RawClient &c, const std::string &when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(tavo_rel::alive(server_)) << "the server is gone";
    EXPECT_EQ(c.value(kModel), std::optional<std::string>(kModelValue));
  }
  // clients: the well-behaved connections still open.
  void expect_descriptors_back(int clients) {
    int n = 0;
    for (int i = 0; i < 500; ++i) {  // the server closes dropped clients on its next turn
      n = tavo_rel::descriptors_of(server_.pid());
      if (n == base_fds_ + clients) break;
      ::usleep(10000);
    }
    EXPECT_EQ(n, base_fds_ + clients) << "the server kept descriptors of clients that are gone";
  }

  tavosim::EmbeddedServer server_;
  std::uint16_t port_ = 0;
  int base_fds_ = 0;
};

TEST_F(HostileClients, GarbageFramesAndUnknownApiNumbers) {
  RawClient good(port_);
  ASSERT_TRUE(good.handshake());
  std::mt19937 rng(20261222);
  std::vector<Bytes> bad;
  for (std::uint32_t api : {0u, 99u, 115u, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 0x64000000u}) {
    Bytes f(TAVO_REQUEST_FRAME_SIZE);
    tavo_rel::put_be32(f.data(), api);
    bad.push_back(f);
  }
  for (int i = 0; i < 100; ++i) {
    Bytes f(TAVO_REQUEST_FRAME_SIZE);
    for (auto &b : f) b = static_cast<unsigned char>(rng());
    bad.push_back(f);
  }
  for (const Bytes &f : bad) {
    RawClient hostile(port_);
    ASSERT_TRUE(tavo_rel::send_all(hostile.fd(), f.data(), f.size()));
    std::uint32_t api = tavo_rel::get_be32(f.data());
    if (api >= TAVO_API_FIRST && api <= TAVO_API_LAST) continue;  // random bytes, valid number
    // No answer to a frame that is no request: the connection is closed.
    EXPECT_TRUE(tavo_rel::closed_by_peer(hostile.fd(), 5000)) << "api number " << api;
  }
  // Valid api numbers with bodies of random bytes: each gets an answer of
  // its own api number.
  for (int i = 0; i < 300; ++i) {
    Bytes f(TAVO_REQUEST_FRAME_SIZE);
    for (auto &b : f) b = static_cast<unsigned char>(rng());
    int api = TAVO_API_FIRST + i % (TAVO_API_LAST - TAVO_API_FIRST + 1);
    tavo_rel::put_be32(f.data(), static_cast<std::uint32_t>(api));
    RawClient hostile(port_);
    ASSERT_TRUE(tavo_rel::send_all(hostile.fd(), f.data(), f.size()));
    Bytes answer(TAVO_RESPONSE_FRAME_SIZE);
    ASSERT_TRUE(tavo_rel::recv_all(hostile.fd(), answer.data(), answer.size())) << "api " << api;
    api_resp resp{};
    ASSERT_TRUE(tavo_rel::decode_response(answer, resp));
    EXPECT_EQ(resp.api_number, api);
  }
  expect_served(good, "after garbage");
  expect_descriptors_back(1);
}

TEST_F(HostileClients, SilentClientsAndClientsStoppedInsideAFrame) {
  RawClient good(port_);
  ASSERT_TRUE(good.handshake());
  std::vector<std::unique_ptr<RawClient>> silent, stalled;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(std::make_unique<RawClient>(port_));
    ASSERT_GE(silent.back()->fd(), 0);
  }
  Bytes half(TAVO_REQUEST_FRAME_SIZE / 2);
  tavo_rel::put_be32(half.data(), TAVO_API_GET_PROPERTY_VAL);
  for (int i = 0; i < 5; ++i) {
    stalled.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(tavo_rel::send_all(stalled.back()->fd(), half.data(), half.size()));
  }
  for (int i = 0; i < 20; ++i) expect_served(good, "while others are silent or stalled");
  // A client stopped inside a frame is dropped after the receive limit.
  for (auto &c : stalled) EXPECT_TRUE(tavo_rel::closed_by_peer(c->fd(), 5000));
  // A silent one costs nothing and is kept: it may still speak.
  RawClient &late = *silent.front();
  EXPECT_TRUE(late.handshake());
  expect_served(late, "a silent client that speaks at last");
  silent.clear();
  stalled.clear();
  expect_served(good, "after they left");
  expect_descriptors_back(1);
}

// Connects without waiting; the connection completes while the server
// accepts. -1 when no socket can be made.
int connect_nowait(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);  // EINPROGRESS
  return fd;
}

TEST_F(HostileClients, AThousandConnectionsAtOnce) {
  tavo_rel::DescriptorLimit room(8192);
  ASSERT_TRUE(room.ok());
  RawClient good(port_);
  ASSERT_TRUE(good.handshake());
  std::vector<int> crowd;
  for (int i = 0; i < 1024; ++i) {
    int fd = connect_nowait(port_);
    ASSERT_GE(fd, 0);
    crowd.push_back(fd);
  }
  // While the crowd holds (each one a connection of the server's epoll set,
  // none of them speaking), the client already served is served on.
  for (int i = 0; i < 20; ++i) expect_served(good, "with 1024 more connections open");
  for (int fd : crowd) ::close(fd);
  expect_served(good, "after the crowd left");
  RawClient newcomer(port_);
  ASSERT_TRUE(newcomer.handshake()) << "a client after the crowd is not served";
  expect_served(newcomer, "a newcomer after the crowd");
  expect_descriptors_back(2);
}

// The well-behaved client asks once after each connection, which paces the
// loop to the server's (one accept per turn of its loop): the listener's
// queue holds five, and a burst past it only waits for a retransmitted
// connect, which the crowd test above already covers.
TEST_F(HostileClients, ConnectAndCloseInALoop) {
  RawClient good(port_);
  ASSERT_TRUE(good.handshake());
  Bytes part(100);
  tavo_rel::put_be32(part.data(), TAVO_API_GET_NODE_NAME);
  for (int i = 0; i < 3000; ++i) {
    int fd = tavo_rel::connect_loopback(port_);
    ASSERT_GE(fd, 0) << "connection " << i;
    if (i % 3 == 1) tavo_rel::send_all(fd, part.data(), part.size());  // and leave mid-frame
    if (i % 3 == 2) {                                                  // and leave with a reset
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd);
    ASSERT_EQ(good.value(kModel), std::optional<std::string>(kModelValue)) << "connection " << i;
  }
  expect_served(good, "after the loop");
  expect_descriptors_back(1);
}

// One hostile client of each kind beside one good client. The server's
// frame timeout is long (10 s) here, so each hostile client is still
// connected, and still in the middle of what it does, while the good
// client's calls complete: nothing it does holds the server up.
struct Hostile {
  const char *name;
  // Opens the hostile connections and starts their mischief; returns them.
  std::vector<int> (*begin)(std::uint16_t port);
  // Keeps it going between the good client's calls (a trickle's next byte).
  void (*keep_on)(const std::vector<int> &fds);
  bool stays_connected;  // still connected after the good client is served
};

Bytes request_frame(int api) {
  Bytes f(TAVO_REQUEST_FRAME_SIZE);
  tavo_rel::put_be32(f.data(), static_cast<std::uint32_t>(api));
  return f;
}

const Hostile kHostile[] = {
    {"trickle: one byte of a frame at a time",
     [](std::uint16_t port) {
       int fd = tavo_rel::connect_loopback(port);
       Bytes f = request_frame(TAVO_API_GET_PROPERTY_VAL);
       tavo_rel::send_all(fd, f.data(), 1);
       return std::vector<int>{fd};
     },
     [](const std::vector<int> &fds) {
       static const Bytes f = request_frame(TAVO_API_GET_PROPERTY_VAL);
       ::send(fds[0], f.data() + 1, 1, MSG_NOSIGNAL);  // byte 1 again: never a whole frame
     },
     true},
    {"stall: half a frame, then nothing",
     [](std::uint16_t port) {
       std::vector<int> fds;
       Bytes f = request_frame(TAVO_API_GET_PROPERTY_VAL);
       for (int i = 0; i < 10; ++i) {
         fds.push_back(tavo_rel::connect_loopback(port));
         tavo_rel::send_all(fds.back(), f.data(), f.size() / 2);
       }
       return fds;
     },
     nullptr, true},
    {"never read: requests sent until the sockets are full, no answer taken",
     [](std::uint16_t port) {
       std::vector<int> fds;
       Bytes f = request_frame(TAVO_API_GET_CHILD_TAGS);  // the answer is the full 16 KB frame
       for (int i = 0; i < 4; ++i) {
         int fd = tavo_rel::connect_loopback(port);
         ::fcntl(fd, F_SETFL, O_NONBLOCK);
         for (int sent = 0; sent < 2000; ++sent)
           if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size()))
             break;
         fds.push_back(fd);
       }
       return fds;
     },
     nullptr, true},
    {"close mid-frame, over and over",
     [](std::uint16_t port) {
       Bytes f = request_frame(TAVO_API_GET_NODE_NAME);
       for (int i = 0; i < 200; ++i) {
         int fd = tavo_rel::connect_loopback(port);
         tavo_rel::send_all(fd, f.data(), 1 + i % (f.size() - 1));
         ::close(fd);
       }
       return std::vector<int>{};
     },
     nullptr, false},
    {"connect storm: 3000 connections at once",
     [](std::uint16_t port) {
       std::vector<int> fds;
       for (int i = 0; i < 3000; ++i) fds.push_back(connect_nowait(port));
       return fds;
     },
     nullptr, true},
};

TEST(HostileClientsOneByOne, TheGoodClientIsServedWhileEachIsAtWork) {
  tavo_rel::DescriptorLimit room(8192);
  ASSERT_TRUE(room.ok());
  for (const Hostile &h : kHostile) {
    SCOPED_TRACE(h.name);
    tavosim::Options o = tavo_rel::sim_options();
    o.frame_timeout_ms = 10000;
    tavosim::EmbeddedServer server = tavosim::start(o);
    auto port = static_cast<std::uint16_t>(server.port());
    RawClient good(port);
    ASSERT_TRUE(good.handshake());
    std::vector<int> fds = h.begin(port);
    for (int i = 0; i < 20; ++i) {
      if (h.keep_on != nullptr) h.keep_on(fds);
      ASSERT_EQ(good.value(kModel), std::optional<std::string>(kModelValue)) << "call " << i;
    }
    RawClient newcomer(port);
    EXPECT_TRUE(newcomer.handshake()) << "a new client is not served";
    if (h.stays_connected && !fds.empty()) {
      EXPECT_FALSE(tavo_rel::closed_by_peer(fds.front(), 0)) << "served only after dropping it";
    }
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(server.stop(), 0);
  }
}

// With a short frame timeout the same clients are closed once it passes,
// each on its own deadline: those holding a frame open, and those leaving
// answers unread.
TEST(HostileClientsOneByOne, ThoseHoldingAFrameOrAnAnswerAreClosedAfterTheFrameTimeout) {
  tavosim::Options o = tavo_rel::sim_options();  // a frame timeout of 300 ms
  tavosim::EmbeddedServer server = tavosim::start(o);
  auto port = static_cast<std::uint16_t>(server.port());
  RawClient good(port);
  ASSERT_TRUE(good.handshake());
  std::vector<int> trickle = kHostile[0].begin(port);
  std::vector<int> stalled = kHostile[1].begin(port);
  std::vector<int> unread = kHostile[2].begin(port);
  // A trickle keeps coming, a byte every 50 ms, well inside the timeout
  // each time: its frame as a whole is what the timeout measures.
  bool trickle_closed = false;
  for (int i = 0; i < 100 && !trickle_closed; ++i) {
    kHostile[0].keep_on(trickle);
    trickle_closed = tavo_rel::closed_by_peer(trickle[0], 50);
  }
  EXPECT_TRUE(trickle_closed);
  for (int fd : stalled) EXPECT_TRUE(tavo_rel::closed_by_peer(fd, 5000));
  // Without reading (reading would take the answers): the server closed
  // with requests of theirs unread, which resets the connection.
  for (int fd : unread) {
    pollfd p{fd, 0, 0};  // no events asked: only a hang-up or an error is reported
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);
  }
  EXPECT_EQ(good.value(kModel), std::optional<std::string>(kModelValue));
  for (auto *v : {&trickle, &stalled, &unread})
    for (int fd : *v) ::close(fd);
  EXPECT_EQ(server.stop(), 0);
}

// A server in a child of its own under a hard limit of `limit` descriptors,
// which it cannot raise (and this process could not raise again).
tavosim::EmbeddedServer limited_server(rlim_t limit, const tavosim::Options &o) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    rlimit low{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(2);
    try {
      tavosim::serve(o,
                     [&](int port, std::size_t) { (void)!::write(ready[1], &port, sizeof port); });
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  int bound = 0;
  bool up = ::read(ready[0], &bound, sizeof bound) == static_cast<ssize_t>(sizeof bound);
  ::close(ready[0]);
  return tavosim::EmbeddedServer(pid, up ? bound : 0);
}

// The server's own descriptor limit reached: a newcomer is taken in place
// of the connection idle longest, those that never asked anything first,
// so that idle holders cannot keep anyone out; a client that has been
// served keeps its connection; once some leave, new ones are taken at once.
TEST(HostileClientsAtTheLimit, IdleHoldersMakeRoomForNewcomers) {
  tavosim::EmbeddedServer server = limited_server(48, tavo_rel::sim_options());
  ASSERT_GT(server.port(), 0);
  auto port = static_cast<std::uint16_t>(server.port());
  RawClient good(port);
  ASSERT_TRUE(good.handshake());
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 20; ++i) held.push_back(std::make_unique<RawClient>(port));
  // More than it can hold: these connect without waiting, since past the
  // listener's queue a blocking connect would wait for the server.
  std::vector<int> waiting;
  for (int i = 0; i < 40; ++i) waiting.push_back(connect_nowait(port));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(good.value(kModel), std::optional<std::string>(kModelValue)) << "at the limit";
  }
  EXPECT_TRUE(tavo_rel::closed_by_peer(held.front()->fd(), 5000))
      << "the connection idle longest was not closed for a newcomer";
  // The newest of the crowd got in, and is served.
  int newest = waiting.back();
  ::fcntl(newest, F_SETFL, ::fcntl(newest, F_GETFL) & ~O_NONBLOCK);
  Bytes hello = tavo_rel::encode_request([] {
    api_req r{};
    r.api_number = TAVO_API_INIT;
    std::strcpy(r.api_req_u.mi.libtavo_version, TAVO_LIBRARY_VERSION);
    return r;
  }());
  Bytes answer(TAVO_RESPONSE_FRAME_SIZE);
  EXPECT_TRUE(tavo_rel::send_all(newest, hello.data(), hello.size()) &&
              tavo_rel::recv_all(newest, answer.data(), answer.size()))
      << "a newcomer at the limit is not served";
  EXPECT_EQ(good.value(kModel), std::optional<std::string>(kModelValue));
  for (int fd : waiting) ::close(fd);
  held.clear();
  RawClient late(port);
  EXPECT_TRUE(late.handshake()) << "a client after the crowd left is not served";
  EXPECT_TRUE(tavo_rel::alive(server));
  EXPECT_EQ(server.stop(), 0);
}

// The CPU time a process has used so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t end = text.rfind(')');  // the name may hold blanks
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

// At the limit with every connection at work (each inside a frame), there
// is nothing to close: the server stops watching its listener instead of
// waking for it again and again, and takes the waiting clients as soon as
// connections close, with no rest of its own first.
TEST(HostileClientsAtTheLimit, AllAtWorkTheListenerRestsUntilAConnectionCloses) {
  tavosim::Options o = tavo_rel::sim_options();
  o.frame_timeout_ms = 60000;  // no one is dropped meanwhile
  tavosim::EmbeddedServer server = limited_server(48, o);
  ASSERT_GT(server.port(), 0);
  auto port = static_cast<std::uint16_t>(server.port());
  Bytes hello = tavo_rel::encode_request([] {
    api_req r{};
    r.api_number = TAVO_API_INIT;
    std::strcpy(r.api_req_u.mi.libtavo_version, TAVO_LIBRARY_VERSION);
    return r;
  }());
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 60; ++i) {
    busy.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(tavo_rel::send_all(busy.back()->fd(), hello.data(), 1));
  }
  // Full once its count of descriptors stays put (inherited ones may sit
  // above the limit, so the count is not the limit itself).
  int fds = 0;
  for (int i = 0, same = 0; i < 500 && same < 10; ++i, ::usleep(10000)) {
    int now = tavo_rel::descriptors_of(server.pid());
    same = now == fds ? same + 1 : 0;
    fds = now;
  }
  ASSERT_GE(fds, 40) << "the server did not reach its limit";
  RawClient waiting(port);  // queued behind the busy ones that did not get in
  ASSERT_TRUE(tavo_rel::send_all(waiting.fd(), hello.data(), hello.size()));

  const long before = cpu_ticks(server.pid());
  ::usleep(500000);
  const long used = cpu_ticks(server.pid()) - before;
  EXPECT_LT(used * 1000 / ::sysconf(_SC_CLK_TCK), 100)
      << "the server spun on its listener while it could not accept";

  busy.clear();
  pollfd p{waiting.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the waiting client was not taken once others closed";
  Bytes answer(TAVO_RESPONSE_FRAME_SIZE);
  ASSERT_TRUE(tavo_rel::recv_all(waiting.fd(), answer.data(), answer.size()));
  api_resp resp{};
  ASSERT_TRUE(tavo_rel::decode_response(answer, resp));
  EXPECT_EQ(resp.api_resp_u.status, TAVO_STATUS_SUCCESS);
  EXPECT_EQ(server.stop(), 0);
}

// With --idle-timeout a client that sends nothing for that long is closed;
// one inside a frame is the frame timeout's.
TEST(HostileClientsIdle, TheIdleTimeoutClosesSilentClients) {
  tavosim::Options o = tavo_rel::sim_options();
  o.frame_timeout_ms = 60000;
  o.idle_timeout_ms = 200;
  tavosim::EmbeddedServer server = tavosim::start(o);
  auto port = static_cast<std::uint16_t>(server.port());
  RawClient served(port), silent(port), inside(port);
  ASSERT_TRUE(served.handshake());
  Bytes half(TAVO_REQUEST_FRAME_SIZE / 2);
  ASSERT_TRUE(tavo_rel::send_all(inside.fd(), half.data(), half.size()));
  EXPECT_TRUE(tavo_rel::closed_by_peer(silent.fd(), 10000)) << "never asked anything";
  EXPECT_TRUE(tavo_rel::closed_by_peer(served.fd(), 10000)) << "silent since its answer";
  EXPECT_FALSE(tavo_rel::closed_by_peer(inside.fd(), 0)) << "closed inside a frame";
  RawClient late(port);
  EXPECT_TRUE(late.handshake());
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
