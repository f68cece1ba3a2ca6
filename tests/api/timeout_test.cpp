// SPDX-License-Identifier: MIT
// Bounded waits: a daemon that stops answering, at the handshake or at a
// call, or that trickles its answer a byte at a time, costs a call the
// bound set with TAVO_set_timeout or TAVO_TIMEOUT_MS, and no more; the
// call fails as any exchange does and leaves no connection behind.
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "client_fixture.h"
#include "frames.h"
#include "net.h"
#include "peer.h"
#include "scoped_env.h"
#include "tavo_settings.h"

namespace tavo_test {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr int kBoundMs = 300;
// Far above the bound, far below the test's own time-out: a call still
// waiting then is a call the bound did not stop.
constexpr auto kHang = 10s;

// Reads the handshake and answers it.
bool shake_hands(int fd) {
  Bytes request;
  if (!read_request(fd, request)) return false;
  const Bytes answer = response_frame(TAVO_API_INIT);
  return send_all(fd, answer.data(), answer.size());
}

// Reads one request and says nothing until the client goes away.
void fall_silent(int fd) {
  Bytes request;
  if (read_request(fd, request)) (void)closed_by_peer(fd, 20000);
}

// One byte of the answer every 20 ms: each receive gets something well
// within the bound, the whole answer would take five minutes.
void trickle(int fd) {
  Bytes request;
  if (!read_request(fd, request)) return;
  const Bytes answer = response_frame(TAVO_API_REFRESH_GROUP);
  for (unsigned char byte : answer) {
    if (!send_all(fd, &byte, 1)) return;
    std::this_thread::sleep_for(20ms);
  }
}

struct Stage {
  const char *what;
  Peer::Serve serve;
  bool at_handshake;
};

const Stage kStages[] = {
    {"silent at the handshake", fall_silent, true},
    {"silent at a call",
     [](int fd) {
       if (shake_hands(fd)) fall_silent(fd);
     },
     false},
    {"trickling its answer to a call",
     [](int fd) {
       if (shake_hands(fd)) trickle(fd);
     },
     false},
};

// Waits until the peer has finished with its connection (it lives in this
// process, so its descriptor counts among ours until then).
bool peer_done(const Peer &peer) {
  for (auto until = std::chrono::steady_clock::now() + kHang; peer.served() == 0;) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs the stage's call with the bound in place: TAVO_init for the
// handshake, TAVO_refresh_group after a good TAVO_init for a call.
void expect_bounded(const Stage &stage) {
  SCOPED_TRACE(stage.what);
  // Before the peer: should the call hang, the peer goes first on the way
  // out, and the call then returns for the future to be destroyed.
  std::future<TAVO_status_t> call;
  Peer peer(0, stage.serve);
  ASSERT_TRUE(peer.listening());
  ScopedEnv port(std::string("TAVO_TCP_PORT"), std::to_string(peer.port()));
  const int before = open_descriptors();
  if (!stage.at_handshake) {
    ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
  }

  CaptureStdout();
  call = std::async(std::launch::async,
                    [&] { return stage.at_handshake ? TAVO_init() : TAVO_refresh_group(1); });
  const bool returned = call.wait_for(kHang) == std::future_status::ready;
  const std::string out = GetCapturedStdout();
  ASSERT_TRUE(returned) << "the call is still waiting " << kHang.count() << " s later";
  EXPECT_EQ(call.get(), TAVO_STATUS_FAILURE);
  EXPECT_EQ(out, kNotSent);
  EXPECT_EQ(client_sockets_to(peer.port()), 0);  // the connection is shut
  EXPECT_TRUE(peer_done(peer));

  if (stage.at_handshake) {
    EXPECT_EQ(tavo_client_initialized, 0);
    EXPECT_EQ(open_descriptors(), before);
  } else {
    EXPECT_NE(tavo_client_initialized, 0);
    CaptureStdout();
    EXPECT_EQ(TAVO_refresh_group(1), TAVO_STATUS_FAILURE);  // no connection to use
    EXPECT_EQ(GetCapturedStdout(), kNotSent);
    EXPECT_EQ(TAVO_exit(), TAVO_STATUS_SUCCESS);
    EXPECT_EQ(open_descriptors(), before);
  }

  // TAVO_exit and TAVO_init: a fresh connection to a daemon that answers.
  Peer good(0, answer_everything);
  ScopedEnv good_port(std::string("TAVO_TCP_PORT"), std::to_string(good.port()));
  ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(TAVO_refresh_group(1), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(TAVO_exit(), TAVO_STATUS_SUCCESS);
}

class TimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override { tavo::settings::forget_set_timeout(); }
  void TearDown() override {
    TAVO_exit();
    tavo::settings::forget_set_timeout();
  }
};

TEST_F(TimeoutTest, SetTimeoutBoundsTheHandshakeAndEveryExchange) {
  ASSERT_EQ(TAVO_set_timeout(kBoundMs), TAVO_STATUS_SUCCESS);
  for (const Stage &stage : kStages) expect_bounded(stage);
}

TEST_F(TimeoutTest, TheVariableGivesTheBoundUntilTheProgramSetsOne) {
  ScopedEnv bound(std::string("TAVO_TIMEOUT_MS"), std::to_string(kBoundMs));
  for (const Stage &stage : kStages) expect_bounded(stage);

  // Once set, the call's value rules: 0 is no limit, whatever the variable.
  ASSERT_EQ(TAVO_set_timeout(0), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(tavo::settings::timeout_ms(), 0);
}

TEST_F(TimeoutTest, NegativeIsRefusedAndChangesNothing) {
  ASSERT_EQ(TAVO_set_timeout(kBoundMs), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(TAVO_set_timeout(-1), TAVO_STATUS_FAILURE);
  EXPECT_EQ(tavo::settings::timeout_ms(), kBoundMs);
}

TEST_F(TimeoutTest, VariablesThatAreNotACountMeanNoLimit) {
  const struct {
    const char *text;
    int ms;
  } rows[] = {{"250", 250}, {"0", 0}, {"-5", 0},    {"2.5", 0},
              {"abc", 0},   {"", 0},  {"300ms", 0}, {"99999999999", 0}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text);
    ScopedEnv bound(std::string("TAVO_TIMEOUT_MS"), std::string(row.text));
    EXPECT_EQ(tavo::settings::timeout_ms(), row.ms);
  }
}

}  // namespace
}  // namespace tavo_test
