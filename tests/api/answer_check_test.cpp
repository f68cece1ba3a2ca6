// SPDX-License-Identifier: MIT
// Checked answers: a response of another api number than the request's is
// a failed exchange, so a daemon out of step, or one that answers a request
// twice, never has one call's body read as another call's results.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client_fixture.h"

namespace tavo_test {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

api_resp parent_answer(node_tag_t parent) {
  api_resp r{};
  r.api_number = TAVO_API_GET_PARENT_TAG;
  r.api_resp_u.gpt.parent = parent;
  return r;
}

// After a failed exchange the connection is shut: the daemon sees the
// client close it, and the next call fails without sending anything.
void expect_connection_shut(FakeDaemon &d) {
  // The daemon reads a connection in order: once it has seen the close, it
  // has recorded every request sent before it.
  EXPECT_TRUE(d.wait_for_client_closes(1));
  const std::size_t sent = d.request_count();
  CaptureStdout();
  EXPECT_EQ(TAVO_refresh_group(1), TAVO_STATUS_FAILURE);
  EXPECT_EQ(GetCapturedStdout(), kNotSent);
  EXPECT_EQ(d.request_count(), sent);
}

using AnswerCheckTest = ClientTest;

TEST_F(AnswerCheckTest, AnAnswerOfAnotherApiNumberFailsTheCall) {
  // Each row: a call, and a well-formed answer that belongs to another one.
  // Taken as the call's own, each used to give SUCCESS and the wrong data:
  // an empty value, a status code made of text bytes, a bogus parent.
  char val[TAVO_VALUE_LEN];
  TAVO_status_t code = 0;
  char text[TAVO_STATUS_STRING_LEN];
  node_tag_t parent = 0;
  const struct {
    const char *what;
    int answered_as;
    std::function<TAVO_status_t()> call;
  } rows[] = {
      {"get_property_val answered as last status", TAVO_API_GET_LAST_STATUS,
       [&] { return TAVO_get_property_val(1, 2, val, sizeof val); }},
      {"get_last_status answered as get_property_val", TAVO_API_GET_PROPERTY_VAL,
       [&] { return TAVO_get_last_status(&code, text); }},
      {"get_parent_tag answered as the handshake", TAVO_API_INIT,
       [&] { return TAVO_get_parent_tag(5, &parent); }},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    FakeDaemon &d = init();
    Frame wrong = Frame::response(row.answered_as);
    wrong.fill(8, 'v', 64);  // text where a value or code would be read
    d.push(Answer::frame_of(wrong));
    std::memset(val, 0x5a, sizeof val);
    code = 0x5a5a5a5a;
    parent = 0x5a5a5a5a;
    CaptureStdout();
    EXPECT_EQ(row.call(), TAVO_STATUS_FAILURE);
    EXPECT_EQ(GetCapturedStdout(), kNotSent);
    expect_connection_shut(d);
    TAVO_exit();
  }

  SCOPED_TRACE("the handshake answered as another call");
  FakeDaemon &d = daemon();
  d.push(Answer::frame_of(parent_answer(0)));
  CaptureStdout();
  EXPECT_EQ(TAVO_init(), TAVO_STATUS_FAILURE);
  EXPECT_EQ(GetCapturedStdout(), kNotSent);
  EXPECT_EQ(tavo_client_initialized, 0);
  EXPECT_TRUE(d.wait_for_client_closes(1));
}

TEST_F(AnswerCheckTest, TheStaleSecondOfADoubledAnswerFailsTheNextCallOfAnotherApiNumber) {
  FakeDaemon &d = init();
  // Two answers to one request: the second waits on the connection.
  Answer doubled = Answer::frame_of(parent_answer(7));
  const Answer second = Answer::frame_of(parent_answer(9));
  doubled.frame.insert(doubled.frame.end(), second.frame.begin(), second.frame.end());
  doubled.limit = doubled.frame.size();
  d.push(doubled);

  node_tag_t parent = 0;
  EXPECT_EQ(TAVO_get_parent_tag(5, &parent), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(parent, 7u);

  // The next call reads the stale frame: it used to return SUCCESS with
  // the parent answer's bytes as the last status.
  TAVO_status_t code = 0x5a5a5a5a;
  char text[TAVO_STATUS_STRING_LEN] = "untouched";
  CaptureStdout();
  EXPECT_EQ(TAVO_get_last_status(&code, text), TAVO_STATUS_FAILURE);
  EXPECT_EQ(GetCapturedStdout(), kNotSent);
  EXPECT_EQ(code, 0x5a5a5a5a);
  EXPECT_STREQ(text, "untouched");
  expect_connection_shut(d);

  // TAVO_exit and TAVO_init: a fresh connection, in step again.
  TAVO_exit();
  ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(TAVO_get_last_status(&code, text), TAVO_STATUS_SUCCESS);
}

}  // namespace
}  // namespace tavo_test
