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
// and the word list of an enumeration property (its description carries no
// list; the current value is written as its one word, so the value loads).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands.h"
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

Json node_json(tavo::Session &s, const std::vector<WalkedNode> &nodes, std::size_t i) {
  const WalkedNode &n = nodes[i];
  Json j;
  j["kind"] = tavo::to_string(n.info.kind);
  j["name"] = n.name;
  j["tag"] = n.tag;
  if (!n.info.description.empty()) j["description"] = n.info.description;
  try {
    if (auto in = s.instances(n.parent, n.name); !in.empty()) j["instances"] = in;
  } catch (const tavo::Error &e) {
    if (e.connection_lost()) throw;  // else: the node has none
  }
  switch (n.info.kind) {
    case tavo::Kind::property:
      // A value that cannot be read is not made up: the snapshot fails.
      if (n.value_error) throw Failure{n.path, *n.value_error};
      put_type(j, n.info.data_type, n.info.minval, n.info.maxval, *n.value);
      j["value"] = *n.value;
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
      break;
    }
    default: {
      Json cs = Json::array();
      for (std::size_t c : n.children) cs.push_back(node_json(s, nodes, c));
      if (!cs.empty()) j["children"] = std::move(cs);
      break;
    }
  }
  return j;
}

// Writes text to path through a temporary beside it renamed over it, so that
// a snapshot that fails half-way leaves the file as it was.
bool replace_file(const std::string &path, const std::string &text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (f.flush() && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  }
  std::cerr << "tavoctl: snapshot: cannot write " << path << ": " << std::strerror(errno) << '\n';
  std::remove(tmp.c_str());
  return false;
}

}  // namespace

int cmd_snapshot(tavo::Session &s, const Options &o, const std::string &out_path,
                 const std::string &state_path) {
  Json doc;
  Json state;
  try {
    WalkOptions w;
    w.params = true;
    std::vector<WalkedNode> nodes = walk(s, {0, tavo::root_tag}, "/", w);
    if (!nodes[0].info.description.empty()) doc["description"] = nodes[0].info.description;
    Json top = Json::array();
    for (std::size_t c : nodes[0].children) top.push_back(node_json(s, nodes, c));
    doc["nodes"] = std::move(top);
    if (!state_path.empty()) {
      node_tag_t highest = tavo::root_tag;
      for (const auto &n : nodes) highest = std::max(highest, n.tag);
      Json persistent = Json::array();
      for (node_tag_t t : s.persistent_nodes()) {
        tavo::Persistence p = s.persistence(t);
        persistent.push_back(
            {{"node", t}, {"context", p.context}, {"action", p.action}, {"params", p.params}});
      }
      state = {{"tavosim_state", 1},       {"next_tag", highest + 1},
               {"values", Json::object()}, {"deleted", Json::array()},
               {"created", Json::array()}, {"persistent", std::move(persistent)}};
    }
  } catch (const tavo::Error &e) {
    throw Failure{"/", e};
  }
  auto text = [](const Json &j) {
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + '\n';
  };
  if (out_path.empty()) {
    *o.out << text(doc);
  } else if (!replace_file(out_path, text(doc))) {
    return kExitFile;
  }
  if (!state_path.empty() && !replace_file(state_path, text(state))) return kExitFile;
  return kExitSuccess;
}

}  // namespace tavoctl
