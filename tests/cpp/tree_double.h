// SPDX-License-Identifier: MIT
// The daemon double set up for the C++ API tests: the support library's
// Peer on a free port of 127.0.0.1, which it names to the library in
// TAVO_TCP_PORT for as long as it lives (with a TAVO_TIMEOUT_MS bound of a
// few seconds, so that a hang fails a test in seconds), answering
// every request through a handler that the test gives (answer_records). It
// counts the requests of each api number and keeps the last one of each.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "scoped_env.h"
#include "tavo_api.h"

namespace tavo_test {

class Peer;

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
  bool listening() const;
  // Requests of api number `api` seen so far.
  int count(int api) const;
  // The last request of api number `api`.
  api_req last(int api) const;

 private:
  void seen(const api_req &req);

  mutable std::mutex mu_;
  std::array<int, TAVO_API_LAST + 1> counts_{};
  std::array<api_req, TAVO_API_LAST + 1> last_{};
  std::unique_ptr<Peer> peer_;  // after the counts: its thread stops before they go
  std::unique_ptr<ScopedEnv> port_env_;
  ScopedEnv bound_{"TAVO_TIMEOUT_MS", std::string("5000")};
};

}  // namespace tavo_test
