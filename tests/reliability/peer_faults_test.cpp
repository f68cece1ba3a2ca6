// SPDX-License-Identifier: MIT
// A daemon that breaks off at every byte of its answer and one that sends
// one byte at a time (calls under a storm of signals are in
// signal_storm_test.cpp). After each failure the library must have closed
// what it opened exactly once, touch no descriptor number after closing it,
// and work again after TAVO_exit and TAVO_init.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fd_guard.h"
#include "private_ns.h"
#include "rel_checks.h"
#include "rel_support.h"
#include "scoped_env.h"

namespace {

using tavo_rel::Bytes;
using tavo_rel::open_descriptors;

// Standard output goes to a file for the life of the object, so that the
// thousands of "Could not send request" lines can be counted, not shown.
class CapturedStdout {
 public:
  CapturedStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    // A file of its own: tests run in parallel, outside namespaces too.
    int fd = ::mkstemp(path_);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~CapturedStdout() { restore(); }
  // Puts standard output back and returns the lines written meanwhile.
  std::size_t restore() {
    if (saved_ < 0) return lines_;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      if (line == "Could not send request") ++lines_;
    }
    ::unlink(path_);
    return lines_;
  }

 private:
  char path_[32] = "/tmp/captured-stdout-XXXXXX";
  int saved_ = -1;
  std::size_t lines_ = 0;
};

// Serves one connection: the handshake answered (whole, or its first `cut`
// bytes when cut_handshake), then each request answered with its first
// `cut` bytes before the connection is closed.
struct CuttingPeer {
  std::atomic<std::size_t> cut{TAVO_RESPONSE_FRAME_SIZE};
  std::atomic<bool> cut_handshake{false};

  void serve(int fd) {
    Bytes request;
    if (!tavo_rel::read_request(fd, request)) return;
    Bytes hello = tavo_rel::response_frame(TAVO_API_INIT);
    if (cut_handshake) {
      tavo_rel::send_all(fd, hello.data(), cut);
      return;
    }
    if (!tavo_rel::send_all(fd, hello.data(), hello.size())) return;
    while (tavo_rel::read_request(fd, request)) {
      Bytes answer = tavo_rel::last_status_frame(0, tavo_rel::kLastStatusText);
      std::size_t n = cut;
      tavo_rel::send_all(fd, answer.data(), n);
      if (n < answer.size()) return;
    }
  }
};

TEST(PeerFaults, DaemonClosingAtEveryByteOfTheHandshakeAnswer) {
  CuttingPeer script;
  script.cut_handshake = true;
  tavo_rel::Peer peer(0, [&](int fd) { script.serve(fd); });
  tavo_test::ScopedEnv port_env("TAVO_TCP_PORT", std::to_string(peer.port()));
  tavo_test::ScopedEnv bound("TAVO_TIMEOUT_MS", std::string("5000"));
  ASSERT_TRUE(peer.listening());
  const int outside = open_descriptors();
  std::size_t failures = 0;
  std::string problem;  // reported once standard output is back
  CapturedStdout out;
  const int base = open_descriptors();  // the capture holds one more
  for (std::size_t k = 0; k < TAVO_RESPONSE_FRAME_SIZE; ++k) {
    script.cut = k;
    TAVO_status_t status = TAVO_init();
    bool clean = status == TAVO_STATUS_FAILURE && tavo_client_initialized == 0 &&
                 buf_in == nullptr && buf_out == nullptr && open_descriptors() == base;
    // The numbers the connection had are free again: whatever takes them
    // must not be touched by the calls that follow.
    tavo_rel::Sentinel sentinel;
    TAVO_status_t code;
    char text[TAVO_STATUS_STRING_LEN];
    clean = clean && TAVO_get_last_status(&code, text) == TAVO_STATUS_NOT_INITIALIZED &&
            TAVO_exit() == TAVO_STATUS_NOT_INITIALIZED && sentinel.intact() &&
            tavo_rel::bad_descriptor_uses() == 0;
    if (!clean) {
      problem = "closed after " + std::to_string(k) + " bytes: TAVO_init gave " +
                std::to_string(status) + ", initialised " +
                std::to_string(tavo_client_initialized) + ", descriptors " +
                std::to_string(open_descriptors() - 2) + " (before: " + std::to_string(base) + ")" +
                (sentinel.intact() ? "" : ", a closed descriptor's number was reused") +
                (tavo_rel::bad_descriptor_uses() == 0 ? "" : ", a closed descriptor was used");
      break;
    }
    ++failures;
  }
  std::size_t lines = out.restore();
  EXPECT_EQ(problem, "");
  EXPECT_EQ(lines, failures) << "one line for each failed exchange";
  EXPECT_EQ(failures, std::size_t{TAVO_RESPONSE_FRAME_SIZE});
  script.cut_handshake = false;
  script.cut = TAVO_RESPONSE_FRAME_SIZE;
  tavo_rel::expect_library_usable(outside);
}

