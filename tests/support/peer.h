// SPDX-License-Identifier: MIT
// peer.h - the one daemon double of tests, benchmarks and fuzzers: a thread
// that listens on 127.0.0.1 and serves what it accepts, in one of two modes.
//
// One at a time (a Serve function): each accepted connection is handed to
// the test's serve function, which owns it until it returns; the connection
// is then closed, unless the options keep it open for the serve function to
// hand on (the fuzz target of the client calls keeps its connection and
// answers on it from its own thread). Connections that arrive meanwhile wait
// in the listen queue.
//
// Many at once (Handlers): the thread polls the listener and every accepted
// connection, reads whole request frames and hands each to the request
// handler, in the order they complete; the handler answers on the
// connection and says whether it stays open. FakeDaemon, the scripted
// double of the client tests, is built on it.
//
// What the double answers is the test's business: answer_records makes a
// serve function that decodes each request with the library's filters and
// lets a handler fill the response; answer_everything accepts every request.
//
// Example:
//     tavo_test::Peer peer(0, tavo_test::answer_everything);
//     ASSERT_TRUE(peer.listening());
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavo_rpc.h"

namespace tavo_test {

class Peer {
 public:
  using Serve = std::function<void(int fd)>;
  struct Options {
    int backlog = 64;               // the listen queue
    bool keep_connections = false;  // serve owns fd: not closed when serve returns
  };

  // Many at once: an accepted connection, numbered in the order accepted.
  struct Connection {
    int fd = -1;
    int index = 0;  // 0 for the first accepted connection, and so on
  };
  // What becomes of a connection once its request is handled.
  enum class After {
    kKeep,   // stays open (answered or not)
    kClose,  // closed (a FIN)
    kReset,  // closed with a reset: the client's receive fails with an error
  };
  struct Handlers {
    // A whole request frame (TAVO_REQUEST_FRAME_SIZE bytes) arrived on c.
    std::function<After(const Connection &c, const unsigned char *frame)> request;
    std::function<void(const Connection &c)> accepted;       // optional
    std::function<void(const Connection &c)> client_closed;  // optional: EOF or an error
  };

  // One at a time. Listens on port (0: any free one).
  Peer(std::uint16_t port, Serve serve, Options options);
  Peer(std::uint16_t port, Serve serve, int backlog = 64)
      : Peer(port, std::move(serve), Options{backlog}) {}
  // Many at once (keep_connections does not apply).
  Peer(std::uint16_t port, Handlers handlers, Options options);
  Peer(std::uint16_t port, Handlers handlers, int backlog = 64)
      : Peer(port, std::move(handlers), Options{backlog}) {}
  // Stops accepting, ends the connections being served (shutdown(), so that
  // a serve blocked in recv() returns) and joins the thread.
  ~Peer();
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  bool listening() const { return listener_ >= 0; }
  const std::string &error() const { return error_; }  // empty when listening, else why not
  std::uint16_t port() const { return port_; }
  unsigned served() const { return served_; }  // connections finished with

  // Many at once: closes every open connection on the loop's next turn
  // (unblocks a client waiting for an answer that never comes); the
  // handlers hear nothing of it.
  void close_connections();

 private:
  struct Open {  // many at once: a connection and its request so far
    Connection c;
    std::size_t have = 0;
    std::array<unsigned char, TAVO_REQUEST_FRAME_SIZE> frame{};
  };
  bool listen_on(std::uint16_t port, int backlog);
  void start(std::function<void()> body);
  int accept_next();
  void run(const Serve &serve);
  void run_many(const Handlers &handlers);
  // False when the connection is finished with (closed already).
  bool read_from(Open &c, const Handlers &handlers);
  void wake();

  int listener_ = -1;
  std::string error_;
  std::uint16_t port_ = 0;
  bool keep_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> close_all_{false};
  std::atomic<unsigned> served_{0};
  std::mutex current_mu_;  // the connection is shut and closed under it
  int current_ = -1;
  int wake_[2] = {-1, -1};  // many at once: ends the loop's poll()
  std::vector<Open> open_;  // many at once: touched by the thread only
  std::thread thread_;
};

// Fills response for request (the handshake too); response's api number
// is set and its body zeroed (status 0) beforehand. Returning false closes
// the connection without an answer.
using RecordHandler = std::function<bool(const api_req &request, api_resp &response)>;

// A serve function that reads request frames until the client goes away,
// decodes each with the library's filter (a frame that does not decode ends
// the connection), shows it to seen (when given) and answers it through
// handler.
Peer::Serve answer_records(RecordHandler handler,
                           std::function<void(const api_req &)> seen = nullptr);

// Every request answered with a frame of its api number and status 0 (the
// handshake accepted), the last status with code 0 and kLastStatusText.
void answer_everything(int fd);
inline const std::string kLastStatusText = "link is up";

}  // namespace tavo_test
