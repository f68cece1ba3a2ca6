// SPDX-License-Identifier: MIT
#include "c_api.h"

#include <cstring>

#include "client_fixture.h"

namespace tavo_test {
namespace {

using CApiTest = ClientTest;

// The refused steps of the C session must leave no trace on the daemon side.
TEST_F(CApiTest, SessionFromC) {
  FakeDaemon &d = daemon();
  EXPECT_EQ(c_api_session(), 0);
  // One handshake and six calls; the refresh before TAVO_init and the name call of type 8 send
  // nothing.
  ASSERT_EQ(d.request_count(), 7u);
  const Received tag = d.request(1);
  ASSERT_TRUE(tag.decoded);
  EXPECT_EQ(tag.req.api_number, TAVO_API_GET_NODE_TAG);
  EXPECT_STREQ(tag.req.api_req_u.gnt.name, "eth0");
  EXPECT_EQ(tag.req.api_req_u.gnt.type, 7);
  const Received action = d.request(3);
  ASSERT_TRUE(action.decoded);
  // alpha takes 6 bytes with its NUL, the empty row 1, gamma 6, the last three rows 1 each: 16.
  EXPECT_EQ(std::memcmp(action.req.api_req_u.da.params, "alpha\0\0gamma\0\0\0\0", 16), 0);
}

}  // namespace
}  // namespace tavo_test
