// SPDX-License-Identifier: MIT
// The fixture of the client tests: a fake daemon on a free port that the
// library is pointed at, and helpers to read request frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "be32.h"  // be32_at: the big-endian unit at an offset of a frame
#include "fake_daemon.h"
#include "private_ns.h"
#include "scoped_env.h"
#include "tavo_api.h"

namespace tavo_test {

inline constexpr int kDaemonPort = 4001;
inline constexpr char kNotSent[] = "Could not send request\n";

// Compares a received request frame with the expected one, naming the
// first offset at which they differ.
inline ::testing::AssertionResult same_frame(const RequestBytes &got, const Frame &want) {
  if (want.data().size() != got.size())
    return ::testing::AssertionFailure() << "expected frame has " << want.data().size() << " bytes";
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != want.data()[i])
      return ::testing::AssertionFailure() << "frames differ at offset " << i << ": got "
                                           << int{got[i]} << ", want " << int{want.data()[i]};
  return ::testing::AssertionSuccess();
}

// daemon() starts the fake daemon on a free port and points the library at
// it with TAVO_TCP_PORT, so that no test needs root; init() also
// initialises the library on it. A test about the port file or port 4001
// itself asks for the namespaces (TAVO_REQUIRE_PRIVATE_NAMESPACE) and for
// daemon(kDaemonPort), which leaves the variable unset. Every call is
// bounded (TAVO_TIMEOUT_MS), so that a hang fails a test in seconds.
class ClientTest : public ::testing::Test {
 protected:
  // Leaves the process as it was loaded, for the next test in the binary.
  void TearDown() override {
    if (private_namespace_error().empty()) remove_tavo_conf();
    if (tavo_client_initialized == 0 && buf_in != nullptr) {
      // Only a TAVO_init releases what TAVO_init_hierarchy left behind.
      if (daemon_ == nullptr) daemon();
      daemon_->clear_script();
      TAVO_init();
    }
    TAVO_exit();
    daemon_.reset();
  }

  FakeDaemon &daemon(int port = 0) {
    daemon_.reset();  // the port is free again before the next one binds it
    daemon_ = std::make_unique<FakeDaemon>(port);
    if (!daemon_->error().empty()) ADD_FAILURE() << "fake daemon: " << daemon_->error();
    port_env_.reset();
    port_env_ = std::make_unique<ScopedEnv>(
        "TAVO_TCP_PORT",
        port == 0 ? std::optional<std::string>(std::to_string(daemon_->port())) : std::nullopt);
    return *daemon_;
  }

  // The port of the fake daemon.
  int port() const { return daemon_->port(); }

  // The library initialised on a fresh daemon that accepts the handshake.
  FakeDaemon &init() {
    FakeDaemon &d = daemon();
    d.push(Answer::handshake(TAVO_STATUS_SUCCESS));
    EXPECT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
    return d;
  }

  // The frame of the last request the daemon received.
  RequestBytes last_request() const {
    const std::size_t n = daemon_->request_count();
    return n == 0 ? RequestBytes{} : daemon_->request(n - 1).raw;
  }

  std::unique_ptr<FakeDaemon> daemon_;
  std::unique_ptr<ScopedEnv> port_env_;
  ScopedEnv bound_{"TAVO_TIMEOUT_MS", std::string("5000")};
};

}  // namespace tavo_test
