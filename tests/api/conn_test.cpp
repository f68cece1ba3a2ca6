// SPDX-License-Identifier: MIT
// Connections as objects: any number at once, each sending the bytes the
// process-wide call of the same name sends, and each telling why its last
// call failed, in a reason and in words, without a line on either output.
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "client_fixture.h"
#include "net.h"

namespace tavo_test {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// A port on which nothing listens: one the system just handed out.
int dead_port() {
  // Port 0 lets the system choose a free port. It can be looked up only while the descriptor is
  // open, so local_port() has to come before the close.
  const int fd = listen_loopback(0);
  const int port = local_port(fd);
  ::close(fd);
  return port;
}

// Builds a decoded answer to a property get, with everything but the api number and the value
// zeroed. The copy has no bound, so the text and its NUL must fit the val field.
api_resp value_answer(const char *value) {
  api_resp r{};
  r.api_number = TAVO_API_GET_PROPERTY_VAL;
  std::strcpy(r.api_resp_u.gpv.val, value);
  return r;
}

class ConnTest : public ClientTest {
 protected:
  // Closes the test's connection before the base fixture is torn down. Many tests leave conn_
  // null, which TAVO_conn_close accepts.
  void TearDown() override {
    TAVO_conn_close(conn_);
    ClientTest::TearDown();
  }
  // A connection on the fake daemon (started if need be), which accepts it.
  TAVO_conn *open(int timeout_ms = TAVO_TIMEOUT_CONFIGURED) {
    if (daemon_ == nullptr) daemon();
    // Queued before the open, because TAVO_conn_open does not return until the handshake is
    // answered. Answers a test wants for its own calls must therefore be pushed after open()
    // returns.
    daemon_->push(Answer::handshake(TAVO_STATUS_SUCCESS));
    TAVO_conn *c = nullptr;
    // An EXPECT rather than an ASSERT: a failed open still hands back an object, and its text
    // explains the failure.
    EXPECT_EQ(TAVO_conn_open(&c, TAVO_PORT_CONFIGURED, timeout_ms, 0), TAVO_STATUS_SUCCESS)
        << TAVO_conn_error(c);
    return c;
  }
  // Holds only a connection that the test does not close itself; TearDown would otherwise close it
  // a second time.
  TAVO_conn *conn_ = nullptr;
};

TEST_F(ConnTest, EachCallSendsTheBytesOfTheProcessWideCall) {
  // Shared by the first two rows: the get writes its answer here before the set sends from it. The
  // exact text matters little, as long as both calls of one row see the same contents.
  char val[TAVO_VALUE_LEN] = "eth0-up";
  char name[] = "Adapter";
  node_tag_t tag = 0;
  char params[TAVO_MAX_PARAMS][TAVO_VALUE_LEN] = {"10.0.0.1", "4"};
  node_tag_t fresh[TAVO_MAX_NEW_TAGS];
  TAVO_status_t code = 0;
  char text[TAVO_STATUS_STRING_LEN];
  // Each row pairs a process-wide call with its counterpart on a connection, given the same
  // arguments. The lambdas capture the buffers above by reference, so those must outlive the loop.
  const struct {
    const char *what;
    std::function<TAVO_status_t()> process_wide;
    std::function<TAVO_status_t(TAVO_conn *)> on_conn;
  } rows[] = {
      {"get_property_val", [&] { return TAVO_get_property_val(3, 7, val, sizeof val); },
       [&](TAVO_conn *c) { return TAVO_conn_get_property_val(c, 3, 7, val, sizeof val); }},
      {"set_property_val", [&] { return TAVO_set_property_val(3, 7, val, 7); },
       [&](TAVO_conn *c) { return TAVO_conn_set_property_val(c, 3, 7, val, 7); }},
      {"get_node_tag", [&] { return TAVO_get_node_tag(1, name, &tag, TAVO_NODE_GROUP); },
       [&](TAVO_conn *c) { return TAVO_conn_get_node_tag(c, 1, name, &tag, TAVO_NODE_GROUP); }},
      {"do_action", [&] { return TAVO_do_action(9, 11, params, fresh); },
       [&](TAVO_conn *c) { return TAVO_conn_do_action(c, 9, 11, params, fresh); }},
      {"get_last_status", [&] { return TAVO_get_last_status(&code, text); },
       [&](TAVO_conn *c) { return TAVO_conn_get_last_status(c, &code, text); }},
  };
  // The order fixes the daemon's numbering, which starts at zero: init() makes connection 0 and
  // open() makes connection 1.
  init();
  conn_ = open();
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.process_wide(), TAVO_STATUS_SUCCESS);
    // A copy, taken before the second call, since last_request() then returns that call's bytes
    // instead.
    const RequestBytes by_default = last_request();
    EXPECT_EQ(row.on_conn(conn_), TAVO_STATUS_SUCCESS);
    // Equal bytes alone would not show which connection carried them; number 1 proves the call
    // went over conn_ and not over the process-wide connection.
    EXPECT_EQ(daemon_->request(daemon_->request_count() - 1).connection, 1);
    Frame want(TAVO_REQUEST_FRAME_SIZE, 0);
    want.bytes(0, by_default.data(), by_default.size());
    EXPECT_TRUE(same_frame(last_request(), want));
  }
}

