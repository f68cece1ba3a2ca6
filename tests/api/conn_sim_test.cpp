// SPDX-License-Identifier: MIT
// Requests in flight against tavosim: a pipelined read of every property of
// the built-in tree gives, in order, what one request at a time gives, on
// a blocking connection and on a non-blocking one driven from poll().
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "server.h"
#include "tavo_api.h"

namespace {

// One poll() for what the connection waits for, bounded by its next deadline.
int wait_for_events(TAVO_conn *c) {
  const int want = TAVO_conn_events(c);
  pollfd p{TAVO_conn_socket(c),
           static_cast<short>(((want & TAVO_WANT_READ) ? POLLIN : 0) |
                              ((want & TAVO_WANT_WRITE) ? POLLOUT : 0)),
           0};
  return ::poll(&p, 1, TAVO_conn_wait_ms(c));
}

constexpr int kBoundMs = 5000;

struct Property {
  node_tag_t parent, tag;
};

// Every property under group (instances 0 of the built-in tree), one
// request at a time.
void properties_under(TAVO_conn *c, node_tag_t group, std::vector<Property> &out) {
  static node_tag_t children[TAVO_MAX_CHILD_TAGS];
  unsigned n = 0;
  ASSERT_EQ(TAVO_conn_get_child_tags(c, group, children, &n, TAVO_NODE_ANY), TAVO_STATUS_SUCCESS);
  const std::vector<node_tag_t> mine(children, children + n);
  for (node_tag_t t : mine) {
    TAVO_node_info info{};
    ASSERT_EQ(TAVO_conn_get_node_description(c, t, &info), TAVO_STATUS_SUCCESS);
    if (info.node_type == TAVO_NODE_PROPERTY) out.push_back({group, t});
    if (info.node_type == TAVO_NODE_GROUP) properties_under(c, t, out);
  }
}

class ConnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    tavosim::Options o;
    o.port = 0;
    try {
      server_ = tavosim::start(o);
    } catch (const tavosim::StartError &e) {
      FAIL() << "tavosim: " << e.what();
    }
    ASSERT_EQ(TAVO_conn_open(&c_, server_.port(), kBoundMs, 0), TAVO_STATUS_SUCCESS);
    properties_under(c_, TAVO_ROOT_TAG, props_);
    ASSERT_GT(props_.size(), 10u);
    for (const Property &p : props_) {
      char v[TAVO_VALUE_LEN];
      ASSERT_EQ(TAVO_conn_get_property_val(c_, p.parent, p.tag, v, sizeof v), TAVO_STATUS_SUCCESS);
      want_.emplace_back(v);
    }
  }
  void TearDown() override {
    TAVO_conn_close(c_);
    server_.stop();
  }
  tavosim::EmbeddedServer server_;
  TAVO_conn *c_ = nullptr;
  std::vector<Property> props_;
  std::vector<std::string> want_;
};

TEST_F(ConnSim, APipelinedReadGivesWhatOneAtATimeGives) {
  constexpr int kRounds = 20;  // the same properties again and again: a long stream
  const std::size_t n = props_.size() * kRounds;
  std::vector<std::array<char, TAVO_VALUE_LEN>> got(n);
  ASSERT_EQ(TAVO_conn_set_window(c_, 32), TAVO_STATUS_SUCCESS);
  std::size_t next = 0, done = 0;
  while (done < n) {
    while (next < n && TAVO_conn_pending(c_) < 32) {
      const Property &p = props_[next % props_.size()];
      ASSERT_EQ(TAVO_conn_get_property_val(c_, p.parent, p.tag, got[next].data(), TAVO_VALUE_LEN),
                TAVO_STATUS_SUCCESS);
      ++next;
    }
    TAVO_status_t s = -1;
    ASSERT_EQ(TAVO_conn_collect(c_, &s), 1) << TAVO_conn_error(c_);
    EXPECT_EQ(s, TAVO_STATUS_SUCCESS);
    EXPECT_EQ(got[done].data(), want_[done % props_.size()]) << "request " << done;
    ++done;
  }
}

TEST_F(ConnSim, ANonBlockingConnectionInAPollLoopGivesTheSame) {
  TAVO_conn *nb = nullptr;
  ASSERT_EQ(TAVO_conn_open(&nb, server_.port(), kBoundMs, TAVO_CONN_NONBLOCK), TAVO_STATUS_SUCCESS);
  ASSERT_EQ(TAVO_conn_set_window(nb, 8), TAVO_STATUS_SUCCESS);
  std::vector<std::array<char, TAVO_VALUE_LEN>> got(props_.size());
  std::size_t next = 0, done = 0;
  while (done < props_.size()) {
    while (next < props_.size() && TAVO_conn_pending(nb) < 8) {
      const Property &p = props_[next];
      ASSERT_EQ(TAVO_conn_get_property_val(nb, p.parent, p.tag, got[next].data(), TAVO_VALUE_LEN),
                TAVO_STATUS_SUCCESS);
      ++next;
    }
    ASSERT_GE(wait_for_events(nb), 0);
    ASSERT_EQ(TAVO_conn_process(nb), TAVO_STATUS_SUCCESS) << TAVO_conn_error(nb);
    int r;
    while (TAVO_conn_pending(nb) > 0 && (r = TAVO_conn_collect(nb, nullptr)) != 0) {
      ASSERT_EQ(r, 1) << TAVO_conn_error(nb);
      EXPECT_EQ(got[done].data(), want_[done]);
      ++done;
    }
  }
  TAVO_conn_close(nb);
}

// The handshake's answer and the first request's often come in with one
// receive (tavosim answers both in one send): the handshake's is the
// connection's, never handed out as the request's. Opened afresh a number
// of times, for the two answers to meet in one receive.
TEST_F(ConnSim, TheHandshakesAnswerIsNeverTheFirstRequests) {
  const Property &first = props_.front();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TAVO_conn *nb = nullptr;
    ASSERT_EQ(TAVO_conn_open(&nb, server_.port(), kBoundMs, TAVO_CONN_NONBLOCK),
              TAVO_STATUS_SUCCESS);
    ASSERT_EQ(TAVO_conn_set_window(nb, 16), TAVO_STATUS_SUCCESS);
    std::array<char, TAVO_VALUE_LEN> v{'-', '\0'};
    ASSERT_EQ(TAVO_conn_get_property_val(nb, first.parent, first.tag, v.data(), TAVO_VALUE_LEN),
              TAVO_STATUS_SUCCESS);
    int r;
    while ((r = TAVO_conn_collect(nb, nullptr)) == 0) {
      ASSERT_GE(wait_for_events(nb), 0);
      TAVO_conn_process(nb);
    }
    EXPECT_EQ(r, 1) << TAVO_conn_error(nb);
    EXPECT_EQ(v.data(), want_.front());
    EXPECT_EQ(TAVO_conn_pending(nb), 0);
    TAVO_conn_close(nb);
  }
}

}  // namespace
