// SPDX-License-Identifier: MIT
// The example daemon loop (examples/daemon_loop.c) in a child process:
// several clients at once, each request answered with a frame of its own
// api number, clients that leave or send garbage ending only their own
// connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sock_test_util.h"
#include "tavo_api.h"

extern "C" int daemon_loop(char *address, int port);  // examples/daemon_loop.c

namespace {

// Runs the example's loop on 127.0.0.1 at a free port in a child process
// until destroyed. (The loop is linked in and forked rather than the program
// spawned: the private mount namespace hides a build tree under /tmp.)
class DaemonLoop {
 public:
  DaemonLoop() : port_(tavo_test::free_port()) {
    pid_ = ::fork();
    if (pid_ == 0) ::_exit(daemon_loop(const_cast<char *>("127.0.0.1"), port_));
  }
  ~DaemonLoop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // A client connection; retried while the child is still starting.
  connection_t connect() const {
    connection_t c{};
    c.sock = TAVO_SOCKET_CLOSED;
    for (int i = 0; i < 500 && running(); ++i) {
      if (TAVOEstablishConnection(&c.sock, nullptr, static_cast<short>(port_)) == 0) break;
      ::usleep(10 * 1000);
    }
    return c;
  }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// One request of api number api, and the status the response carries in the
// body that belongs to that number.
struct Call {
  int api;
  std::function<TAVO_status_t(const api_resp &)> status;
  TAVO_status_t expected;
};

const Call kInit{TAVO_API_INIT, [](const api_resp &r) { return r.api_resp_u.status; },
                 TAVO_STATUS_SUCCESS};
const Call kCalls[] = {
    kInit,
    {TAVO_API_GET_NODE_TAG, [](const api_resp &r) { return r.api_resp_u.gnt.status; },
     TAVO_STATUS_NOT_IMPLIMENTED},
    {TAVO_API_GET_CHILD_TAGS, [](const api_resp &r) { return r.api_resp_u.gct.status; },
     TAVO_STATUS_NOT_IMPLIMENTED},
    {TAVO_API_GET_PROPERTY_VAL, [](const api_resp &r) { return r.api_resp_u.gpv.status; },
     TAVO_STATUS_NOT_IMPLIMENTED},
    {TAVO_API_GET_PERSISTENCE_INFO, [](const api_resp &r) { return r.api_resp_u.gperi.status; },
     TAVO_STATUS_NOT_IMPLIMENTED},
    {TAVO_API_GET_LAST_STATUS, [](const api_resp &r) { return r.api_resp_u.gls.status; },
     TAVO_STATUS_NOT_IMPLIMENTED},
};

// One exchange on c; false when it did not complete.
bool exchange(connection_t &c, const Call &call) {
  std::vector<char> frame_in(TAVO_REQUEST_FRAME_SIZE), frame_out(TAVO_RESPONSE_FRAME_SIZE);
  api_req request{};
  request.api_number = call.api;
  if (call.api == TAVO_API_INIT)
    std::strcpy(request.api_req_u.mi.libtavo_version, TAVO_LIBRARY_VERSION);
  if (send_request(&request, &c, frame_in.data()) != 0) return false;
  api_resp response{};
  if (receive_response(&response, &c, frame_out.data()) != 0) return false;
  EXPECT_EQ(response.api_number, call.api);
  EXPECT_EQ(call.status(response), call.expected) << "api " << call.api;
  return true;
}

TEST(DaemonLoop, ServesSeveralClientsInTurn) {
  DaemonLoop daemon;
  ASSERT_TRUE(daemon.running());
  std::vector<connection_t> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(daemon.connect());
    ASSERT_GE(clients.back().sock, 0);
  }
  // All three stay connected while each is served in turn, in every order.
  for (const Call &call : kCalls) {
    SCOPED_TRACE(call.api);
    EXPECT_TRUE(exchange(clients[2], call));
    EXPECT_TRUE(exchange(clients[0], call));
    EXPECT_TRUE(exchange(clients[1], call));
  }
  for (connection_t &c : clients) EXPECT_EQ(TAVOShutdownConnection(&c.sock), 0);
}

TEST(DaemonLoop, ClientThatLeavesEndsOnlyItsOwnConnection) {
  DaemonLoop daemon;
  connection_t a = daemon.connect(), b = daemon.connect();
  ASSERT_GE(a.sock, 0);
  ASSERT_GE(b.sock, 0);
  ASSERT_TRUE(exchange(a, kInit));
  ASSERT_TRUE(exchange(b, kInit));
  TAVOShutdownConnection(&b.sock);
  EXPECT_TRUE(exchange(a, kCalls[1]));
  connection_t c = daemon.connect();  // takes the slot b left
  ASSERT_GE(c.sock, 0);
  EXPECT_TRUE(exchange(c, kInit));
  EXPECT_TRUE(exchange(a, kCalls[2]));
  TAVOShutdownConnection(&a.sock);
  TAVOShutdownConnection(&c.sock);
  EXPECT_TRUE(daemon.running());
}

TEST(DaemonLoop, GarbageFrameEndsThatConnection) {
  DaemonLoop daemon;
  connection_t good = daemon.connect(), bad = daemon.connect();
  ASSERT_GE(good.sock, 0);
  ASSERT_GE(bad.sock, 0);
  // An api number of -1 and nothing decodable after it: no frame can answer it.
  std::vector<char> garbage(TAVO_REQUEST_FRAME_SIZE, '\xff');
  ASSERT_EQ(TAVOSendData(&bad.sock, garbage.data(), TAVO_REQUEST_FRAME_SIZE), 0);
  std::vector<char> frame(TAVO_RESPONSE_FRAME_SIZE);
  EXPECT_EQ(TAVOReceiveData(&bad.sock, frame.data(), TAVO_RESPONSE_FRAME_SIZE), 5);
  EXPECT_EQ(bad.sock, TAVO_SOCKET_CLOSED);  // the daemon closed it
  EXPECT_TRUE(exchange(good, kInit));
  TAVOShutdownConnection(&good.sock);
}

}  // namespace
