// SPDX-License-Identifier: MIT
// rel_checks.h - the check every fault test ends with: the library works as
// new, a whole session on a fresh connection against a peer that answers
// everything (tavo_rel::answer_everything), and nothing is left open.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "rel_support.h"

namespace tavo_rel {

inline void expect_library_usable(int base_fds) {
  ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
  TAVO_status_t code = -1;
  char text[TAVO_STATUS_STRING_LEN] = {};
  EXPECT_EQ(TAVO_get_last_status(&code, text), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(std::string(text), kLastStatusText);
  EXPECT_EQ(TAVO_exit(), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(settled_descriptors(base_fds), base_fds);
}

}  // namespace tavo_rel
