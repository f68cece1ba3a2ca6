// SPDX-License-Identifier: MIT
// Several tavo::Session objects at once, in one thread and in many, each
// with its own connection, against a daemon double whose answers name the
// request they answer: no session ever gets another's answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <tavo/tavo.hpp>
#include <thread>
#include <vector>

#include "echo_daemon.h"

namespace {

using tavo_test::EchoDaemon;

TEST(Sessions, SeveralAtOnceEachWithItsOwnConnection) {
  EchoDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  std::vector<tavo::Session> sessions;
  for (int i = 0; i < 4; ++i) sessions.emplace_back(daemon.port(), std::chrono::seconds(5));
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(sessions[i].get(i, round), EchoDaemon::value_of(i, round));
  EXPECT_EQ(sessions[2].port(), daemon.port());
  EXPECT_EQ(sessions[2].timeout(), std::chrono::seconds(5));
  sessions[1].close();  // the others go on
  EXPECT_EQ(sessions[3].get(3, 9), "3.9");
}

// Eight threads, a session each, pipelined and one-at-a-time gets mixed.
TEST(Sessions, EightThreadsOnEightSessions) {
  EchoDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      try {
        tavo::Session s(daemon.port(), std::chrono::seconds(10));
        std::vector<tavo::NodeRef> refs;
        for (int i = 0; i < 200; ++i) refs.push_back({t, i});
        for (int round = 0; round < 5; ++round) {
          std::vector<std::string> got = s.get_all(refs, 1 + round * 16);
          for (int i = 0; i < 200; ++i)
            if (got[i] != EchoDaemon::value_of(t, i)) ++wrong;
          if (s.get(t, 1000 + round) != EchoDaemon::value_of(t, 1000 + round)) ++wrong;
        }
      } catch (const tavo::Error &e) {
        ADD_FAILURE() << e.what();
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A bound that runs out names the bound; nothing is left in flight to
// write to get_all's buffers after it threw.
TEST(Sessions, AGetThatRunsOutOfTimeSaysTheBound) {
  EchoDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  tavo::Session s(daemon.port(), std::chrono::milliseconds(200));
  try {
    (void)s.get_all(std::vector<tavo::NodeRef>{{1, 1}, {EchoDaemon::kSilentParent, 2}, {1, 3}});
    ADD_FAILURE() << "no error";
  } catch (const tavo::Error &e) {
    EXPECT_TRUE(e.connection_lost());
    EXPECT_EQ(e.reason(), TAVO_REASON_TIMEOUT);
    EXPECT_EQ(e.reason_text(), "no answer within 0.2 s");
    EXPECT_TRUE(std::string(e.what()).ends_with(": no answer within 0.2 s")) << e.what();
  }
  EXPECT_EQ(TAVO_conn_pending(s.connection()), 0);
  // The connection is gone: later calls say so at once.
  try {
    (void)s.get(1, 1);
    ADD_FAILURE() << "no error";
  } catch (const tavo::Error &e) {
    EXPECT_EQ(e.reason(), TAVO_REASON_FAILED_EARLIER);
    EXPECT_TRUE(e.connection_lost());
  }
}

}  // namespace
