// SPDX-License-Identifier: MIT
// steering.cpp - steering: the changes a test makes to a running tavosim
// through the control socket (a property set by path, fault rules added
// and removed, the tree put back as loaded). Each change to the tree is
// kept in the state file like a client's.
#include "handler.h"

namespace tavosim {

const Node *Handler::steered_property(std::string_view path, std::string &why) const {
  const std::string p(path);
  const Node *n = p.empty() || p.front() != '/' ? nullptr : model_.tree.resolve(p, kRootTag);
  if (n == nullptr) {
    why = "no node " + in_quotes(p);
  } else if (n->kind != Kind::property) {
    why = p + " is a " + std::string(kind_name(n->kind));
    n = nullptr;
  }
  return n;
}

std::string Handler::steer_set(std::string_view path, const std::string &value) {
  std::string p(path);
  if (p.empty() || p.front() != '/') return "the path " + in_quotes(p) + " is not absolute";
  std::string why;
  const Node *found = steered_property(p, why);
  if (found == nullptr) return why;
  Node *n = model_.tree.find(found->tag);
  // check_value refuses text that is not UTF-8 (the control socket's JSON
  // parser already has).
  if (Verdict v = check_value(n->type, value); !v) return p + ": " + v.why;
  std::string old = model_.set_value(*n, value);
  return save_or_undo([&] { n->value = std::move(old); });
}

std::string Handler::add_fault(FaultRule rule, int *id) {
  if (std::string why = check_fault_target(rule, model_.tree); !why.empty()) return why;
  rule.id = next_fault_id_++;
  if (id != nullptr) *id = rule.id;
  config_.faults.push_back(std::move(rule));
  return "";
}

bool Handler::remove_fault(int id) {
  return std::erase_if(config_.faults, [&](const FaultRule &f) { return f.id == id; }) > 0;
}

std::string Handler::reset() {
  Model now = std::exchange(model_, loaded_);
  return save_or_undo([&] { model_ = std::move(now); });
}

}  // namespace tavosim
