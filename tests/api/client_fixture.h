// The fixture of the client tests: private namespaces, a fake daemon on the
// fixed port 4001, and helpers to read request frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "be32.h"  // be32_at: the big-endian unit at an offset of a frame
#include "fake_daemon.h"
#include "private_ns.h"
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

// Each test starts with the namespaces checked; daemon() starts the fake
// daemon on 4001, init() also initialises the library on it.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { TAVO_REQUIRE_PRIVATE_NAMESPACE(); }
  // Leaves the process as it was loaded, for the next test in the binary.
  void TearDown() override {
    if (!private_namespace_error().empty()) return;
    remove_tavo_conf();
    if (tavo_client_initialized == 0 && buf_in != nullptr) {
      // Only a TAVO_init releases what TAVO_init_hierarchy left behind.
      if (daemon_ == nullptr) daemon();
      daemon_->clear_script();
      TAVO_init();
    }
    TAVO_exit();
    daemon_.reset();
  }

  FakeDaemon &daemon(int port = kDaemonPort) {
    daemon_.reset();  // the port is free again before the next one binds it
    daemon_ = std::make_unique<FakeDaemon>(port);
    if (!daemon_->error().empty()) ADD_FAILURE() << "fake daemon: " << daemon_->error();
    return *daemon_;
  }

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
};

}  // namespace tavo_test
