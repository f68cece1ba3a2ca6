// SPDX-License-Identifier: MIT
// A stand-in daemon for client tests: it listens on 127.0.0.1 (port 4001 by
// default, which is private inside the test namespaces), speaks the frames
// over real loopback TCP with raw sockets from the thread of the daemon
// double (Peer, serving many connections at once), records every request
// frame and answers as the test scripts.
//
// It shares no code with the library's daemon side. Requests are recorded
// raw (1560 bytes) and also decoded with xdr_api_req; responses are given as
// raw bytes (Frame::response) or as an api_resp record (encoded with
// xdr_api_resp).
//
// Answers are consumed in request order across all connections; once the
// script is used up, each request gets the default answer: a frame of its
// own api number with an all-zero body (status 0, handshake accepted).
//
// Example:
//     FakeDaemon daemon;
//     daemon.script({Answer::handshake(0), Answer::close_before_answer()});
//     ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
//     EXPECT_EQ(daemon.request(0).req.api_number, TAVO_API_INIT);
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fds.h"  // client_sockets_to, open_descriptors: the tests count with them
#include "peer.h"
#include "tavo_rpc.h"

namespace tavo_test {

using RequestBytes = std::array<unsigned char, TAVO_REQUEST_FRAME_SIZE>;

// A frame built byte by byte: its api number, then zeros until set.
class Frame {
 public:
  Frame(std::size_t size, int api_number);
  static Frame request(int api_number) { return Frame(TAVO_REQUEST_FRAME_SIZE, api_number); }
  static Frame response(int api_number) { return Frame(TAVO_RESPONSE_FRAME_SIZE, api_number); }
  // A big-endian 32-bit unit at offset, as xdr_int and xdr_u_int write it.
  Frame &be32(std::size_t offset, std::uint32_t value);
  Frame &bytes(std::size_t offset, const void *data, std::size_t n);
  Frame &fill(std::size_t offset, unsigned char byte, std::size_t n);
  const std::vector<unsigned char> &data() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

// What the daemon does with one request.
struct Answer {
  enum class Kind {
    kSend,   // send the first `limit` bytes of frame (all by default), `piece` at a time
    kClose,  // close the connection without answering
    kReset,  // close with a reset (the client's receive fails with an error)
    kNever,  // keep the connection open and never answer
  };
  Kind kind = Kind::kSend;
  std::vector<unsigned char> frame;              // kSend: the frame
  std::size_t limit = TAVO_RESPONSE_FRAME_SIZE;  // kSend: bytes of the frame sent
  std::size_t piece = 0;                         // kSend: bytes per send(), 0 for one send
  bool close_after = false;                      // kSend: close once the bytes are out

  static Answer frame_of(const Frame &f);
  static Answer frame_of(const api_resp &r);  // encoded with xdr_api_resp
  // The bare-status handshake answer: 0 accepts, anything else refuses.
  static Answer handshake(TAVO_status_t status);
  static Answer close_before_answer() { return Answer{Kind::kClose}; }
  static Answer reset_before_answer() { return Answer{Kind::kReset}; }
  static Answer never() { return Answer{Kind::kNever}; }
  // The first n bytes of the frame, then the connection is closed.
  Answer &cut_after(std::size_t n);
  // The frame in pieces of n bytes.
  Answer &in_pieces(std::size_t n);
};

// One request frame as it arrived.
struct Received {
  RequestBytes raw{};
  api_req req{};
  bool decoded = false;  // xdr_api_req accepted the frame
  int connection = 0;    // 0 for the first accepted connection, and so on
};

class FakeDaemon {
 public:
  explicit FakeDaemon(int port = 4001);
  ~FakeDaemon() = default;  // the peer goes first (the last member): its thread stops
  FakeDaemon(const FakeDaemon &) = delete;
  FakeDaemon &operator=(const FakeDaemon &) = delete;

  // Empty when listening, else why not.
  const std::string &error() const { return peer_->error(); }
  int port() const { return peer_->port(); }

  // Appends answers to the script.
  void script(std::initializer_list<Answer> answers);
  void push(Answer answer);
  // Drops the answers not yet given: later requests get the default answer.
  void clear_script();

  // Waits (for at most a generous safety limit) until n requests have been
  // received, or n connections accepted, or n connections closed by the
  // client. False when the limit passed first.
  bool wait_for_requests(std::size_t n);
  bool wait_for_connections(int n);
  bool wait_for_client_closes(int n);

  std::vector<Received> requests() const;
  Received request(std::size_t i) const;
  std::size_t request_count() const;
  int connections() const;    // accepted so far
  int client_closes() const;  // connections the client closed

  // Closes every open connection (unblocks a client waiting for an answer
  // that was never scripted to come).
  void close_connections() { peer_->close_connections(); }

 private:
  // The next answer: the script's, else the default one for frame.
  Answer next_answer(const Received &r);
  Peer::After on_request(const Peer::Connection &c, const unsigned char *frame);
  template <typename Pred>
  bool wait(Pred pred);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> script_;
  std::vector<Received> received_;
  int accepted_ = 0;
  int client_closes_ = 0;
  std::unique_ptr<Peer> peer_;  // last: its thread uses everything above
};

}  // namespace tavo_test
