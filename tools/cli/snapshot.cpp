// SPDX-License-Identifier: MIT
// snapshot: the whole tree as the client sees it, written in tavosim's tree
// format, so that `tavosim --tree FILE` serves the same tree back: the same
// tags, names, kinds, descriptions, types, values, instances and parameters.
//
// The tree format has no place for persistent calls; tavosim's state file
// has, so with --state they are written there (with nothing else changed),
// and `tavosim --tree FILE --state STATE` serves them back too.
//
// What the client cannot see is not written: whether a property is
// read-only, what an action does when it runs, the defaults of parameters,
// back-end messages, and the word list of an enumeration property (its
// description carries no list; the current value is written as its one
// word, so the value loads). With --base TREE these come from the tree
// file the daemon was started from: a node of the base at the same path and
// of the same kind lends them, while everything the client sees (tags,
// values, types, children) is the daemon's.
#include <algorithm>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "file_read.h"
#include "file_write.h"
#include "params.h"
#include "value_rules.h"
#include "walk.h"

namespace tavoctl {
namespace {

using Json = nlohmann::ordered_json;

bool limited(tavo::DataType t) {
  return t == tavo::DataType::string || t == tavo::DataType::integer;
}

// The value rule of a property or parameter, as the tree format writes it.
void put_type(Json &j, tavo::DataType type, int minval, int maxval, const std::string &list) {
  // A value always has a type; "none" is not one the format takes.
  if (type == tavo::DataType::none) type = tavo::DataType::string;
  j["datatype"] = tavo::to_string(type);
  if (limited(type)) {
    j["min"] = minval;
    j["max"] = maxval;
  }
  if (type == tavo::DataType::enumeration) j["list"] = list;
}

// The tree file given with --base: its nodes by path.
class Base {
 public:
  // Reads the file. Throws UsageError when it is not a tree file's JSON.
  explicit Base(const std::string &path);
  // The base's node at path when it is of that kind, else nullptr.
  const Json *node(const std::string &path, tavo::Kind kind) const;

 private:
  // tavosim serves no tree deeper than this; deeper bases are refused
  // rather than walked on the stack.
  static constexpr int kMaxDepth = 64;
  void index(const Json &children, const std::string &parent, int depth);

