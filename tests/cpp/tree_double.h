// A small daemon double for the C++ API tests: it listens on 127.0.0.1:4001
// (private inside the test namespaces), serves one connection at a time from
// its own thread with raw sockets and the library's XDR envelope filters,
// and answers every request through a handler that the test gives. It
// counts the requests of each api number and keeps the last one of each.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "tavo_api.h"

namespace tavo_test {

class TreeDouble {
 public:
  // Fills response.api_resp_u for request (the handshake too); the
  // envelope's api number is set already and the body zeroed, which is
  // status 0. Returning false closes the connection without an answer.
  using Handler = std::function<bool(const api_req &request, api_resp &response)>;

  explicit TreeDouble(Handler handler);
  ~TreeDouble();
  TreeDouble(const TreeDouble &) = delete;
  TreeDouble &operator=(const TreeDouble &) = delete;

  // False when the listener could not be set up.
  bool listening() const { return listen_fd_ >= 0; }
  // Requests of api number `api` seen so far.
  int count(int api) const;
  // The last request of api number `api`.
  api_req last(int api) const;

 private:
  void serve();
  bool serve_one(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::array<int, TAVO_API_LAST + 1> counts_{};
  std::array<api_req, TAVO_API_LAST + 1> last_{};
  std::thread thread_;
};

}  // namespace tavo_test
