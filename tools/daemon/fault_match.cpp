// SPDX-License-Identifier: MIT
// fault_match.cpp - which fault rule a request meets: the first whose api
// number and node (by tag or by path) it names, and the check, when a
// rule is given, that its node is there at all.
#include <algorithm>

#include "handler.h"

namespace tavosim {

std::string check_fault_target(const FaultRule &rule, const Tree &tree) {
  if (!rule.node_path) return "";
  const Node *n = tree.resolve(*rule.node_path, kRootTag);
  if (n != nullptr && tree.path(n->tag) == *rule.node_path) return "";
  return "fault rule \"" + rule.source + "\": no node " + in_quotes(*rule.node_path);
}

std::vector<node_tag_t> Handler::subjects(const api_req &req) const {
  const Row *row = find_row(req.api_number);
  if (row == nullptr || row->subjects == nullptr) return {};
  return row->subjects(model_.tree, req.api_req_u);
}

const FaultRule *Handler::fault_for(const api_req &req) const {
  if (config_.faults.empty()) return nullptr;
  std::vector<node_tag_t> nodes;
  bool nodes_known = false;
  for (const FaultRule &f : config_.faults) {
    if (f.api && *f.api != req.api_number) continue;
    if (f.node_tag || f.node_path) {
      if (!nodes_known) nodes = subjects(req), nodes_known = true;
      bool hit = std::any_of(nodes.begin(), nodes.end(), [&](node_tag_t n) {
        if (f.node_tag) return n == *f.node_tag;
        return model_.tree.find(n) != nullptr && model_.tree.path(n) == *f.node_path;
      });
      if (!hit) continue;
    }
    return &f;
  }
  return nullptr;
}

}  // namespace tavosim
