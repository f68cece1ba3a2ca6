// SPDX-License-Identifier: MIT
// Private network and mount namespaces for tests that need the fixed
// configuration path "/etc/tavo.conf" or the fixed port 4001.
//
// The test main enters them once, before any thread starts: a fresh network
// namespace (only lo, brought up) and a mount namespace in which /etc and
// /tmp are overlays of the host's: its files stay readable (a build tree may
// live under /tmp), every write stays private to the test process. Nothing
// reaches the host's /etc or its port 4001. Without root they are made
// inside a user namespace of the test's own, where the kernel allows one;
// where it does not, tests that need them skip with the kernel's reason.
#pragma once

#include <string>
#include <string_view>

namespace tavo_test {

// Enters the namespaces; returns false and keeps the reason on failure.
bool enter_private_namespaces();

// Empty when the namespaces are in place, else why they are not.
const std::string &private_namespace_error();

// Writes the private "/etc/tavo.conf" (only inside the namespaces).
void write_tavo_conf(std::string_view contents);
void remove_tavo_conf();

}  // namespace tavo_test

// For GoogleTest tests (the including file brings gtest.h).
#define TAVO_REQUIRE_PRIVATE_NAMESPACE()                             \
  do {                                                               \
    if (!::tavo_test::private_namespace_error().empty())             \
      GTEST_SKIP() << "needs private network and mount namespaces: " \
                   << ::tavo_test::private_namespace_error();        \
  } while (0)
