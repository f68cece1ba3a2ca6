// SPDX-License-Identifier: MIT
// The main of every test binary: private namespaces first (before any
// thread exists), then GoogleTest. With TAVO_TEST_NO_NAMESPACE set the
// namespaces are not made (tests that need them skip).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "private_ns.h"

int main(int argc, char **argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--gtest_list_tests") listing = true;
  if (!listing && std::getenv("TAVO_TEST_NO_NAMESPACE") == nullptr)
    tavo_test::enter_private_namespaces();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