TEST_F(ConnTest, ConnectionsAtOnceEachGetTheirOwnAnswers) {
  FakeDaemon &d = daemon();
  TAVO_conn *a = open();
  TAVO_conn *b = open();
  // Only a is left to TearDown; b is closed within the test.
  conn_ = a;
  // The daemon hands out answers in the order requests arrive, whichever connection they come on.
  // Since b asks first below, its answer stands first, although a was opened first.
  d.script({Answer::frame_of(value_answer("for b")), Answer::frame_of(value_answer("for a"))});
  char va[TAVO_VALUE_LEN] = "", vb[TAVO_VALUE_LEN] = "";
  EXPECT_EQ(TAVO_conn_get_property_val(b, 1, 2, vb, sizeof vb), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(TAVO_conn_get_property_val(a, 1, 2, va, sizeof va), TAVO_STATUS_SUCCESS);
  EXPECT_STREQ(va, "for a");
  EXPECT_STREQ(vb, "for b");
  EXPECT_EQ(TAVO_conn_port(a), port());
  EXPECT_EQ(TAVO_conn_timeout(a), 5000);  // TAVO_TIMEOUT_MS of the fixture
  EXPECT_NE(TAVO_conn_socket(a), TAVO_conn_socket(b));
  // Closing one leaves the other working; the daemon sees it go.
  TAVO_conn_close(b);
  EXPECT_TRUE(d.wait_for_client_closes(1));
  EXPECT_EQ(TAVO_conn_refresh_group(a, 1), TAVO_STATUS_SUCCESS);
  // A successful call leaves no reason and an empty text, not a null one.
  EXPECT_EQ(TAVO_conn_reason(a), TAVO_REASON_NONE);
  EXPECT_STREQ(TAVO_conn_error(a), "");
}

TEST_F(ConnTest, EachFailedCallHasItsReasonAndTextAndPrintsNothing) {
  char val[TAVO_VALUE_LEN];
  Frame undecodable = Frame::response(999);  // no such api number
  // This frame decodes well but belongs to another call: it carries api number 114 where the get
  // sent 106, so only the comparison of the two numbers can reject it.
  Frame other = Frame::response(TAVO_API_GET_LAST_STATUS);
  const struct {
    const char *what;
    std::function<void(FakeDaemon &)> script;
    std::function<TAVO_status_t(TAVO_conn *)> call;
    TAVO_reason_t reason;
    // A std::string, so that comparing it with the library's C string compares contents and not
    // pointers, and so that the later text can be built with +.
    std::string text;
  } rows[] = {
      {"no answer within the bound", [](FakeDaemon &d) { d.push(Answer::never()); },
       [&](TAVO_conn *c) { return TAVO_conn_get_property_val(c, 1, 2, val, sizeof val); },
       TAVO_REASON_TIMEOUT, "no answer within 0.25 s"},
      {"the daemon closes", [](FakeDaemon &d) { d.push(Answer::close_before_answer()); },
       [&](TAVO_conn *c) { return TAVO_conn_get_property_val(c, 1, 2, val, sizeof val); },
       TAVO_REASON_CLOSED, "the daemon closed the connection"},
      {"the daemon resets", [](FakeDaemon &d) { d.push(Answer::reset_before_answer()); },
       [&](TAVO_conn *c) { return TAVO_conn_get_property_val(c, 1, 2, val, sizeof val); },
       TAVO_REASON_CLOSED, "the daemon closed the connection"},
      {"half an answer, then the close",
       [](FakeDaemon &d) { d.push(Answer::frame_of(value_answer("x")).cut_after(5000)); },
       [&](TAVO_conn *c) { return TAVO_conn_get_property_val(c, 1, 2, val, sizeof val); },
       TAVO_REASON_CLOSED, "the daemon closed the connection"},
      {"an answer of another call", [&](FakeDaemon &d) { d.push(Answer::frame_of(other)); },
       [&](TAVO_conn *c) { return TAVO_conn_get_property_val(c, 1, 2, val, sizeof val); },
       TAVO_REASON_WRONG_ANSWER, "an answer of api number 114 to a request of api number 106"},
      {"an answer that does not decode",
       [&](FakeDaemon &d) { d.push(Answer::frame_of(undecodable)); },
       [&](TAVO_conn *c) { return TAVO_conn_get_property_val(c, 1, 2, val, sizeof val); },
       TAVO_REASON_BAD_FRAME, "an answer that does not decode (to a request of api number 106)"},
      {"a null pointer", [](FakeDaemon &) {},
       [&](TAVO_conn *c) { return TAVO_conn_get_property_val(c, 1, 2, nullptr, 5); },
       TAVO_REASON_BAD_ARGUMENT, "a bad argument (a null pointer or a value out of range)"},
      {"a node type out of range", [](FakeDaemon &) {},
       [&](TAVO_conn *c) { return TAVO_conn_get_node_name(c, 1, val, 8); },
       TAVO_REASON_BAD_ARGUMENT, "a bad argument (a null pointer or a value out of range)"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    FakeDaemon &d = daemon();
    // The bound of 250 ms is what the first row's text gives as 0.25 s, and it keeps that row's
    // wait short.
    TAVO_conn *c = open(250);
    row.script(d);
    // Capturing starts after the open, so it covers the tested call alone. Both captures must be
    // fetched before the next row, as gtest allows one capture of a stream at a time.
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(row.call(c), TAVO_STATUS_FAILURE);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(TAVO_conn_reason(c), row.reason);
    EXPECT_EQ(TAVO_conn_error(c), row.text);
    if (row.reason != TAVO_REASON_BAD_ARGUMENT) {
      // Failed for good: the next call fails at once, sends nothing, and
      // says what went wrong first.
      EXPECT_EQ(TAVO_conn_socket(c), -1);
      // Counted after the failed call, whose own request may have reached the daemon; only the
      // refresh below must add nothing.
      const std::size_t sent = d.request_count();
      EXPECT_EQ(TAVO_conn_refresh_group(c, 1), TAVO_STATUS_FAILURE);
      EXPECT_EQ(d.request_count(), sent);
      EXPECT_EQ(TAVO_conn_reason(c), TAVO_REASON_FAILED_EARLIER);
      // The first cause stays in the text while the reason changes: the timeout row now reads "the
      // connection failed earlier: no answer within 0.25 s".
      EXPECT_EQ(TAVO_conn_error(c), "the connection failed earlier: " + row.text);
    } else {
      // A rejected argument does not spoil the connection: the next call succeeds and clears the
      // reason.
      EXPECT_EQ(TAVO_conn_refresh_group(c, 1), TAVO_STATUS_SUCCESS);
      EXPECT_EQ(TAVO_conn_reason(c), TAVO_REASON_NONE);
    }
    TAVO_conn_close(c);
  }
}

TEST_F(ConnTest, AnOpenThatFailsSaysWhy) {
  const int nobody = dead_port();
  TAVO_conn *c = nullptr;
  CaptureStdout();
  EXPECT_EQ(TAVO_conn_open(&c, nobody, 1000, 0), TAVO_STATUS_INVALID_LO_ADDRESS);
  EXPECT_EQ(GetCapturedStdout(), "");
  // Must stop the test here: a null connection means the process-wide one to TAVO_conn_reason and
  // TAVO_conn_error, so the checks below would question the wrong connection.
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(TAVO_conn_reason(c), TAVO_REASON_NO_DAEMON);
  EXPECT_EQ(TAVO_conn_error(c), "no daemon answers on 127.0.0.1 port " + std::to_string(nobody));
  EXPECT_EQ(TAVO_conn_refresh_group(c, 1), TAVO_STATUS_FAILURE);
  EXPECT_EQ(TAVO_conn_reason(c), TAVO_REASON_FAILED_EARLIER);
  // The object of a failed open still belongs to the caller, and has to be closed before c is
  // overwritten by the next open.
  TAVO_conn_close(c);

  FakeDaemon &d = daemon();
  d.push(Answer::handshake(TAVO_STATUS_VERSION_MISMATCH));
  EXPECT_EQ(TAVO_conn_open(&c, port(), 0, 0), TAVO_STATUS_VERSION_MISMATCH);
  EXPECT_EQ(TAVO_conn_reason(c), TAVO_REASON_REFUSED);
  EXPECT_EQ(TAVO_conn_error(c), "the daemon refused the handshake with status " +
                                    std::to_string(TAVO_STATUS_VERSION_MISMATCH));
  // Waited for before TAVO_conn_close, which shows that the refused open shut the socket by
  // itself.
  EXPECT_TRUE(d.wait_for_client_closes(1));
  TAVO_conn_close(c);

  // The handshake is the one of TAVO_init, on the port given.
  EXPECT_EQ(d.request(0).req.api_number, TAVO_API_INIT);
  EXPECT_STREQ(d.request(0).req.api_req_u.mi.libtavo_version, TAVO_library_version());
  EXPECT_STREQ(TAVO_library_version(), "10.0.727.65");

  // Each row spoils one argument: a negative port, a port just past 65535, a timeout of -2, a
  // flags value of 4. The zeros beside them were accepted by the open above.
  const struct {
    int port, timeout, flags;
  } bad[] = {{-1, 0, 0}, {65536, 0, 0}, {port(), -2, 0}, {port(), 0, 4}};
  for (const auto &b : bad) {
    EXPECT_EQ(TAVO_conn_open(&c, b.port, b.timeout, b.flags), TAVO_STATUS_FAILURE);
    EXPECT_EQ(TAVO_conn_reason(c), TAVO_REASON_BAD_ARGUMENT);
    TAVO_conn_close(c);
  }
  // With nowhere to store an object, the status is all the caller gets.
  EXPECT_EQ(TAVO_conn_open(nullptr, port(), 0, 0), TAVO_STATUS_FAILURE);
  TAVO_conn_close(nullptr);
}

TEST_F(ConnTest, TheDefaultConnectionTellsWhyAndKeepsItsStatusCodesAndLine) {
  EXPECT_EQ(TAVO_refresh_group(1), TAVO_STATUS_NOT_INITIALIZED);
  // A null connection asks about the process-wide one, which has a reason even before TAVO_init.
  EXPECT_EQ(TAVO_conn_reason(nullptr), TAVO_REASON_NOT_INITIALIZED);

  ScopedEnv nobody("TAVO_TCP_PORT", std::to_string(dead_port()));
  EXPECT_EQ(TAVO_init(), TAVO_STATUS_INVALID_LO_ADDRESS);
  EXPECT_EQ(TAVO_conn_reason(nullptr), TAVO_REASON_NO_DAEMON);
  // The port is read back from the environment because another dead_port() call could give a
  // different number.
  EXPECT_EQ(TAVO_conn_error(nullptr),
            std::string("no daemon answers on 127.0.0.1 port ") + std::getenv("TAVO_TCP_PORT"));

  FakeDaemon &d = init();
  EXPECT_EQ(TAVO_conn_reason(nullptr), TAVO_REASON_NONE);
  d.push(Answer::close_before_answer());
  CaptureStdout();
  EXPECT_EQ(TAVO_refresh_group(1), TAVO_STATUS_FAILURE);
  EXPECT_EQ(TAVO_refresh_group(1), TAVO_STATUS_FAILURE);
  // One line for each failed call: the first loses the connection, the second fails on the lost
  // one. The process-wide calls print this line, while calls on a connection object stay silent.
  EXPECT_EQ(GetCapturedStdout(), std::string(kNotSent) + kNotSent);
  EXPECT_EQ(TAVO_conn_reason(nullptr), TAVO_REASON_FAILED_EARLIER);
  EXPECT_STREQ(TAVO_conn_error(nullptr),
               "the connection failed earlier: the daemon closed the connection");
  // Succeeds although the connection is gone, because a failed exchange leaves the library
  // initialised.
  EXPECT_EQ(TAVO_exit(), TAVO_STATUS_SUCCESS);
}

TEST_F(ConnTest, ReasonTextsCoverEveryValue) {
  // Walks the values from zero up to the count, so a reason added below TAVO_REASON_COUNT without
  // a text fails here.
  for (TAVO_reason_t r = 0; r < TAVO_REASON_COUNT; ++r) EXPECT_STRNE(TAVO_reason_text(r), "");
  EXPECT_STREQ(TAVO_reason_text(TAVO_REASON_NO_DAEMON), "no daemon answers");
  // The count is the first value past the end and -1 lies just below the start; both must give the
  // fallback text.
  EXPECT_STREQ(TAVO_reason_text(TAVO_REASON_COUNT), "an unknown reason");
  EXPECT_STREQ(TAVO_reason_text(-1), "an unknown reason");
}

}  // namespace
}  // namespace tavo_test
