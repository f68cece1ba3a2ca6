// SPDX-License-Identifier: MIT
// tree.cpp - the tree: finding, naming, attaching and removing nodes.
#include "tree.h"

#include <algorithm>

namespace tavosim {

Tree::Tree() {
  Node root;
  root.tag = kRootTag;
  root.parent = 0;
  root.kind = Kind::group;
  root.name = "root";
  root.from_file = true;
  nodes_.emplace(kRootTag, std::move(root));
  reindex();
}

Tree::Tree(const Tree &other) : nodes_(other.nodes_), next_tag_(other.next_tag_) {
  reindex();
}

Tree &Tree::operator=(const Tree &other) {
  if (this != &other) {
    nodes_ = other.nodes_;
    next_tag_ = other.next_tag_;
    reindex();
  }
  return *this;
}

void Tree::reindex() {
  index_.clear();
  index_.reserve(nodes_.size());
  for (auto &[tag, node] : nodes_) index_.emplace(tag, &node);
}

const Node *Tree::find(node_tag_t tag) const {
  auto it = index_.find(tag);
  return it == index_.end() ? nullptr : it->second;
}

Node *Tree::find(node_tag_t tag) {
  auto it = index_.find(tag);
  return it == index_.end() ? nullptr : it->second;
}

std::string Tree::path(node_tag_t tag) const {
  if (tag == kRootTag) return "/";
  std::string p;
  for (const Node *n = find(tag); n != nullptr && n->tag != kRootTag; n = find(n->parent))
    p = "/" + n->name + p;
  return p;
}

const Node *Tree::child(node_tag_t parent, std::string_view name) const {
  const Node *p = find(parent);
  if (p == nullptr) return nullptr;
  for (node_tag_t c : p->children) {
    const Node *n = find(c);
    if (n != nullptr && n->name == name) return n;
  }
  return nullptr;
}

const Node *Tree::resolve(std::string_view path, node_tag_t context) const {
  if (path.empty()) return nullptr;
  const Node *at = find(path.front() == '/' ? kRootTag : context);
  std::size_t start = path.front() == '/' ? 1 : 0;
  while (at != nullptr && start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (part.empty()) return nullptr;
    if (part == "..")
      at = find(at->parent);
    else if (part != ".")
      at = child(at->tag, part);
    start = slash + 1;
  }
  return at;
}

bool Tree::within(node_tag_t tag, node_tag_t top) const {
  for (const Node *n = find(tag); n != nullptr; n = find(n->parent))
    if (n->tag == top) return true;
  return false;
}

void Tree::attach(Node n) {
  node_tag_t tag = n.tag;
  node_tag_t parent = n.parent;
  if (nodes_.contains(tag))
    throw InputError(path(parent) + ": tag " + std::to_string(tag) + " is in use");
  reserve_tag(tag);
  index_.emplace(tag, &nodes_.emplace(tag, std::move(n)).first->second);
  if (Node *p = find(parent)) p->children.push_back(tag);
}

int Tree::depth(node_tag_t tag) const {
  int d = 0;
  for (const Node *n = find(tag); n != nullptr && n->tag != kRootTag; n = find(n->parent)) ++d;
  return d;
}

std::vector<node_tag_t> Tree::remove(node_tag_t tag) {
  std::vector<node_tag_t> gone;
  const Node *n = find(tag);
  if (n == nullptr || tag == kRootTag) return gone;
  if (Node *p = find(n->parent)) std::erase(p->children, tag);
  std::vector<node_tag_t> todo{tag};
  while (!todo.empty()) {
    node_tag_t t = todo.back();
    todo.pop_back();
    auto it = nodes_.find(t);
    if (it == nodes_.end()) continue;
    todo.insert(todo.end(), it->second.children.begin(), it->second.children.end());
    gone.push_back(t);
    index_.erase(t);
    nodes_.erase(it);
  }
  return gone;
}
}  // namespace tavosim
