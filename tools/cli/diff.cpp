// SPDX-License-Identifier: MIT
// diff: two trees compared by path, each a snapshot file (tavosim's tree
// format, as `tavoctl snapshot` writes it) or the live tree ("-"). Nodes are
// matched by their paths, not their tags: a node removed and made again has
// another tag but is the same node to the person comparing. What is
// compared is everything else the snapshot holds of a node: kind,
// description, type and limits, value, instances and parameters.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commands.h"
#include "format.h"

namespace tavoctl {
namespace {

using Json = nlohmann::ordered_json;

// A path as its names, so that a group sorts just before its children.
using Key = std::vector<std::string>;
using Flat = std::map<Key, Json>;

struct BadInput {
  std::string message;
};

std::string path_of(const Key &k) {
  std::string p;
  for (const auto &n : k) p += "/" + n;
  return p.empty() ? "/" : p;
}

// Every node of the list under its path; the node without its children,
// its name and its tag. Values written as numbers or booleans (a tree
// written by hand) count as their text.
void flatten(const Json &list, Key &at, Flat &out, const std::string &where) {
  if (!list.is_array()) throw BadInput{where + ": \"nodes\" or \"children\" is not a list"};
  for (const auto &n : list) {
    if (!n.is_object() || !n.contains("name") || !n["name"].is_string())
      throw BadInput{where + ": a node under " + path_of(at) + " has no name"};
    at.push_back(n["name"].get<std::string>());
    Json rec = n;
    rec.erase("children");
    rec.erase("name");
    rec.erase("tag");
    if (rec.contains("value") && !rec["value"].is_string()) rec["value"] = rec["value"].dump();
    if (!out.emplace(at, rec).second) throw BadInput{where + ": two nodes at " + path_of(at)};
    if (n.contains("children")) flatten(n["children"], at, out, where);
    at.pop_back();
  }
}

Flat load(tavo::Session *s, const Options &o, const std::string &name, int &rc) {
  std::string text;
  if (name == "-") {
    std::ostringstream live;
    Options quiet = o;
    quiet.out = &live;
    rc = cmd_snapshot(*s, quiet, "", "", "");
    if (rc != kExitSuccess) return {};
    text = live.str();
  } else {
    std::ifstream f(name, std::ios::binary);
    std::ostringstream all;
    all << f.rdbuf();
    if (!f && !f.eof()) throw BadInput{name + ": cannot read it: " + std::strerror(errno)};
    if (!f.is_open()) throw BadInput{name + ": cannot read it: " + std::strerror(errno)};
    text = all.str();
  }
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("nodes"))
    throw BadInput{name + ": not a snapshot (a JSON object with \"nodes\")"};
  Flat flat;
  Key at;
  Json root = Json::object();
  if (doc.contains("description")) root["description"] = doc["description"];
  flat.emplace(at, root);
  flatten(doc["nodes"], at, flat, name);
  return flat;
}

std::string brief(const Json &rec) {
  if (rec.value("kind", "") == "property" && rec.contains("value"))
    return " = " + printable(rec["value"].get<std::string>());
  return " (" + printable(rec.value("kind", "node")) + ")";
}

// "description \"a\" -> \"b\", max 10 -> 20": the fields that differ.
std::string changes(const Json &a, const Json &b) {
  if (a.value("kind", "") == "property" && b.value("kind", "") == "property") {
    Json a2 = a, b2 = b;
    a2.erase("value");
    b2.erase("value");
    if (a2 == b2)
      return " = " + printable(a["value"].get<std::string>()) + " -> " +
             printable(b["value"].get<std::string>());
  }
  std::string out;
  auto field = [&](const std::string &key) {
    Json x = a.contains(key) ? a[key] : Json(), y = b.contains(key) ? b[key] : Json();
    if (x == y) return;
    auto shown = [](const Json &j) {
      return j.is_null() ? std::string("none")
                         : printable(j.is_string() ? j.get<std::string>() : j.dump());
    };
    out += (out.empty() ? ": " : ", ") + key + " " + shown(x) + " -> " + shown(y);
  };
  for (const auto &[key, v] : a.items()) field(key);
  for (const auto &[key, v] : b.items())
    if (!a.contains(key)) field(key);
  return out;
}

}  // namespace

int cmd_diff(tavo::Session *s, const Options &o, const std::string &a_name,
             const std::string &b_name) {
  Flat a, b;
  try {
    int rc = kExitSuccess;
    a = load(s, o, a_name, rc);
    if (rc == kExitSuccess) b = load(s, o, b_name, rc);
    if (rc != kExitSuccess) return rc;
  } catch (const BadInput &e) {
    std::cerr << "tavoctl: " << o.origin << "diff: " << printable(e.message) << '\n';
    return kExitInput;
  }
  Json added = Json::array(), removed = Json::array(), changed = Json::array();
  std::ostringstream lines;
  // Both maps are in path order: one pass over the two.
  auto ia = a.begin(), ib = b.begin();
  while (ia != a.end() || ib != b.end()) {
    if (ib == b.end() || (ia != a.end() && ia->first < ib->first)) {
      lines << "- " << printable(path_of(ia->first)) << brief(ia->second) << '\n';
      removed.push_back({{"path", path_of(ia->first)}, {"node", ia->second}});
      ++ia;
    } else if (ia == a.end() || ib->first < ia->first) {
      lines << "+ " << printable(path_of(ib->first)) << brief(ib->second) << '\n';
      added.push_back({{"path", path_of(ib->first)}, {"node", ib->second}});
      ++ib;
    } else {
      if (ia->second != ib->second) {
        lines << "~ " << printable(path_of(ia->first)) << changes(ia->second, ib->second) << '\n';
        changed.push_back({{"path", path_of(ia->first)}, {"from", ia->second}, {"to", ib->second}});
      }
      ++ia;
      ++ib;
    }
  }
  const bool same = added.empty() && removed.empty() && changed.empty();
  if (o.json)
    *o.out << Json({{"same", same}, {"added", added}, {"removed", removed}, {"changed", changed}})
                  .dump(2, ' ', false, Json::error_handler_t::replace)
           << '\n';
  else
    *o.out << lines.str();
  return same ? kExitSuccess : kExitDiffer;
}

}  // namespace tavoctl
