// tree.h - the tree of nodes that tavosim serves: groups, properties and
// actions, the checks of a value against its data type, and the loader of
// the tree file (JSON) with its messages that name the node and the field.
//
// The root is tag 1, named "root", a group, with parent 0. Tags given in the
// file are 2 or more and unique; the others are assigned upward from the
// highest tag given, in file order. Tags are never reused: a node created
// at run time takes the next tag even after others were deleted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_api.h"

namespace tavosim {

// node_type on the wire, and the type selector of api 101 .. 103 (0: any).
enum class Kind : unsigned char {
  group = TAVO_NODE_GROUP,
  property = TAVO_NODE_PROPERTY,
  action = TAVO_NODE_ACTION,
};

// data_type of a node, datatype of a parameter.
enum class DataType : unsigned char {
  none = TAVO_DATATYPE_NONE,
  string = TAVO_DATATYPE_STRING,            // minval .. maxval characters, maxval at most 255
  integer = TAVO_DATATYPE_INTEGER,          // decimal int32 in minval .. maxval
  boolean = TAVO_DATATYPE_BOOLEAN,          // "true" or "false"
  ipv4 = TAVO_DATATYPE_IPV4,                // dotted quad
  enumeration = TAVO_DATATYPE_ENUMERATION,  // one of the comma-separated words of list
};

// The names of kinds and data types in tree files, state files and
// messages: "group", "property", "action"; "none", "string", "integer",
// "boolean", "ipv4", "enum".
std::string_view kind_name(Kind k);
std::optional<Kind> kind_from_name(std::string_view name);

inline constexpr node_tag_t kRootTag = TAVO_ROOT_TAG;
// The highest tag a node may have: far below INT_MAX, so that assigning the
// next tag can never overflow.
inline constexpr node_tag_t kMaxTag = 999999999;
inline constexpr int kMaxNameChars = TAVO_NAME_LEN - 1;    // 34
inline constexpr int kMaxDescChars = TAVO_DESC_LEN - 1;    // 1697
inline constexpr int kMaxValueChars = TAVO_VALUE_LEN - 1;  // 255

// What a value must look like.
struct ValueType {
  DataType type = DataType::none;
  int minval = 0;
  int maxval = 0;
  std::string list;  // enumeration: comma-separated words
};

// The verdict on a value: status 0, or the status to answer and why.
struct Verdict {
  TAVO_status_t status = TAVO_STATUS_SUCCESS;
  std::string why;
  explicit operator bool() const { return status == TAVO_STATUS_SUCCESS; }
};

Verdict check_value(const ValueType &type, std::string_view text);

// The message of a JSON library error, without its "[json.exception...]" tag.
std::string json_error_text(const nlohmann::json::exception &e);

// Texts the daemon keeps are UTF-8 (the state file is JSON).
bool is_utf8(std::string_view text);

// s in double quotes, with quotes, backslashes and control characters
// escaped, so that a message or a log line stays one line whatever a client
// sent.
std::string in_quotes(std::string_view s);

std::string_view datatype_name(DataType t);
std::optional<DataType> datatype_from_name(std::string_view name);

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

// A failure to load a tree, a template or a state entry. The message names
// the node path and the field; status is what a client is answered when the
// failure happens at run time (a template filled with parameters).
class TreeError : public std::runtime_error {
 public:
  TreeError(const std::string &message, TAVO_status_t status = TAVO_STATUS_INVALID_VALUE)
      : std::runtime_error(message), status_(status) {}
  TAVO_status_t status() const { return status_; }

 private:
  TAVO_status_t status_;
};

class Tree {
 public:
  Tree();  // the root alone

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

  // Adds n as the last child of n.parent (which must exist).
  void attach(Node n);
  // Removes the node and its subtree; returns the tags removed.
  std::vector<node_tag_t> remove(node_tag_t tag);

  node_tag_t next_tag() const { return next_tag_; }
  node_tag_t take_tag() { return next_tag_++; }
  void reserve_tag(node_tag_t tag) {
    if (tag >= next_tag_ && tag < kMaxTag) next_tag_ = tag + 1;
  }
  // Whether n more nodes can take tags.
  bool tags_left(std::size_t n) const {
    return static_cast<std::size_t>(kMaxTag - next_tag_) + 1 >= n;
  }

  // Every node, in no particular order.
  const std::map<node_tag_t, Node> &nodes() const { return nodes_; }

 private:
  std::map<node_tag_t, Node> nodes_;
  node_tag_t next_tag_ = kRootTag + 1;
};

// A loaded tree file: the tree and its fault rules (texts as for --fault).
struct TreeFile {
  Tree tree;
  std::vector<std::string> faults;
  std::map<node_tag_t, std::string> file_values;  // values as loaded, by tag
};

// Parses and checks a tree file. source names it in messages
// ("tree.json: /Port: ..."). Throws TreeError.
TreeFile load_tree(std::string_view json_text, std::string_view source);

// The built-in tree, embedded in the program.
std::string_view builtin_tree_json();

// Node definitions at run time. how says how the definition's tags are found:
// template_fill: the definition is a template already filled with the
// parameters; it may not give tags, every node takes the next tag.
// state: the definition was written to the state file and gives every tag.
enum class Origin { template_fill, state };

// Builds the definition j (one node and its subtree) under parent and
// attaches it, returning the tags of the new nodes in creation order.
// Nothing is attached when it throws (TreeError).
std::vector<node_tag_t> add_subtree(Tree &tree, node_tag_t parent, const nlohmann::json &j,
                                    Origin how);

// Fills a template: {1} .. {6} in the names, descriptions and values of the
// template's nodes become the parameter values; actions keep their own
// "params" and "run" untouched.
nlohmann::json fill_template(const nlohmann::json &tmpl, const std::vector<std::string> &params);
std::string fill_text(std::string_view text, const std::vector<std::string> &params);

// The definition of a node and its subtree in the tree-file format, tags
// included: what the state file keeps of created nodes.
nlohmann::json node_to_json(const Tree &tree, node_tag_t tag);

}  // namespace tavosim
