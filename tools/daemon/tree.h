// SPDX-License-Identifier: MIT
// tree.h - the tree of nodes that tavosim serves: groups, properties and
// actions. Values are in values.h, the tree file in tree_file.h.
//
// The root is tag 1, named "root", a group, with parent 0. Tags given in the
// file are 2 or more and unique; the others are assigned upward from the
// highest tag given, in file order. Tags are never reused: a node created
// at run time takes the next tag even after others were deleted.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "input_error.h"
#include "tavo_api.h"
#include "text.h"
#include "values.h"

namespace tavosim {

inline constexpr node_tag_t kRootTag = TAVO_ROOT_TAG;
// The highest tag a node may have: far below INT_MAX, so that assigning the
// next tag can never overflow.
inline constexpr node_tag_t kMaxTag = 999999999;
// How deep nodes nest below the root (/a/b is depth 2): far deeper than any
// adapter's tree, and shallow enough that reading, writing and walking a
// tree recursively never comes near the stack's end.
inline constexpr int kMaxDepth = 64;
// How deep brackets may nest in a tree or state file, checked before the
// JSON is parsed: each level of nodes takes two ({"children": [), an
// action's templates and parameters a few more.
inline constexpr int kMaxJsonDepth = 4 * kMaxDepth + 16;

// The path of the child named name of the node at parent_path: "/Port"
// under "/", "/Port/Link" under "/Port".
inline std::string child_path(std::string_view parent_path, std::string_view name) {
  std::string p(parent_path);
  if (!p.ends_with('/')) p += '/';
  return p.append(name);
}

struct Param {
  bool mandatory = false;
  std::string name;
  std::string description;
  ValueType type;
  std::optional<std::string> default_value;  // stands in for an empty row
};

// What running an action does, in this order: delete, create, set,
// persistent. Texts may name a parameter's value as {1} .. {6}.
struct ActionDef {
  std::vector<Param> params;
  std::vector<std::string> deletes;                       // paths of nodes to delete
  std::vector<nlohmann::json> creates;                    // node templates
  std::vector<std::pair<std::string, std::string>> sets;  // path, value
  bool persistent = false;
  nlohmann::json source;  // {"params": ..., "run": ...} as written, for the state file
};

struct Node {
  node_tag_t tag = 0;
  node_tag_t parent = 0;
  Kind kind = Kind::group;
  std::string name;
  std::string description;
  ValueType type;
  std::string value;  // properties
  bool readonly = false;
  // A back-end message (index of tavo_backend_error_strings) for the
  // last-status text when a write to the property, or a run of the action,
  // is refused.
  std::optional<int> message;
  std::vector<instance_t> instances;
  std::vector<node_tag_t> children;         // in file (or creation) order
  std::shared_ptr<const ActionDef> action;  // actions; shared, so copies are cheap
  bool from_file = false;                   // loaded from the tree file (not created at run time)
};

class Tree {
 public:
  Tree();  // the root alone
  // A copy indexes its own nodes; a move keeps them where they are.
  Tree(const Tree &other);
  Tree &operator=(const Tree &other);
  Tree(Tree &&) noexcept = default;
  Tree &operator=(Tree &&) noexcept = default;

  const Node *find(node_tag_t tag) const;
  Node *find(node_tag_t tag);
  const Node &root() const { return *find(kRootTag); }
  std::size_t size() const { return nodes_.size(); }

  // "/" for the root, "/Port/Network/IPAddress" for the others.
  std::string path(node_tag_t tag) const;
  const Node *child(node_tag_t parent, std::string_view name) const;
  // An absolute path ("/Port/Link"), "." for the context, or a path
  // relative to the context ("Status", "disk1/Status").
  const Node *resolve(std::string_view path, node_tag_t context) const;
  // True when tag lies in the subtree of top (top included).
  bool within(node_tag_t tag, node_tag_t top) const;

  // Adds n as the last child of n.parent (which must exist). Throws
  // InputError when n.tag is in use: a node is never overwritten.
  void attach(Node n);
  // How deep the node lies: 0 for the root, 1 for its children.
  int depth(node_tag_t tag) const;
  // Removes the node and its subtree; returns the tags removed.
  std::vector<node_tag_t> remove(node_tag_t tag);

  node_tag_t next_tag() const { return next_tag_; }
  // The next free tag; only when tags_left(1).
  node_tag_t take_tag() { return next_tag_++; }
  // Makes tags up to tag (at most kMaxTag) taken; next_tag() is then past
  // it, kMaxTag + 1 once the highest is used (no tag is left).
  void reserve_tag(node_tag_t tag) {
    if (tag >= next_tag_ && tag <= kMaxTag) next_tag_ = tag + 1;
  }
  // Whether n more nodes can take tags.
  bool tags_left(std::size_t n) const {
    return static_cast<std::size_t>(kMaxTag + 1 - next_tag_) >= n;
  }

  // Every node, in no particular order.
  const std::map<node_tag_t, Node> &nodes() const { return nodes_; }

 private:
  void reindex();

  std::map<node_tag_t, Node> nodes_;  // in tag order, as the state file lists them
  // Every node of nodes_ by tag: every request finds one or more nodes,
  // and a search of the map costs a cache miss a level (15 levels for
  // 20,000 nodes).
  std::unordered_map<node_tag_t, Node *> index_;
  node_tag_t next_tag_ = kRootTag + 1;
};

}  // namespace tavosim
