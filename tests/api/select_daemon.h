// SPDX-License-Identifier: MIT
// A daemon built on the library's own daemon side, as examples/daemon_loop.c
// is: TAVOSetupListener, the select() wait, accept, receive_request and the
// socket layer's sends, in a thread of the test. It answers as the echo
// daemon does (a get of (parent, tag) with "parent.tag"), and a plan says,
// for each request in the order they arrive, whether to answer late, a byte
// at a time, or to close the connection instead.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "echo_daemon.h"
#include "tavo_api.h"
#include "tavo_frame.h"

namespace tavo_test {

// What the daemon does with one request.
struct SelectPlan {
  int delay_ms = 0;      // before the answer
  bool trickle = false;  // one byte per send
  bool close = false;    // close the connection instead of answering
};

class SelectDaemon {
 public:
  using Plan = SelectPlan;
  using Planner = std::function<Plan(int index)>;  // index: 0 for the first request

  explicit SelectDaemon(Planner planner = [](int) { return Plan{}; })
      : planner_(std::move(planner)) {
    for (connection_t &c : clients_) c.sock = TAVO_SOCKET_CLOSED;
    char address[] = "127.0.0.1";
    if (TAVOSetupListener(address, 0) != TAVO_STATUS_SUCCESS) return;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len) != 0) return;
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SelectDaemon() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (connection_t &c : clients_) TAVOShutdownConnection(&c.sock);
    TAVOShutdownConnection(&listener);
  }
  SelectDaemon(const SelectDaemon &) = delete;
  SelectDaemon &operator=(const SelectDaemon &) = delete;

  int port() const { return port_; }
  int received() const { return received_.load(); }

 private:
  void run() {
    while (!stop_) {
      if (TAVOCheckConnectionActivity(20) <= 0) continue;
      if (TAVOCheckForNewConnection() == TAVO_STATUS_SUCCESS) admit();
      for (connection_t &c : clients_)
        if (c.sock != TAVO_SOCKET_CLOSED && TAVOCheckForNewPacket(&c.sock) == TAVO_STATUS_SUCCESS)
          serve(c);
    }
  }
  void admit() {
    socket_t s;
    if (TAVOAcceptConnection(&s) != TAVO_STATUS_SUCCESS) return;
    for (connection_t &c : clients_) {
      if (c.sock == TAVO_SOCKET_CLOSED) {
        c.sock = s;
        TAVOEnqueueConnection(&c.sock);
        return;
      }
    }
    TAVOShutdownConnection(&s);
  }
  void serve(connection_t &c) {
    api_req request{};
    if (receive_request(&request, &c, in_) != TAVO_STATUS_SUCCESS) {
      TAVOShutdownConnection(&c.sock);
      return;
    }
    const Plan plan = planner_(received_++);
    if (plan.close) {
      TAVOShutdownConnection(&c.sock);
      return;
    }
    if (plan.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(plan.delay_ms));
    api_resp response{};
    response.api_number = request.api_number;
    if (request.api_number == TAVO_API_GET_PROPERTY_VAL) {
      const tavo_get_property_val_req &q = request.api_req_u.gpv;
      const std::string v = EchoDaemon::value_of(q.parent, q.tag);
      std::memcpy(response.api_resp_u.gpv.val, v.c_str(), v.size() + 1);
    }
    if (!plan.trickle) {
      if (send_response(&response, &c, out_) != TAVO_STATUS_SUCCESS)
        TAVOShutdownConnection(&c.sock);
      return;
    }
    tavo::frame::encode_response(response, out_);
    const int one = 1;  // each byte its own segment, at once
    ::setsockopt(c.sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (unsigned i = 0; i < TAVO_RESPONSE_FRAME_SIZE; ++i) {
      if (TAVOSendData(&c.sock, out_ + i, 1) != TAVO_STATUS_SUCCESS) {
        TAVOShutdownConnection(&c.sock);
        return;
      }
    }
  }

  Planner planner_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::array<connection_t, 16> clients_{};
  char in_[TAVO_REQUEST_FRAME_SIZE];
  char out_[TAVO_RESPONSE_FRAME_SIZE];
  std::thread thread_;  // last: it uses everything above
};

}  // namespace tavo_test
