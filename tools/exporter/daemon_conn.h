// SPDX-License-Identifier: MIT
// daemon_conn.h - the exporter's connection to the daemon: a TAVO_conn of
// its own, opened with the port and bound it was given (nothing goes
// through the environment), with a window of requests in flight.
#pragma once

#include <tavo_conn.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavo_exporter {

// A call that did not get the daemon's answer: the connection is gone.
struct ConnectionLost : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A call the daemon answered with another status than success.
struct Refused : std::runtime_error {
  explicit Refused(TAVO_status_t s)
      : std::runtime_error("status " + std::to_string(s)), status(s) {}
  TAVO_status_t status;
};

class DaemonConn {
 public:
  // port: 1..65535 or TAVO_PORT_CONFIGURED; timeout: a bound on each call
  // (the connect and handshake, then each exchange), 0 for none; window:
  // requests in flight (1: one at a time). Throws ConnectionLost with the
  // library's words ("no daemon answers on 127.0.0.1 port 4601").
  DaemonConn(int port, std::chrono::milliseconds timeout, int window);
  ~DaemonConn();
  DaemonConn(const DaemonConn &) = delete;
  DaemonConn &operator=(const DaemonConn &) = delete;

  [[nodiscard]] TAVO_conn *get() const noexcept { return conn_; }
  [[nodiscard]] int window() const noexcept { return window_; }
  [[nodiscard]] int pending() const { return TAVO_conn_pending(conn_); }

  // A request queued by a TAVO_conn_* call: ConnectionLost when it was not.
  void queued(TAVO_status_t s) const;
  // The oldest request's status (ConnectionLost when it failed).
  TAVO_status_t collect() const;
  // Queues one request and waits for its answer: Refused for a status
  // other than success.
  template <typename Call>
  void call(Call c) const {
    queued(c(conn_));
    if (TAVO_status_t s = collect(); s != TAVO_STATUS_SUCCESS) throw Refused(s);
  }

  std::vector<node_tag_t> child_tags(node_tag_t tag, int type) const;
  std::string node_name(node_tag_t tag, int type) const;
  TAVO_node_info describe(node_tag_t tag) const;

 private:
  [[noreturn]] void lost() const;
  TAVO_conn *conn_ = nullptr;
  int window_ = 1;
};

}  // namespace tavo_exporter
