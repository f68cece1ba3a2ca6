// SPDX-License-Identifier: MIT
// echo_daemon.h - a daemon double whose answers tell which request they
// answer: a get_property_val of (parent, tag) is answered with the value
// "parent.tag", every other call with a bare success of its own api
// number. Many connections at once (Peer), any number of requests in
// flight on each. Parent kSilentParent is never answered: a call on it
// waits for its bound.
#pragma once

#include <atomic>
#include <string>

#include "peer.h"
#include "tavo_rpc.h"

namespace tavo_test {

class EchoDaemon {
 public:
  static constexpr node_tag_t kSilentParent = 666;

  EchoDaemon();
  bool listening() const { return peer_.listening(); }
  int port() const { return peer_.port(); }
  // Requests received so far, over every connection.
  int received() const { return received_.load(); }

  static std::string value_of(node_tag_t parent, node_tag_t tag) {
    return std::to_string(parent) + "." + std::to_string(tag);
  }

 private:
  std::atomic<int> received_{0};
  Peer peer_;  // last: its thread uses received_
};

}  // namespace tavo_test
