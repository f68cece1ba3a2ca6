// SPDX-License-Identifier: MIT
// Requests in flight: a window of them on one connection, answered in
// order and handed out in order, each to its own request, whether the
// daemon answers at once, late, a byte at a time, or closes in the middle
// of the window; and the non-blocking interface driven from a plain poll()
// loop. Both daemons name the request they answer in the value.
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "echo_daemon.h"
#include "net.h"
#include "select_daemon.h"

namespace tavo_test {
namespace {

constexpr int kBoundMs = 5000;
using Value = std::array<char, TAVO_VALUE_LEN>;

TAVO_conn *open_on(int port, int bound = kBoundMs, int flags = 0) {
  TAVO_conn *c = nullptr;
  const TAVO_status_t s = TAVO_conn_open(&c, port, bound, flags);
  EXPECT_EQ(s, TAVO_STATUS_SUCCESS) << TAVO_conn_error(c);
  return c;
}

// Gets (parent, 0 .. n-1) through a window of `window` on a blocking
// connection: the window kept full, each answer collected in order. The
// statuses and values of the requests; a request whose collect failed has
// status TAVO_STATUS_FAILURE and its value untouched ("-").
struct Walk {
  std::vector<TAVO_status_t> status;
  std::vector<Value> value;
  std::vector<TAVO_reason_t> reason;  // after each collect
};
Walk pipelined_gets(TAVO_conn *c, node_tag_t parent, int n, int window) {
  Walk w;
  w.status.assign(n, -1);
  w.value.assign(n, Value{'-', '\0'});
  w.reason.assign(n, -1);
  EXPECT_EQ(TAVO_conn_set_window(c, window), TAVO_STATUS_SUCCESS);
  int next = 0;
  bool refused = false;
  for (int done = 0; done < n; ++done) {
    while (!refused && next < n && TAVO_conn_pending(c) < window) {
      if (TAVO_conn_get_property_val(c, parent, next, w.value[next].data(), TAVO_VALUE_LEN) !=
          TAVO_STATUS_SUCCESS) {
        // The connection failed: what is in flight still collects.
        EXPECT_EQ(TAVO_conn_reason(c), TAVO_REASON_FAILED_EARLIER);
        refused = true;
        break;
      }
      ++next;
    }
    if (done == next) break;  // nothing more in flight
    TAVO_status_t s = -1;
    const int r = TAVO_conn_collect(c, &s);
    EXPECT_NE(r, 0);  // a blocking connection waits for the answer
    w.status[done] = s;
    w.reason[done] = TAVO_conn_reason(c);
  }
  return w;
}

// Every request up to `answered` got its own answer; every later one that
// was sent failed with `reason` and kept its value.
void expect_walk(const Walk &w, node_tag_t parent, int answered, TAVO_reason_t reason) {
  for (int i = 0; i < static_cast<int>(w.status.size()); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    if (i < answered) {
      EXPECT_EQ(w.status[i], TAVO_STATUS_SUCCESS);
      EXPECT_EQ(std::string(w.value[i].data()), EchoDaemon::value_of(parent, i));
    } else if (w.status[i] != -1) {
      EXPECT_EQ(w.status[i], TAVO_STATUS_FAILURE);
      EXPECT_EQ(w.reason[i], reason);
      EXPECT_STREQ(w.value[i].data(), "-");
    }
  }
}

TEST(ConnPipeline, AWindowOfRequestsIsAnsweredInOrderByEachKindOfDaemon) {
  const struct {
    const char *what;
    SelectDaemon::Planner plan;
  } daemons[] = {
      {"at once", [](int) { return SelectDaemon::Plan{}; }},
      {"every fifth late",
       [](int i) {
         return SelectDaemon::Plan{i % 5 == 4 ? 30 : 0, false, false};
       }},
      {"every 40th a byte at a time",
       [](int i) {
         return SelectDaemon::Plan{0, i % 40 == 7, false};
       }},
  };
  for (const auto &d : daemons) {
    SCOPED_TRACE(d.what);
    SelectDaemon daemon(d.plan);
    ASSERT_NE(daemon.port(), 0);
    TAVO_conn *c = open_on(daemon.port());
    expect_walk(pipelined_gets(c, 7, 120, 8), 7, 120, TAVO_REASON_NONE);
    TAVO_conn_close(c);
  }
  // The echo daemon double of the other tests: a deeper window.
  EchoDaemon echo;
  TAVO_conn *c = open_on(echo.port());
  expect_walk(pipelined_gets(c, 8, 1000, 64), 8, 1000, TAVO_REASON_NONE);
  // Back to one request at a time on the same connection.
  ASSERT_EQ(TAVO_conn_set_window(c, 0), TAVO_STATUS_SUCCESS);
  Value v{};
  EXPECT_EQ(TAVO_conn_get_property_val(c, 3, 4, v.data(), TAVO_VALUE_LEN), TAVO_STATUS_SUCCESS);
  EXPECT_STREQ(v.data(), "3.4");
  TAVO_conn_close(c);
}

TEST(ConnPipeline, ADaemonThatClosesMidWindowFailsEveryRequestStillInFlight) {
  // Answers the handshake and gets 0 .. 8, closes at get 9. Requests it
  // has not read make its close a reset, which may drop answers already
  // sent: so up to 9 are answered, each its own, and every other request
  // in flight fails with the close.
  SelectDaemon daemon([](int i) { return SelectDaemon::Plan{0, false, i == 10}; });
  TAVO_conn *c = open_on(daemon.port());
  const Walk w = pipelined_gets(c, 5, 40, 8);
  int answered = 0;
  while (answered < 40 && w.status[answered] == TAVO_STATUS_SUCCESS) ++answered;
  EXPECT_LE(answered, 9);
  expect_walk(w, 5, answered, TAVO_REASON_CLOSED);
  EXPECT_EQ(w.status[answered], TAVO_STATUS_FAILURE);
  EXPECT_EQ(TAVO_conn_pending(c), 0);
  TAVO_status_t s = 0;
  EXPECT_EQ(TAVO_conn_collect(c, &s), -1);
  EXPECT_EQ(s, TAVO_STATUS_FAILURE);
  EXPECT_EQ(TAVO_conn_reason(c), TAVO_REASON_BAD_ARGUMENT);  // nothing in flight
  TAVO_conn_close(c);
}

TEST(ConnPipeline, AnAnswerLaterThanTheBoundFailsItAndEveryRequestBehindIt) {
  SelectDaemon daemon([](int i) { return SelectDaemon::Plan{i == 3 ? 800 : 0, false, false}; });
  TAVO_conn *c = open_on(daemon.port(), 200);
  const Walk w = pipelined_gets(c, 9, 6, 4);
  expect_walk(w, 9, 2, TAVO_REASON_TIMEOUT);
  EXPECT_EQ(w.reason[2], TAVO_REASON_TIMEOUT);
  EXPECT_EQ(w.reason[3], TAVO_REASON_TIMEOUT);
  EXPECT_STREQ(TAVO_conn_error(c), "no answer within 0.2 s");
  TAVO_conn_close(c);
}

TEST(ConnPipeline, AFullWindowRefusesTheNextRequestAndStaysUsable) {
  EchoDaemon echo;
  TAVO_conn *c = open_on(echo.port());
  EXPECT_EQ(TAVO_conn_set_window(c, TAVO_MAX_WINDOW + 1), TAVO_STATUS_FAILURE);
  EXPECT_EQ(TAVO_conn_reason(c), TAVO_REASON_BAD_ARGUMENT);
  ASSERT_EQ(TAVO_conn_set_window(c, 2), TAVO_STATUS_SUCCESS);
  Value a{}, b{}, x{'-', '\0'};
  EXPECT_EQ(TAVO_conn_get_property_val(c, 1, 1, a.data(), TAVO_VALUE_LEN), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(TAVO_conn_get_property_val(c, 1, 2, b.data(), TAVO_VALUE_LEN), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(TAVO_conn_get_property_val(c, 1, 3, x.data(), TAVO_VALUE_LEN), TAVO_STATUS_FAILURE);
  EXPECT_EQ(TAVO_conn_reason(c), TAVO_REASON_WINDOW_FULL);
  EXPECT_STREQ(TAVO_conn_error(c), "the window is full: 2 requests in flight");
  EXPECT_EQ(TAVO_conn_set_window(c, 4), TAVO_STATUS_FAILURE);  // not while in flight
  EXPECT_EQ(TAVO_conn_pending(c), 2);
  TAVO_status_t s = -1;
  EXPECT_EQ(TAVO_conn_collect(c, &s), 1);
  EXPECT_EQ(s, TAVO_STATUS_SUCCESS);
  EXPECT_STREQ(a.data(), "1.1");
  EXPECT_STREQ(b.data(), "");  // copied when collected, not before
  EXPECT_EQ(TAVO_conn_collect(c, &s), 1);
  EXPECT_STREQ(b.data(), "1.2");
  EXPECT_STREQ(x.data(), "-");
  EXPECT_EQ(TAVO_conn_get_property_val(c, 1, 3, x.data(), TAVO_VALUE_LEN), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(TAVO_conn_collect(c, nullptr), 1);
  EXPECT_STREQ(x.data(), "1.3");
  TAVO_conn_close(c);
}

// The event-loop recipe of the header, in a plain poll() loop: wait for
// what the connection wants, process, collect what has arrived, submit
// more. n gets of (parent, i); the values, in order.
std::vector<std::string> poll_loop(TAVO_conn *c, node_tag_t parent, int n, int window) {
  std::vector<Value> values(n, Value{'-', '\0'});
  std::vector<std::string> got;
  const int fd = TAVO_conn_socket(c);
  EXPECT_GE(fd, 0);
  if (TAVO_conn_set_window(c, window) != TAVO_STATUS_SUCCESS) return got;
  int next = 0;
  while (static_cast<int>(got.size()) < n) {
    while (next < n && TAVO_conn_pending(c) < window) {
      // Never waits: it queues.
      if (TAVO_conn_get_property_val(c, parent, next, values[next].data(), TAVO_VALUE_LEN) !=
          TAVO_STATUS_SUCCESS)
        return got;
      ++next;
    }
    pollfd p{TAVO_conn_socket(c), 0, 0};
    const int want = TAVO_conn_events(c);
    if ((want & TAVO_WANT_READ) != 0) p.events |= POLLIN;
    if ((want & TAVO_WANT_WRITE) != 0) p.events |= POLLOUT;
    EXPECT_EQ(p.fd, fd);  // the same descriptor all along
    if (::poll(&p, 1, TAVO_conn_wait_ms(c)) < 0) return got;
    if (TAVO_conn_process(c) != TAVO_STATUS_SUCCESS) return got;
    TAVO_status_t s;
    int r;
    while (TAVO_conn_pending(c) > 0 && (r = TAVO_conn_collect(c, &s)) != 0) {
      if (r < 0) return got;
      got.emplace_back(values[got.size()].data());
    }
  }
  return got;
}

TEST(ConnNonBlocking, ConnectSubmitAndCollectInAPollLoop) {
  EchoDaemon echo;
  TAVO_conn *c = open_on(echo.port(), kBoundMs, TAVO_CONN_NONBLOCK);
  ASSERT_NE(c, nullptr);
  // The open has not waited for the connect or the handshake.
  EXPECT_NE(TAVO_conn_events(c), 0);
  EXPECT_EQ(TAVO_conn_set_window(c, 0), TAVO_STATUS_FAILURE);  // a non-blocking one never waits
  const std::vector<std::string> got = poll_loop(c, 4, 500, 16);
  ASSERT_EQ(got.size(), 500u) << TAVO_conn_error(c);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(got[i], EchoDaemon::value_of(4, i));
  EXPECT_EQ(TAVO_conn_events(c), 0);  // nothing in flight
  EXPECT_EQ(TAVO_conn_wait_ms(c), -1);
  TAVO_conn_close(c);
}

TEST(ConnNonBlocking, ABoundedRequestShowsItsTimeInTheWait) {
  EchoDaemon echo;
  TAVO_conn *c = open_on(echo.port(), 300, TAVO_CONN_NONBLOCK);
  Value v{};
  ASSERT_EQ(TAVO_conn_get_property_val(c, EchoDaemon::kSilentParent, 1, v.data(), TAVO_VALUE_LEN),
            TAVO_STATUS_SUCCESS);
  EXPECT_GT(TAVO_conn_wait_ms(c), 0);
  EXPECT_LE(TAVO_conn_wait_ms(c), 300);
  TAVO_status_t s = 0;
  int r = 0;
  while ((r = TAVO_conn_collect(c, &s)) == 0) {
    pollfd p{TAVO_conn_socket(c), POLLIN, 0};
    ::poll(&p, 1, TAVO_conn_wait_ms(c));
    TAVO_conn_process(c);
  }
  EXPECT_EQ(r, -1);
  EXPECT_EQ(s, TAVO_STATUS_FAILURE);
  EXPECT_EQ(TAVO_conn_reason(c), TAVO_REASON_TIMEOUT);
  EXPECT_EQ(TAVO_conn_socket(c), -1);
  TAVO_conn_close(c);
}

using ConnNonBlockingOpen = ClientTest;

TEST_F(ConnNonBlockingOpen, ARefusedHandshakeOrNoDaemonShowsInProcess) {
  FakeDaemon &d = daemon();
  d.push(Answer::handshake(TAVO_STATUS_VERSION_MISMATCH));
  TAVO_conn *c = open_on(port(), kBoundMs, TAVO_CONN_NONBLOCK);
  Value v{'-', '\0'};
  // A request may be queued before the handshake is answered.
  ASSERT_EQ(TAVO_conn_get_property_val(c, 1, 2, v.data(), TAVO_VALUE_LEN), TAVO_STATUS_SUCCESS);
  TAVO_status_t status = TAVO_STATUS_SUCCESS;
  while ((status = TAVO_conn_process(c)) == TAVO_STATUS_SUCCESS) {
    pollfd p{TAVO_conn_socket(c), POLLIN | POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  EXPECT_EQ(TAVO_conn_reason(c), TAVO_REASON_REFUSED);
  TAVO_status_t s = 0;
  EXPECT_EQ(TAVO_conn_collect(c, &s), -1);
  EXPECT_EQ(TAVO_conn_reason(c), TAVO_REASON_REFUSED);
  EXPECT_STREQ(v.data(), "-");
  TAVO_conn_close(c);

  // Nothing on the port: the open says so at once, or process does.
  const int fd = listen_loopback(0);
  const int nobody = local_port(fd);
  ::close(fd);
  const TAVO_status_t opened = TAVO_conn_open(&c, nobody, kBoundMs, TAVO_CONN_NONBLOCK);
  if (opened == TAVO_STATUS_SUCCESS) {
    while (TAVO_conn_process(c) == TAVO_STATUS_SUCCESS) {
      pollfd p{TAVO_conn_socket(c), POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
  } else {
    EXPECT_EQ(opened, TAVO_STATUS_INVALID_LO_ADDRESS);
  }
  EXPECT_EQ(TAVO_conn_reason(c), TAVO_REASON_NO_DAEMON);
  EXPECT_EQ(TAVO_conn_error(c), "no daemon answers on 127.0.0.1 port " + std::to_string(nobody));
  TAVO_conn_close(c);
}

}  // namespace
}  // namespace tavo_test
