// SPDX-License-Identifier: MIT
// The descriptor limit exhausted where the library needs a descriptor: at
// connect (client) and at accept (daemon side). The call must fail with a
// status, leave nothing open, and succeed once descriptors are free again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "net.h"
#include "private_ns.h"
#include "rel_support.h"
#include "scoped_env.h"

namespace {

using tavo_rel::open_descriptors;

// One full round trip serves as the probe: the reply's text must match as well as the call's
// status, so a session that is merely marked open does not pass.
bool last_status_works() {
  TAVO_status_t code = -1;
  char text[TAVO_STATUS_STRING_LEN] = {};
  return TAVO_get_last_status(&code, text) == TAVO_STATUS_SUCCESS &&
         std::string(text) == tavo_rel::kLastStatusText;
}

TEST(DescriptorLimit, ExhaustedAtConnect) {
  tavo_rel::Peer peer(0, tavo_rel::answer_everything);
  tavo_test::ScopedEnv port_env("TAVO_TCP_PORT", std::to_string(peer.port()));
  ASSERT_TRUE(peer.listening());
  // Counted with the peer already listening and no session yet, so any excess over it later
  // belongs to the client side.
  const int base = open_descriptors();
  {
    // RLIMIT_NOFILE is one more than the highest number allowed: if 7 is the lowest free one, a
    // limit of 7 leaves 0 to 6, all taken, and the next socket cannot be made. Descriptors already
    // open go on working.
    tavo_rel::DescriptorLimit none_left(static_cast<rlim_t>(tavo_rel::lowest_free_descriptor()));
    ASSERT_TRUE(none_left.ok());
    EXPECT_EQ(TAVO_init(), TAVO_STATUS_INVALID_LO_ADDRESS);
    EXPECT_EQ(tavo_client_initialized, 0);
    EXPECT_EQ(buf_in, nullptr);
    EXPECT_EQ(buf_out, nullptr);
    EXPECT_EQ(tavo_rel::settled_descriptors(base), base);
  }
  ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
  EXPECT_TRUE(last_status_works());
  {
    // A new connection cannot be made: the session in place goes on.
    tavo_rel::DescriptorLimit none_left(static_cast<rlim_t>(tavo_rel::lowest_free_descriptor()));
    ASSERT_TRUE(none_left.ok());
    char name[] = "storage";
    EXPECT_EQ(TAVO_init_hierarchy(name), TAVO_STATUS_INVALID_LO_ADDRESS);
    // Unlike the failed first TAVO_init above, which leaves this at 0, a failure here must not
    // clear it.
    EXPECT_EQ(tavo_client_initialized, 1);
    EXPECT_TRUE(last_status_works());
  }
  EXPECT_EQ(TAVO_exit(), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(tavo_rel::settled_descriptors(base), base);
  ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
  EXPECT_TRUE(last_status_works());
  EXPECT_EQ(TAVO_exit(), TAVO_STATUS_SUCCESS);
}

TEST(DescriptorLimit, ExhaustedAtAccept) {
  char address[] = "127.0.0.1";
  ASSERT_EQ(TAVOSetupListener(address, 0), TAVO_STATUS_SUCCESS);  // any free port
  const int base = open_descriptors();
  // Connected before the limit drops, as this end needs a descriptor of the same process. The
  // kernel completes the connection from the listen queue, so no accept has to run meanwhile.
  int client = tavo_rel::connect_loopback(tavo_test::local_port(listener));
  ASSERT_GE(client, 0);
  // Neither a descriptor nor the usual -1, so any write to it shows.
  socket_t accepted = -7;
  {
    tavo_rel::DescriptorLimit none_left(static_cast<rlim_t>(tavo_rel::lowest_free_descriptor()));
    ASSERT_TRUE(none_left.ok());
    ASSERT_GT(TAVOCheckConnectionActivity(5000), 0);
    ASSERT_EQ(TAVOCheckForNewConnection(), TAVO_STATUS_SUCCESS);
    EXPECT_EQ(TAVOAcceptConnection(&accepted), TAVO_STATUS_UNKNOWN_ERROR);
    EXPECT_EQ(accepted, -7) << "a failed accept must leave the caller's socket alone";
    // The one above base is the client's end.
    EXPECT_EQ(open_descriptors(), base + 1);
  }
  // The client waited in the queue; now it is taken and served.
  ASSERT_EQ(TAVOAcceptConnection(&accepted), TAVO_STATUS_SUCCESS);
  // Must come before the next activity check, which has to report data on this socket and not only
  // on the listener.
  TAVOEnqueueConnection(&accepted);
  api_req req{};
  req.api_number = TAVO_API_REFRESH_GROUP;
  req.api_req_u.rg.grp_tag = 42;
  tavo_rel::Bytes frame = tavo_rel::encode_request(req);
  ASSERT_TRUE(tavo_rel::send_all(client, frame.data(), frame.size()));
  ASSERT_GT(TAVOCheckConnectionActivity(5000), 0);
  ASSERT_EQ(TAVOCheckForNewPacket(&accepted), TAVO_STATUS_SUCCESS);
  connection_t conn{};
  conn.sock = accepted;
  std::vector<char> in(TAVO_REQUEST_FRAME_SIZE), out(TAVO_RESPONSE_FRAME_SIZE);
  api_req got{};
  ASSERT_EQ(receive_request(&got, &conn, in.data()), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(got.api_req_u.rg.grp_tag, 42);
  api_resp resp{};
  resp.api_number = TAVO_API_REFRESH_GROUP;
  ASSERT_EQ(send_response(&resp, &conn, out.data()), TAVO_STATUS_SUCCESS);
  tavo_rel::Bytes answer(TAVO_RESPONSE_FRAME_SIZE);
  ASSERT_TRUE(tavo_rel::recv_all(client, answer.data(), answer.size()));
  // A response frame opens with its api number, big-endian.
  EXPECT_EQ(tavo_rel::get_be32(answer.data()), std::uint32_t{TAVO_API_REFRESH_GROUP});
  TAVOShutdownConnection(&conn.sock);
  ::close(client);
  EXPECT_EQ(tavo_rel::settled_descriptors(base), base);
  // Closed only after the count above, since base includes the listener.
  TAVOShutdownConnection(&listener);
}

}  // namespace
