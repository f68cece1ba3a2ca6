// SPDX-License-Identifier: MIT
// The four frame functions over a connected socket pair: whole frames of
// 1560 and 16396 bytes go out and come in, refused or failed frames send
// nothing, and partial or undecodable frames are not accepted.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tavo_api.h"
#include "tavo_rpc.h"
#include "wire_bytes.h"

namespace {

using wire_test::Golden;
using wire_test::SameBytes;

constexpr u_int kReq = TAVO_REQUEST_FRAME_SIZE;
constexpr u_int kResp = TAVO_RESPONSE_FRAME_SIZE;

// One end is the library's connection, the other a peer the test drives.
class FramePair : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    std::memset(&conn_, 0, sizeof conn_);
    conn_.sock = sv[0];
    peer_ = sv[1];
    std::memset(req_.get(), 0, sizeof(api_req));
    std::memset(static_cast<void *>(resp_.get()), 0, sizeof(api_resp));
  }
  void TearDown() override {
    if (conn_.sock >= 0) ::close(conn_.sock);
    if (peer_ >= 0) ::close(peer_);
  }

  // Everything the library end sent, once it stops writing.
  std::vector<uint8_t> SentByLibrary() {
    ::shutdown(conn_.sock, SHUT_WR);
    std::vector<uint8_t> got;
    uint8_t chunk[4096];
    for (ssize_t n; (n = ::read(peer_, chunk, sizeof chunk)) > 0;)
      got.insert(got.end(), chunk, chunk + n);
    return got;
  }
  void PeerWrites(const std::vector<uint8_t> &bytes, size_t n) {
    ASSERT_EQ(ssize_t(n), ::write(peer_, bytes.data(), n));
  }
  void ClosePeer() {
    ::close(peer_);
    peer_ = -1;
  }

  connection_t conn_;
  int peer_ = -1;
  std::unique_ptr<api_req> req_ = std::make_unique<api_req>();
  std::unique_ptr<api_resp> resp_ = std::make_unique<api_resp>();
  std::vector<char> buf_ = std::vector<char>(kResp, char(0xAA));  // stale bytes
};

// The handshake request goes out as exactly 1560 bytes, stale buffer bytes
// replaced by zero fill.
TEST_F(FramePair, SendRequestSendsTheWholeFrame) {
  req_->api_number = 100;
  std::strcpy(req_->api_req_u.mi.libtavo_version, TAVO_LIBRARY_VERSION);
  ASSERT_EQ(0, send_request(req_.get(), &conn_, buf_.data()));
  Golden g(kReq);
  g.u32(100)                        // api_number
      .opaque("", 20)               // hierarchy: empty
      .opaque("10.0.727.65", 100);  // libtavo_version; 124..1559 zero
  std::vector<uint8_t> got = SentByLibrary();
  ASSERT_EQ(got.size(), size_t(kReq));
  EXPECT_TRUE(SameBytes(got.data(), g.bytes()));
}

TEST_F(FramePair, SendResponseSendsTheWholeFrame) {
  resp_->api_number = 101;
  resp_->api_resp_u.gnt.ret_node = 77;
  resp_->api_resp_u.gnt.status = 0;
  ASSERT_EQ(0, send_response(resp_.get(), &conn_, buf_.data()));
  Golden g(kResp);
  g.u32(101).u32(77).u32(0);  // api_number, ret_node, status; then zero fill
  std::vector<uint8_t> got = SentByLibrary();
  ASSERT_EQ(got.size(), size_t(kResp));
  EXPECT_TRUE(SameBytes(got.data(), g.bytes()));
}

// An api number outside 100..114 fails the encoding: 1, nothing sent.
TEST_F(FramePair, RefusedApiNumbersSendNothing) {
  for (int api : {99, 115, -1}) {
    req_->api_number = api;
    resp_->api_number = api;
    EXPECT_EQ(1, send_request(req_.get(), &conn_, buf_.data())) << api;
    EXPECT_EQ(1, send_response(resp_.get(), &conn_, buf_.data())) << api;
  }
  EXPECT_TRUE(SentByLibrary().empty());
}

// A failed send is the socket layer's 5 (here: the peer has gone).
TEST_F(FramePair, FailedSendIsUnknownError) {
  ClosePeer();
  resp_->api_number = 113;
  EXPECT_EQ(TAVO_STATUS_UNKNOWN_ERROR, send_response(resp_.get(), &conn_, buf_.data()));
  req_->api_number = 113;
  EXPECT_EQ(TAVO_STATUS_UNKNOWN_ERROR, send_request(req_.get(), &conn_, buf_.data()));
}

