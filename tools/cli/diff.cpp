// SPDX-License-Identifier: MIT
// diff: two trees compared by path, each a snapshot file (tavosim's tree
// format, as `tavoctl snapshot` writes it) or the live tree ("-"). Nodes are
// matched by their paths, not their tags: a node removed and made again has
// another tag but is the same node to the person comparing. What is
// compared is everything else the snapshot holds of a node: kind,
// description, type and limits, value, instances and parameters.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "commands.h"
#include "file_read.h"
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

// How deep nodes may nest below the root: tavosim's tree-file loader takes
// no deeper tree, so no snapshot it serves or tavoctl writes is deeper.
constexpr int kMaxDepth = 64;

// A text field of a node, when there: a hand-written file may give any
// JSON there.
void check_text(const Json &n, const char *key, const Key &at, const std::string &where) {
  auto it = n.find(key);
  if (it != n.end() && !it->is_string())
    throw BadInput{where + ": \"" + key + "\" of " + path_of(at) + " is not a string"};
}

// Every node of the list under its path; the node without its children,
// its name and its tag. Values written as numbers or booleans (a tree
// written by hand) count as their text. Each node is copied once, without
// its subtree, so that time and memory grow with the file.
void flatten(const Json &list, Key &at, Flat &out, const std::string &where) {
  if (!list.is_array()) throw BadInput{where + ": \"nodes\" or \"children\" is not a list"};
  if (static_cast<int>(at.size()) >= kMaxDepth)
    throw BadInput{where + ": nodes nest more than " + std::to_string(kMaxDepth) +
                   " levels deep under " + path_of(at)};
  for (const auto &n : list) {
    auto name = n.is_object() ? n.find("name") : n.end();
    if (!n.is_object() || name == n.end() || !name->is_string())
      throw BadInput{where + ": a node under " + path_of(at) + " has no name"};
    at.push_back(name->get<std::string>());
    check_text(n, "kind", at, where);
    Json rec = Json::object();
    for (auto it = n.begin(); it != n.end(); ++it)
      if (it.key() != "children" && it.key() != "name" && it.key() != "tag")
        rec[it.key()] = it.value();
    if (auto v = rec.find("value"); v != rec.end() && !v->is_string()) *v = v->dump();
    if (!out.emplace(at, std::move(rec)).second)
      throw BadInput{where + ": two nodes at " + path_of(at)};
    if (auto c = n.find("children"); c != n.end()) flatten(*c, at, out, where);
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
    tavo::files::ReadOutcome f = tavo::files::read_file(name);
    if (!f.text) throw BadInput{name + ": cannot read it: " + std::strerror(f.error)};
    text = std::move(*f.text);
  }
  // Brackets nest two a level of nodes, and a few more inside a node:
  // a deeper file is refused while it is parsed, before it is held whole.
  constexpr int kMaxJsonDepth = 4 * kMaxDepth + 16;
  Json doc;
  try {
    doc = Json::parse(
        text,
        [&](int depth, Json::parse_event_t, Json &) {
          if (depth > kMaxJsonDepth)
            throw BadInput{name + ": brackets nest more than " + std::to_string(kMaxJsonDepth) +
                           " levels deep (nodes nest at most " + std::to_string(kMaxDepth) + ")"};
          return true;
        },
        false);
  } catch (const Json::exception &) {
    doc = Json(Json::value_t::discarded);
  }
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("nodes"))
    throw BadInput{name + ": not a snapshot (a JSON object with \"nodes\")"};
  Flat flat;
  Key at;
  Json root = Json::object();
  if (auto d = doc.find("description"); d != doc.end()) root["description"] = *d;
  flat.emplace(at, root);
  flatten(*doc.find("nodes"), at, flat, name);
  return flat;
}

// The value text of a node, or nothing when it has none.
std::optional<std::string> value_of(const Json &rec) {
  auto v = rec.find("value");
  if (v == rec.end()) return std::nullopt;
  return v->get<std::string>();  // flatten made every value a text
}

std::string brief(const Json &rec) {
  if (auto v = value_of(rec); rec.value("kind", "") == "property" && v)
    return " = " + printable(*v);
  return " (" + printable(rec.value("kind", "node")) + ")";
}

// "description \"a\" -> \"b\", max 10 -> 20": the fields that differ.
std::string changes(const Json &a, const Json &b) {
  if (a.value("kind", "") == "property" && b.value("kind", "") == "property") {
    Json a2 = a, b2 = b;
    a2.erase("value");
    b2.erase("value");
    auto va = value_of(a), vb = value_of(b);
    if (a2 == b2 && va && vb) return " = " + printable(*va) + " -> " + printable(*vb);
  }
  std::string out;
  auto field = [&](const std::string &key) {
    auto ix = a.find(key), iy = b.find(key);
    const Json x = ix != a.end() ? *ix : Json(), y = iy != b.end() ? *iy : Json();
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
    print_json(o, {{"same", same}, {"added", added}, {"removed", removed}, {"changed", changed}});
  else
    *o.out << lines.str();
  return same ? kExitSuccess : kExitDiffer;
}

}  // namespace tavoctl
