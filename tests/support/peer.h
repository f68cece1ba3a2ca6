// peer.h - the daemon double's accept loop: a thread that listens on
// 127.0.0.1 and hands each accepted connection, one at a time, to a serve
// function of the test's. The connection is closed when serve returns,
// unless the options keep it open for the serve function to hand on (the
// fuzz target of the client calls keeps its connection and answers on it
// from its own thread).
//
// What the double answers is the serve function's business: answer_records
// makes one that decodes each request with the library's filters and lets
// a handler fill the response; answer_everything accepts every request.
//
// Example:
//     tavo_test::Peer peer(4001, tavo_test::answer_everything);
//     ASSERT_TRUE(peer.listening());
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "tavo_rpc.h"

namespace tavo_test {

class Peer {
 public:
  using Serve = std::function<void(int fd)>;
  struct Options {
    int backlog = 64;               // the listen queue
    bool keep_connections = false;  // serve owns fd: not closed when serve returns
  };
  // Listens on port (0: any free one).
  Peer(std::uint16_t port, Serve serve, Options options);
  Peer(std::uint16_t port, Serve serve, int backlog = 64)
      : Peer(port, std::move(serve), Options{backlog}) {}
  // Stops accepting, ends the connection being served (shutdown(), so that
  // a serve blocked in recv() returns) and joins the thread.
  ~Peer();
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  bool listening() const { return listener_ >= 0; }
  std::uint16_t port() const { return port_; }
  unsigned served() const { return served_; }  // connections finished with

 private:
  void run(const Serve &serve);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  bool keep_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> served_{0};
  std::mutex current_mu_;  // the connection is shut and closed under it
  int current_ = -1;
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