TEST_F(FramePair, ReceiveResponseDecodesAWholeFrame) {
  Golden g(kResp);
  g.raw({0x00, 0x00, 0x00, 0x64})      // api_number 100
      .raw({0x00, 0x00, 0x00, 0x02});  // status 2; then zeros
  PeerWrites(g.bytes(), kResp);
  ASSERT_EQ(0, receive_response(resp_.get(), &conn_, buf_.data()));
  EXPECT_EQ(resp_->api_number, 100);
  EXPECT_EQ(resp_->api_resp_u.status, 2);
}

TEST_F(FramePair, ReceiveResponseRefusesAnAllZeroFrame) {
  PeerWrites(std::vector<uint8_t>(kResp, 0), kResp);
  EXPECT_EQ(1, receive_response(resp_.get(), &conn_, buf_.data()));
}

// Half a frame and then the peer closes: 1, and nothing is decoded even
// though the bytes that arrived would decode.
TEST_F(FramePair, ReceiveResponseRefusesAPartialFrame) {
  Golden g(kResp);
  g.u32(105).u32(0).u32(9);  // a complete get_parent_tag envelope in the first half
  PeerWrites(g.bytes(), kResp / 2);
  ClosePeer();
  std::memset(static_cast<void *>(resp_.get()), 0x5A, sizeof(api_resp));
  EXPECT_EQ(1, receive_response(resp_.get(), &conn_, buf_.data()));
  EXPECT_EQ(resp_->api_number, 0x5A5A5A5A) << "the record is untouched";
}

// The daemon's side: a do_action request fills its frame and comes back
// as the same record; a short request is refused.
TEST_F(FramePair, RequestCrossesTheConnection) {
  req_->api_number = 109;
  req_->api_req_u.da.context_group_tag = 1;
  req_->api_req_u.da.action = 2;
  req_->api_req_u.da.flag = 1;
  for (size_t i = 0; i < sizeof req_->api_req_u.da.params; ++i)
    req_->api_req_u.da.params[i] = char(i * 31);
  ASSERT_EQ(0, send_request(req_.get(), &conn_, buf_.data()));

  connection_t daemon_side;
  std::memset(&daemon_side, 0, sizeof daemon_side);
  daemon_side.sock = peer_;
  auto got = std::make_unique<api_req>();
  std::memset(got.get(), 0, sizeof *got);
  std::vector<char> in(kReq, char(0xAA));
  ASSERT_EQ(0, receive_request(got.get(), &daemon_side, in.data()));
  EXPECT_EQ(0, std::memcmp(req_.get(), got.get(), sizeof *got));

  ASSERT_EQ(ssize_t(100), ::write(conn_.sock, buf_.data(), 100));
  ::shutdown(conn_.sock, SHUT_WR);
  EXPECT_EQ(1, receive_request(got.get(), &daemon_side, in.data()));
  peer_ = daemon_side.sock;  // the socket layer has closed it
}

// Frame functions keep no state of their own: two connections exchanging
// frames at the same time, each with its own buffers, see only their own.
TEST(FrameConcurrency, TwoConnectionsAtOnce) {
  constexpr int kExchanges = 200;
  auto connection = [](int id, bool *ok) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    connection_t client{}, daemon{};
    client.sock = sv[0];
    daemon.sock = sv[1];
    std::thread daemon_thread([&daemon] {
      auto q = std::make_unique<api_req>();
      auto r = std::make_unique<api_resp>();
      std::vector<char> in(kReq), out(kResp);
      while (receive_request(q.get(), &daemon, in.data()) == 0 && q->api_number == 105) {
        std::memset(static_cast<void *>(r.get()), 0, sizeof *r);
        r->api_number = 105;  // the parent of tag t is t + 1
        r->api_resp_u.gpt.parent = q->api_req_u.gpt.tag + 1;
        if (send_response(r.get(), &daemon, out.data()) != 0) break;
      }
    });
    auto q = std::make_unique<api_req>();
    auto r = std::make_unique<api_resp>();
    std::vector<char> out(kReq), in(kResp);
    *ok = true;
    for (int i = 0; i < kExchanges && *ok; ++i) {
      std::memset(q.get(), 0, sizeof *q);
      q->api_number = 105;
      q->api_req_u.gpt.tag = id * 100000 + i;
      *ok = send_request(q.get(), &client, out.data()) == 0 &&
            receive_response(r.get(), &client, in.data()) == 0 &&
            r->api_resp_u.gpt.parent == id * 100000 + i + 1;
    }
    // Stop the daemon side with a request of another number: a close it
    // would see in the socket layer's watch set, which is process-wide.
    std::memset(q.get(), 0, sizeof *q);
    q->api_number = 113;
    if (send_request(q.get(), &client, out.data()) != 0) ::shutdown(client.sock, SHUT_RDWR);
    daemon_thread.join();
    ::close(client.sock);
    if (daemon.sock >= 0) ::close(daemon.sock);
  };
  bool ok1 = false, ok2 = false;
  std::thread a(connection, 1, &ok1), b(connection, 2, &ok2);
  a.join();
  b.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

}  // namespace
