// SPDX-License-Identifier: MIT
#include "tree_double.h"

#include "peer.h"

namespace tavo_test {

TreeDouble::TreeDouble(Handler handler)
    : peer_(std::make_unique<Peer>(
          0, answer_records(std::move(handler), [this](const api_req &req) { seen(req); }), 8)),
      port_env_(std::make_unique<ScopedEnv>("TAVO_TCP_PORT", std::to_string(peer_->port()))) {}

TreeDouble::~TreeDouble() = default;

bool TreeDouble::listening() const {
  return peer_->listening();
}

void TreeDouble::seen(const api_req &req) {
  if (req.api_number < 0 || req.api_number > TAVO_API_LAST) return;
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_[req.api_number];
  last_[req.api_number] = req;
}

int TreeDouble::count(int api) const {
  std::lock_guard<std::mutex> lock(mu_);
  return api >= 0 && api <= TAVO_API_LAST ? counts_[api] : 0;
}

api_req TreeDouble::last(int api) const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_.at(api);
}

}  // namespace tavo_test