TEST(PeerFaults, DaemonClosingAtEveryByteOfARequestAnswer) {
  CuttingPeer script;
  tavo_rel::Peer peer(0, [&](int fd) { script.serve(fd); });
  tavo_test::ScopedEnv port_env("TAVO_TCP_PORT", std::to_string(peer.port()));
  tavo_test::ScopedEnv bound("TAVO_TIMEOUT_MS", std::string("5000"));
  ASSERT_TRUE(peer.listening());
  const int outside = open_descriptors();
  std::size_t checked = 0;
  std::string problem;  // reported once standard output is back
  CapturedStdout out;
  const int base = open_descriptors();  // the capture holds one more
  for (std::size_t k = 0; k < TAVO_RESPONSE_FRAME_SIZE; ++k) {
    script.cut = k;
    if (TAVO_init() != TAVO_STATUS_SUCCESS) {
      problem = "TAVO_init failed before the cut at " + std::to_string(k);
      break;
    }
    TAVO_status_t code = -1;
    char text[TAVO_STATUS_STRING_LEN];
    TAVO_status_t first = TAVO_get_last_status(&code, text);
    bool initialised = tavo_client_initialized == 1;
    tavo_rel::Sentinel sentinel;
    // The connection is gone; the next call and TAVO_exit must not reach
    // its old number, which the sentinel now holds.
    TAVO_status_t second = TAVO_get_last_status(&code, text);
    TAVO_status_t exited = TAVO_exit();
    bool intact = sentinel.intact() && tavo_rel::bad_descriptor_uses() == 0;
    if (first != TAVO_STATUS_FAILURE || !initialised || second != TAVO_STATUS_FAILURE ||
        exited != TAVO_STATUS_SUCCESS || !intact || open_descriptors() != base + 2) {
      problem = "closed after " + std::to_string(k) + " bytes: the call gave " +
                std::to_string(first) + ", then " + std::to_string(second) + ", TAVO_exit " +
                std::to_string(exited) + ", descriptors " + std::to_string(open_descriptors() - 2) +
                " (before: " + std::to_string(base) + ")" +
                (intact ? "" : ", a closed descriptor (or its reused number) was used");
      break;
    }
    ++checked;
  }
  std::size_t lines = out.restore();
  EXPECT_EQ(problem, "");
  EXPECT_EQ(lines, 2 * checked) << "one line for each failed exchange";
  EXPECT_EQ(checked, std::size_t{TAVO_RESPONSE_FRAME_SIZE});
  script.cut = TAVO_RESPONSE_FRAME_SIZE;
  tavo_rel::expect_library_usable(outside);
}

// Sends data one byte per send, each only once the client has taken the
// one before, so every receive of the client returns a single byte.
void dribble(int fd, const Bytes &frame) {
  for (unsigned char b : frame) {
    if (!tavo_rel::send_all(fd, &b, 1)) return;
    int waiting = 1;
    while (::ioctl(client_sock.sock, FIONREAD, &waiting) == 0 && waiting > 0) sched_yield();
  }
}

TEST(PeerFaults, DaemonSendingOneByteAtATime) {
  tavo_rel::Peer peer(0, [](int fd) {
    Bytes request;
    while (tavo_rel::read_request(fd, request)) {
      int api = static_cast<int>(tavo_rel::get_be32(request.data()));
      Bytes answer = tavo_rel::response_frame(api);
      if (api == TAVO_API_GET_CHILD_TAGS) {
        for (int i = 0; i < TAVO_MAX_CHILD_TAGS; ++i)
          tavo_rel::put_be32(answer.data() + 8 + 4 * i, static_cast<std::uint32_t>(i * 7 + 1));
        tavo_rel::put_be32(answer.data() + 8 + 4 * TAVO_MAX_CHILD_TAGS, 3);
      }
      dribble(fd, answer);
    }
  });
  tavo_test::ScopedEnv port_env("TAVO_TCP_PORT", std::to_string(peer.port()));
  tavo_test::ScopedEnv bound("TAVO_TIMEOUT_MS", std::string("5000"));
  ASSERT_TRUE(peer.listening());
  const int base = open_descriptors();
  ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
  std::vector<node_tag_t> tags(TAVO_MAX_CHILD_TAGS);
  unsigned count = 0;
  ASSERT_EQ(TAVO_get_child_tags(1, tags.data(), &count, 0), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(count, 3u);
  for (int i = 0; i < TAVO_MAX_CHILD_TAGS; ++i) ASSERT_EQ(tags[i], i * 7 + 1) << "entry " << i;
  EXPECT_EQ(TAVO_exit(), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(tavo_rel::settled_descriptors(base), base);
}

}  // namespace
