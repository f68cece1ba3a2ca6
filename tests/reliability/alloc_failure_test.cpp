// SPDX-License-Identifier: MIT
// Every allocation of TAVO_init and TAVO_init_hierarchy made to fail in
// turn, until a run reaches none: the call must fail cleanly (no buffer, no
// descriptor, no connection left behind) and the library must work again
// afterwards.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "alloc_count.h"
#include "private_ns.h"
#include "rel_checks.h"
#include "rel_support.h"
#include "scoped_env.h"

namespace {

using tavo_rel::open_descriptors;

constexpr unsigned kGiveUp = 64;  // far more allocations than the calls make

class AllocFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = std::make_unique<tavo_rel::Peer>(0, tavo_rel::answer_everything);
    ASSERT_TRUE(peer_->listening());
    port_env_.emplace("TAVO_TCP_PORT", std::to_string(peer_->port()));
    base_fds_ = open_descriptors();
  }

  // The library works as new: a full session on a fresh connection.
  void expect_usable(const std::string &after) {
    SCOPED_TRACE("after " + after);
    tavo_rel::expect_library_usable(base_fds_);
    EXPECT_EQ(tavo_test::heap::tracked(), 0) << "blocks of the failed call still allocated";
  }

  std::unique_ptr<tavo_rel::Peer> peer_;
  std::optional<tavo_test::ScopedEnv> port_env_;  // the peer's port, named to the library
  int base_fds_ = 0;
};

TEST_F(AllocFailure, EveryAllocationOfInitFailsCleanly) {
  unsigned points = 0;
  for (unsigned n = 1; n < kGiveUp; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    tavo_test::heap::start_failing(n);
    TAVO_status_t status = TAVO_init();
    tavo_test::heap::Tally c = tavo_test::heap::stop();
    if (!c.failed) {  // fewer allocations than n: every point has been tried
      EXPECT_EQ(status, TAVO_STATUS_SUCCESS);
      EXPECT_EQ(TAVO_exit(), TAVO_STATUS_SUCCESS);
      break;
    }
    ++points;
    EXPECT_EQ(status, TAVO_STATUS_FAILURE);
    EXPECT_EQ(tavo_client_initialized, 0);
    EXPECT_EQ(buf_in, nullptr);
    EXPECT_EQ(buf_out, nullptr);
    EXPECT_EQ(tavo_test::heap::tracked(), 0);
    EXPECT_EQ(open_descriptors(), base_fds_) << "a connection was left open";
    EXPECT_EQ(TAVO_get_last_status(nullptr, nullptr), TAVO_STATUS_NOT_INITIALIZED);
    expect_usable("a failed TAVO_init");
  }
  EXPECT_GE(points, 2u) << "both frame buffers are allocated";
  RecordProperty("allocation_failure_points", static_cast<int>(points));
}

// Not initialised, and initialised: TAVO_init_hierarchy replaces the
// buffers either way, and must neither use a missing one nor lose the
// session it was called in.
TEST_F(AllocFailure, EveryAllocationOfInitHierarchyFailsCleanly) {
  for (bool initialised : {false, true}) {
    SCOPED_TRACE(initialised ? "while initialised" : "not initialised");
    unsigned points = 0;
    for (unsigned n = 1; n < kGiveUp; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
      if (initialised) {
        ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
      }
      int fds = open_descriptors();
      char name[] = "storage";
      tavo_test::heap::start_failing(n);
      TAVO_status_t status = TAVO_init_hierarchy(name);
      tavo_test::heap::Tally c = tavo_test::heap::stop();
      if (!c.failed) {
        EXPECT_EQ(status, TAVO_STATUS_SUCCESS);
        if (!initialised) {
          ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
        }
        EXPECT_EQ(TAVO_exit(), TAVO_STATUS_SUCCESS);
        EXPECT_EQ(tavo_rel::settled_descriptors(base_fds_), base_fds_);
        EXPECT_EQ(tavo_test::heap::tracked(), 0);
        break;
      }
      ++points;
      EXPECT_EQ(status, TAVO_STATUS_FAILURE);
      EXPECT_EQ(tavo_client_initialized, initialised ? 1 : 0);
      EXPECT_EQ(open_descriptors(), fds) << "a connection was opened for nothing";
      if (initialised) {
        // The session goes on, on the buffers and connection it had.
        TAVO_status_t code = -1;
        char text[TAVO_STATUS_STRING_LEN] = {};
        EXPECT_EQ(TAVO_get_last_status(&code, text), TAVO_STATUS_SUCCESS);
        EXPECT_EQ(std::string(text), tavo_rel::kLastStatusText);
        EXPECT_EQ(TAVO_exit(), TAVO_STATUS_SUCCESS);
      }
      expect_usable("a failed TAVO_init_hierarchy");
    }
    EXPECT_GE(points, 2u);
  }
}

}  // namespace