  std::string path_;
  Json doc_;
  std::map<std::string, const Json *> by_path_;  // into doc_, which is never changed
};

Base::Base(const std::string &path) : path_(path) {
  tavo::files::ReadOutcome text = tavo::files::read_file(path);
  if (!text.text) throw UsageError("--base " + path + ": cannot be read");
  // The parser keeps its own stack (it does not recurse), so even a hostile
  // nesting is read safely; index() then refuses what is too deep.
  doc_ = Json::parse(*text.text, nullptr, false);
  if (doc_.is_discarded() || !doc_.is_object())
    throw UsageError("--base " + path + ": not a tree file (a JSON object)");
  if (doc_.contains("nodes")) index(doc_["nodes"], "", 1);
}

void Base::index(const Json &children, const std::string &parent, int depth) {
  if (!children.is_array()) return;
  if (depth > kMaxDepth)
    throw UsageError("--base " + path_ + ": " + parent + ": nodes nest deeper than " +
                     std::to_string(kMaxDepth) + " levels");
  for (const Json &c : children) {
    if (!c.is_object() || !c.contains("name") || !c["name"].is_string()) continue;
    const std::string p = parent + "/" + c["name"].get<std::string>();
    by_path_.emplace(p, &c);
    if (c.contains("children")) index(c["children"], p, depth + 1);
  }
}

const Json *Base::node(const std::string &path, tavo::Kind kind) const {
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return nullptr;
  const Json &j = *it->second;
  if (!j.contains("kind") || j["kind"] != tavo::to_string(kind)) return nullptr;
  return &j;
}

// A value as the tree format may write it (a string, an integer or a
// boolean), as text; nullopt for anything else.
std::optional<std::string> value_text(const Json &v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return v.dump();
  return std::nullopt;
}

bool fits(tavo::DataType type, int minval, int maxval, const std::string &list,
          const std::string &text) {
  return tavo::value_rules::check(static_cast<int>(type), minval, maxval, list, text) ==
         tavo::value_rules::Broken::none;
}

// What a property of the base lends: its read-only mark, its message, and
// its enum words when the daemon's value is one of them.
void merge_property(Json &j, const Json &base, const WalkedNode &n) {
  if (base.contains("readonly")) j["readonly"] = base["readonly"];
  if (base.contains("message")) j["message"] = base["message"];
  if (n.info.data_type == tavo::DataType::enumeration && base.contains("list") &&
      base["list"].is_string()) {
    const std::string list = base["list"].get<std::string>();
    if (fits(n.info.data_type, 0, 0, list, *n.value)) j["list"] = list;
  }
}

// What an action of the base lends: what it does when run, its message, and
// the defaults of parameters of the same name that the daemon's rule takes.
void merge_action(Json &j, const Json &base, const WalkedNode &n) {
  if (base.contains("run")) j["run"] = base["run"];
  if (base.contains("message")) j["message"] = base["message"];
  if (!j.contains("params") || !base.contains("params") || !base["params"].is_array()) return;
  for (std::size_t k = 0; k < n.params.size(); ++k) {
    const tavo::Param &p = n.params[k];
    for (const Json &bp : base["params"]) {
      if (!bp.is_object() || bp.value("name", "") != p.name || !bp.contains("default")) continue;
      std::optional<std::string> d = value_text(bp["default"]);
      if (d && fits(p.type, p.minval, p.maxval, p.list, *d)) j["params"][k]["default"] = *d;
    }
  }
}

Json node_json(tavo::Session &s, const std::vector<WalkedNode> &nodes, std::size_t i,
               const Base *base) {
  const WalkedNode &n = nodes[i];
  const Json *from = base != nullptr ? base->node(n.path, n.info.kind) : nullptr;
  Json j;
  j["kind"] = tavo::to_string(n.info.kind);
  j["name"] = n.name;
  j["tag"] = n.tag;
  if (!n.info.description.empty()) j["description"] = n.info.description;
  if (!n.instances.empty()) j["instances"] = n.instances;
  switch (n.info.kind) {
    case tavo::Kind::property:
      // A value that cannot be read is not made up: the snapshot fails.
      if (n.value_error) throw Failure{n.path, *n.value_error};
      put_type(j, n.info.data_type, n.info.minval, n.info.maxval, *n.value);
      j["value"] = *n.value;
      if (from != nullptr) merge_property(j, *from, n);
      break;
    case tavo::Kind::action: {
      Json ps = Json::array();
      for (const auto &p : n.params) {
        Json pj;
        pj["name"] = p.name;
        if (!p.description.empty()) pj["description"] = p.description;
        put_type(pj, p.type, p.minval, p.maxval, p.list);
        if (p.mandatory) pj["mandatory"] = true;
        ps.push_back(std::move(pj));
      }
      if (!ps.empty()) j["params"] = std::move(ps);
      if (from != nullptr) merge_action(j, *from, n);
      break;
    }
    default: {
      Json cs = Json::array();
      for (std::size_t c : n.children) cs.push_back(node_json(s, nodes, c, base));
      if (!cs.empty()) j["children"] = std::move(cs);
      break;
    }
  }
  return j;
}

// Writes text to path whole or not at all (a snapshot holds secrets such as
// CHAPSecret: the file keeps its mode), or in place when path is a FIFO,
// a device or standard output.
bool replace_file(const std::string &path, const std::string &text) {
  tavo::files::Outcome w = tavo::files::write_file(path, text);
  if (w.ok) return true;
  std::cerr << "tavoctl: snapshot: cannot write " << path << ": " << w.error << '\n';
  return false;
}

}  // namespace

int cmd_snapshot(tavo::Session &s, const Options &o, const std::string &out_path,
                 const std::string &state_path, const std::string &base_path) {
  std::optional<Base> base;
  if (!base_path.empty()) base.emplace(base_path);
  Json doc;
  Json state;
  try {
    WalkOptions w;
    w.params = true;
    w.instances = true;
    w.window = o.window;
    std::vector<WalkedNode> nodes = walk(s, {0, tavo::root_tag}, "/", w);
    if (!nodes[0].info.description.empty()) doc["description"] = nodes[0].info.description;
    Json top = Json::array();
    for (std::size_t c : nodes[0].children)
      top.push_back(node_json(s, nodes, c, base ? &*base : nullptr));
    doc["nodes"] = std::move(top);
    if (!state_path.empty()) {
      node_tag_t highest = tavo::root_tag;
      std::map<node_tag_t, std::string> paths;
      for (const auto &n : nodes) {
        highest = std::max(highest, n.tag);
        paths.emplace(n.tag, n.path);
      }
      Json persistent = Json::array();
      for (node_tag_t t : s.persistent_nodes()) {
        tavo::Persistence p = s.persistence(t);
        persistent.push_back({{"node", t},
                              {"path", paths[t]},
                              {"context", p.context},
                              {"action", p.action},
                              {"params", p.params}});
      }
      // Format 2: each entry names its node's path beside its tag.
      state = {{"tavosim_state", 2},       {"next_tag", highest + 1},
               {"values", Json::object()}, {"deleted", Json::array()},
               {"created", Json::array()}, {"persistent", std::move(persistent)}};
    }
  } catch (const tavo::Error &e) {
    throw Failure{"/", e};
  }
  if (out_path.empty()) {
    print_json(o, doc);
  } else if (!replace_file(out_path, json_text(doc))) {
    return kExitFile;
  }
  if (!state_path.empty() && !replace_file(state_path, json_text(state))) return kExitFile;
  return kExitSuccess;
}

}  // namespace tavoctl
