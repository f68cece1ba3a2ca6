// SPDX-License-Identifier: MIT
// Connections from several threads and across fork(): distinct connections
// run at once with no lock of the library's, a second thread on a busy
// connection is refused without disturbing the first, and a child never
// reads an answer meant for its parent (or the parent one meant for the
// child). The echo daemon answers every get with the (parent, tag) it was
// asked for, so an answer given to the wrong request shows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "echo_daemon.h"
#include "tavo_api.h"

namespace tavo_test {
namespace {

using namespace std::chrono_literals;

constexpr int kBoundMs = 5000;

TAVO_conn *open_on(const EchoDaemon &d, int bound = kBoundMs) {
  TAVO_conn *c = nullptr;
  if (TAVO_conn_open(&c, d.port(), bound, 0) != TAVO_STATUS_SUCCESS) {
    ADD_FAILURE() << TAVO_conn_error(c);
    TAVO_conn_close(c);
    return nullptr;
  }
  return c;
}

// n gets of (parent, i) on c: how many came back with another's value or
// failed.
int wrong_answers(TAVO_conn *c, node_tag_t parent, int n) {
  int wrong = 0;
  for (int i = 0; i < n; ++i) {
    char val[TAVO_VALUE_LEN] = "";
    if (TAVO_conn_get_property_val(c, parent, i, val, sizeof val) != TAVO_STATUS_SUCCESS ||
        EchoDaemon::value_of(parent, i) != val)
      ++wrong;
  }
  return wrong;
}

TEST(ConnThreads, EightThreadsOnEightConnectionsEachGetTheirOwnAnswers) {
  EchoDaemon d;
  ASSERT_TRUE(d.listening());
  constexpr int kThreads = 8;
  std::vector<TAVO_conn *> conns;
  for (int t = 0; t < kThreads; ++t) conns.push_back(open_on(d));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { wrong += wrong_answers(conns[t], 100 + t, 300); });
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (TAVO_conn *c : conns) TAVO_conn_close(c);
}

TEST(ConnThreads, ASecondThreadOnABusyConnectionIsRefusedAndTheFirstGoesOn) {
  EchoDaemon d;
  ASSERT_TRUE(d.listening());
  TAVO_conn *c = open_on(d, 400);
  ASSERT_NE(c, nullptr);
  const int before = d.received();
  TAVO_status_t first = TAVO_STATUS_SUCCESS;
  TAVO_reason_t first_reason = TAVO_REASON_NONE;
  std::thread waiting([&] {
    char val[TAVO_VALUE_LEN];
    // Never answered: the call runs until its bound.
    first = TAVO_conn_get_property_val(c, EchoDaemon::kSilentParent, 1, val, sizeof val);
    first_reason = TAVO_conn_reason(c);
  });
  while (d.received() == before) std::this_thread::sleep_for(1ms);
  char val[TAVO_VALUE_LEN];
  EXPECT_EQ(TAVO_conn_get_property_val(c, 1, 2, val, sizeof val), TAVO_STATUS_FAILURE);
  EXPECT_EQ(TAVO_conn_reason(c), TAVO_REASON_BUSY);
  EXPECT_STREQ(TAVO_conn_error(c), "another thread's call is running on this connection");
  waiting.join();
  EXPECT_EQ(d.received(), before + 1);  // nothing of the refused call was sent
  EXPECT_EQ(first, TAVO_STATUS_FAILURE);
  EXPECT_EQ(first_reason, TAVO_REASON_TIMEOUT);
  // This thread's view stays the refusal until it calls again.
  EXPECT_EQ(TAVO_conn_reason(c), TAVO_REASON_BUSY);
  EXPECT_EQ(TAVO_conn_refresh_group(c, 1), TAVO_STATUS_FAILURE);
  EXPECT_EQ(TAVO_conn_reason(c), TAVO_REASON_FAILED_EARLIER);
  TAVO_conn_close(c);
}

// In a child: the inherited connections fail with the fork's reason and
// send nothing; a connection of its own works. The exit code says what went
// wrong (0: nothing).
int child_side(const EchoDaemon &d, TAVO_conn *inherited) {
  const int before = d.received();
  char val[TAVO_VALUE_LEN];
  if (TAVO_conn_get_property_val(inherited, 1, 1, val, sizeof val) != TAVO_STATUS_FAILURE) return 2;
  if (TAVO_conn_reason(inherited) != TAVO_REASON_FORKED) return 3;
  if (TAVO_get_property_val(1, 1, val, sizeof val) != TAVO_STATUS_FAILURE) return 4;
  if (TAVO_conn_reason(nullptr) != TAVO_REASON_FORKED) return 5;
  if (d.received() != before) return 6;
  TAVO_conn_close(inherited);  // the parent's connection goes on
  if (TAVO_exit() != TAVO_STATUS_SUCCESS) return 7;
  TAVO_conn *own = open_on(d);
  if (own == nullptr) return 8;
  if (wrong_answers(own, 2000, 300) != 0) return 9;
  TAVO_conn_close(own);
  return 0;
}

TEST(ConnFork, ParentAndChildEachGetTheirOwnAnswersNeverTheOther) {
  EchoDaemon d;
  ASSERT_TRUE(d.listening());
  TAVO_conn *c = open_on(d);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(::setenv("TAVO_TCP_PORT", std::to_string(d.port()).c_str(), 1), 0);
  ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(child_side(d, c));
  // Meanwhile the parent's connections keep working, on their own answers.
  EXPECT_EQ(wrong_answers(c, 1000, 300), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(wrong_answers(c, 1001, 10), 0);
  char val[TAVO_VALUE_LEN];
  EXPECT_EQ(TAVO_get_property_val(3, 4, val, sizeof val), TAVO_STATUS_SUCCESS);
  EXPECT_STREQ(val, "3.4");
  TAVO_exit();
  TAVO_conn_close(c);
}

}  // namespace
}  // namespace tavo_test
