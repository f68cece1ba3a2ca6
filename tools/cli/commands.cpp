// SPDX-License-Identifier: MIT
#include "commands.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "format.h"
#include "params.h"
#include "walk.h"

namespace tavoctl {
namespace {

using Json = nlohmann::ordered_json;

// Runs f; a tavo::Error becomes a Failure at `path`.
template <typename F>
auto at(const std::string &path, F &&f) -> decltype(f()) {
  try {
    return f();
  } catch (const tavo::Error &e) {
    throw Failure{path, e};
  }
}

// "#12 /Port/Network", or "#12" when the node's path cannot be had.
std::string tag_and_path(tavo::Session &s, node_tag_t tag) {
  try {
    return "#" + std::to_string(tag) + " " + s.path_of(tag);
  } catch (const tavo::Error &e) {
    if (e.connection_lost()) throw;
    return "#" + std::to_string(tag);
  }
}

Json path_or_null(tavo::Session &s, node_tag_t tag) {
  try {
    return s.path_of(tag);
  } catch (const tavo::Error &e) {
    if (e.connection_lost()) throw;
    return nullptr;
  }
}

std::string type_text(const tavo::NodeInfo &info) {
  std::string rule = describe_type(info.data_type, info.minval, info.maxval, "");
  std::string name(tavo::to_string(info.data_type));
  // The list of an enumeration property is not part of its description.
  if (info.data_type == tavo::DataType::enumeration || rule.empty()) return name;
  return name + ", " + rule;
}

Json info_json(const tavo::NodeInfo &info) {
  Json j;
  j["kind"] = tavo::to_string(info.kind);
  j["description"] = info.description;
  if (info.kind == tavo::Kind::property) {
    j["datatype"] = tavo::to_string(info.data_type);
    j["min"] = info.minval;
    j["max"] = info.maxval;
  }
  return j;
}

Json params_json(const std::vector<tavo::Param> &params) {
  Json a = Json::array();
  for (const auto &p : params) {
    Json j;
    j["name"] = p.name;
    j["mandatory"] = p.mandatory;
    j["datatype"] = tavo::to_string(p.type);
    j["min"] = p.minval;
    j["max"] = p.maxval;
    j["list"] = p.list;
    j["description"] = p.description;
    a.push_back(std::move(j));
  }
  return a;
}

// brief: of what a description holds, the kind alone.
Json tree_json(const std::vector<WalkedNode> &nodes, std::size_t i, bool brief) {
  const WalkedNode &n = nodes[i];
  Json j;
  j["tag"] = n.tag;
  j["name"] = n.name;
  j["path"] = n.path;
  if (brief)
    j["kind"] = tavo::to_string(n.info.kind);
  else
    j.update(info_json(n.info));
  if (n.value) j["value"] = *n.value;
  if (n.value_error)
    j["value_error"] = {{"code", n.value_error->code()}, {"text", n.value_error->text()}};
  if (n.expanded) {  // a group below the depth shown has no list, not an empty one
    Json children = Json::array();
    for (std::size_t c : n.children) children.push_back(tree_json(nodes, c, brief));
    j["children"] = std::move(children);
  }
  return j;
}

std::string value_cell(const WalkedNode &n) {
  if (n.value) return printable(*n.value);
  if (n.value_error) return "<" + n.value_error->text() + ">";
  return {};
}

}  // namespace

std::string json_text(const Json &doc, bool one_line) {
  return doc.dump(one_line ? -1 : 2, ' ', false, Json::error_handler_t::replace) + '\n';
}

void print_json(const Options &o, const Json &doc) {
  *o.out << json_text(doc, o.json_lines);
}

namespace {

bool same_but_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The path of the one node that `path` names when its names are read
// without regard to case ("/port/network/mtu"), or "" when there is none
// or more than one could be meant. Asked only after the path failed.
std::string case_match(tavo::Session &s, const std::string &path) {
  if (path.empty() || path.front() != '/') return {};
  node_tag_t at = tavo::root_tag;
  std::string found;
  for (std::size_t from = 1; from < path.size();) {
    std::size_t end = std::min(path.find('/', from), path.size());
    const std::string_view name = std::string_view(path).substr(from, end - from);
    from = end + 1;
    if (name.empty()) continue;
    std::optional<node_tag_t> next;
    std::string next_name;
    for (node_tag_t child : s.child_tags(at)) {
      std::string child_name = s.node_name(child);
      if (!same_but_case(child_name, name)) continue;
      if (next) return {};  // two names differ from it only in case
      next = child;
      next_name = std::move(child_name);
    }
    if (!next) return {};
    found += "/" + next_name;
    at = *next;
  }
  return found == path ? std::string() : found;
}

}  // namespace

tavo::NodeRef locate(tavo::Session &s, const std::string &path) {
  try {
    return s.lookup(path);
  } catch (const tavo::Error &e) {
    // The daemon calls a name or tag it does not know an invalid value, as
    // tavoctl does a path it cannot read; other answers (busy, a status
    // outside the table) keep their own codes.
    const bool unresolved = !e.connection_lost() && (e.code() == TAVO_STATUS_INVALID_VALUE ||
                                                     e.code() == TAVO_STATUS_INVALID_SIZE);
    Failure f{path, e, unresolved, {}};
    if (unresolved) {
      try {
        f.suggestion = case_match(s, path);
      } catch (const tavo::Error &) {
        // No suggestion then; the failure itself is what is reported.
      }
    }
    throw f;
  }
}

int exit_code(const tavo::Error &e) {
  if (e.connection_lost()) return kExitLost;
  if (e.code() > 0 && e.code() < TAVO_STATUS_COUNT) return kExitStatusBase + e.code();
  return kExitOtherStatus;
}

int exit_code(const Failure &f) {
  return f.unresolved ? kExitNoNode : exit_code(f.error);
}

namespace {

// What the daemon's last status text adds to the status name and the path
// the line names already. Its texts often start by restating the status,
// in the back-end's words ("Invalid value. Please use valid value.") or
// the table's ("Value out of range: "), and then name the node's path;
// both are left out, so that each thing is said once.
std::string what_it_adds(std::string why, const std::string &name, const std::string &path) {
  // Drops head when the text starts with it, followed by ".", ":" or the
  // end, and the blanks after that.
  auto drop = [&](std::string_view head, bool any_case) {
    if (head.empty() || why.size() < head.size()) return false;
    const std::string_view start = std::string_view(why).substr(0, head.size());
    if (any_case ? !same_but_case(start, head) : start != head) return false;
    std::size_t end = head.size();
    if (end < why.size() && why[end] != '.' && why[end] != ':') return false;
    while (end < why.size() && (why[end] == '.' || why[end] == ':' || why[end] == ' ')) ++end;
    why.erase(0, end);
    return true;
  };
  // "Invalid value. Please use valid value.": the status and the same
  // advice again.
  if (drop(name, true) && name.starts_with("Invalid "))
    drop("Please use valid " + name.substr(std::string_view("Invalid ").size()), true);
  drop(path, false);
  return why;
}

}  // namespace

int report_failure(const Options &o, const Failure &f) {
  std::string line = "tavoctl: " + o.origin + o.command;
  if (!f.path.empty()) line += " " + f.path;
  line += ": ";
  if (f.error.connection_lost()) {
    // Why: "no answer within 0.3 s", "the daemon closed the connection".
    line += f.error.reason_text().empty() ? "the connection to the daemon was lost"
                                          : f.error.reason_text();
  } else {
    // The status, and why: what tavoctl found before sending, or what the
    // daemon's own last status text adds to it ("Value out of range:
    // \"1\" is not in 576 to 9000"). For a path that names no node the
    // status says nothing more.
    const std::string &name = f.error.text();
    std::string why;
    if (const auto &last = f.error.last_status(); last && last->code != TAVO_STATUS_SUCCESS)
      why = what_it_adds(last->text, name, f.unresolved ? std::string() : f.path);
    if (f.unresolved)
      line += why.empty() ? "no such node" : "no such node: " + why;
    else if (why.starts_with(name))
      line += why;  // "Value out of range (576..9000)" stands alone
    else
      line += why.empty() ? name : name + ": " + why;
    if (!f.error.detail().empty()) line += " (" + f.error.detail() + ")";
    if (!f.suggestion.empty()) line += "; did you mean " + f.suggestion + "?";
  }
  std::cerr << printable(line) << '\n';
  return exit_code(f);
}

std::string PortInfo::where() const {
  return std::to_string(number) + " (" + source + (note.empty() ? "" : "; " + note) + ")";
}

PortInfo daemon_port(int given) {
  PortInfo p;
  if (given != 0) {
    p.number = given;
    p.source = "--port";
    return p;
  }
  // The library's own rule, as a session opened "as configured" applies it.
  int source = TAVO_PORT_FROM_DEFAULT, passed_over = 0;
  (void)TAVO_get_daemon_port(&p.number, &source, &passed_over);
  p.source = source == TAVO_PORT_FROM_ENVIRONMENT ? "TAVO_TCP_PORT"
             : source == TAVO_PORT_FROM_FILE      ? "/etc/tavo.conf"
                                                  : "the default";
  if (passed_over != 0) {
    const char *env = std::getenv("TAVO_TCP_PORT");
    p.note = "TAVO_TCP_PORT=\"" + printable(env ? env : "") + "\" is no port, passed over";
  }
  return p;
}

int cmd_tree(tavo::Session &s, const Options &o, const std::string &path, int depth, bool brief) {
  std::vector<WalkedNode> nodes = at(path, [&] {
    tavo::NodeRef ref = locate(s, path);
    WalkOptions w;
    w.max_depth = depth;
    w.window = o.window;
    // Brief: each child's kind from its parent's lists by kind, in place
    // of a description of every node.
    w.descriptions = !brief;
    w.every_kind = true;
    return walk(s, ref, s.path_of(ref.tag), w);
  });
  if (o.json) {
    print_json(o, tree_json(nodes, 0, brief));
    return kExitSuccess;
  }
  std::vector<Column> columns{{"TAG", 10, true},
                              {"NAME", 32},
                              {"KIND", 8},
                              {"VALUE", brief ? std::size_t{0} : std::size_t{20}}};
  if (!brief) columns.push_back({"DESCRIPTION", 0});
  Table t(columns, !o.quiet);
  for (const auto &n : nodes) {
    std::vector<std::string> row{std::to_string(n.tag),
                                 std::string(2 * n.depth, ' ') + printable(n.name),
                                 std::string(tavo::to_string(n.info.kind)), value_cell(n)};
    if (!brief) row.push_back(printable(n.info.description));
    t.add(std::move(row));
  }
  t.print(*o.out, o.width);
  return kExitSuccess;
}

int cmd_walk(tavo::Session &s, const Options &o, const std::string &path) {
  std::vector<WalkedNode> nodes = at(path, [&] {
    tavo::NodeRef ref = locate(s, path);
    WalkOptions w;
    w.descriptions = false;  // path = value needs no description
    w.window = o.window;
    return walk(s, ref, s.path_of(ref.tag), w);
  });
  int rc = kExitSuccess;
  Json doc = Json::object();
  for (const auto &n : nodes) {
    if (n.info.kind != tavo::Kind::property) continue;
    if (n.value_error) {
      // The others are still listed; the first failure sets the exit code.
      int code = report_failure(o, Failure{n.path, *n.value_error});
      if (rc == kExitSuccess) rc = code;
      continue;
    }
    if (o.json)
      doc[n.path] = *n.value;
    else
      *o.out << printable(n.path) << " = " << printable(*n.value) << '\n';
  }
  if (o.json) print_json(o, doc);
  return rc;
}

int cmd_get(tavo::Session &s, const Options &o, const std::vector<std::string> &paths) {
  int rc = kExitSuccess;
  Json doc = Json::object();
  Table t({{"PATH", 40}, {"VALUE", 0}}, false);
  std::string only;
  for (const auto &path : paths) {
    try {
      std::string value = at(path, [&] {
        if (o.read_ahead != nullptr) {
          if (auto it = o.read_ahead->values.find(path); it != o.read_ahead->values.end())
            return it->second;
          if (o.read_ahead->lost) throw *o.read_ahead->lost;
        }
        return s.get(locate(s, path));
      });
      doc[path] = value;
      t.add({printable(path), printable(value)});
      only = value;
    } catch (const Failure &f) {
      // Later paths are still read; the first failure sets the exit code.
      int code = report_failure(o, f);
      if (rc == kExitSuccess) rc = code;
      if (code == kExitLost) break;
    }
  }
  if (o.json)
    print_json(o, doc);
  else if (paths.size() == 1 && rc == kExitSuccess)
    *o.out << printable(only) << '\n';  // a single value alone, for scripts
  else if (!t.empty())
    t.print(*o.out, o.width);
  return rc;
}

int cmd_set(tavo::Session &s, const Options &, const std::string &path, const std::string &value) {
  at(path, [&] { s.set(locate(s, path), value); });
  return kExitSuccess;
}

int cmd_run(tavo::Session &s, const Options &o, const std::string &path, const std::string &context,
            const std::vector<std::string> &args) {
  std::vector<tag_t> created = at(path, [&] {
    tavo::NodeRef ref = locate(s, path);
    node_tag_t group = ref.parent;
    try {
      if (!context.empty()) group = locate(s, context).tag;
    } catch (Failure &f) {
      f.path = path + " --context " + context;
      throw;
    }
    // Checked here, before anything is sent: a refused parameter never
    // reaches the daemon.
    std::vector<std::string> rows = assign_params(s.params(ref.tag), args);
    return s.run(group, ref.tag, rows);
  });
  if (o.json) {
    Json a = Json::array();
    for (tag_t t : created) a.push_back({{"tag", t}, {"path", path_or_null(s, t)}});
    print_json(o, {{"path", path}, {"created", a}});
    return kExitSuccess;
  }
  for (tag_t t : created) *o.out << printable(tag_and_path(s, t)) << '\n';
  return kExitSuccess;
}

int cmd_params(tavo::Session &s, const Options &o, const std::string &path) {
  std::vector<tavo::Param> params = at(path, [&] { return s.params(locate(s, path).tag); });
  if (o.json) {
    print_json(o, {{"path", path}, {"params", params_json(params)}});
    return kExitSuccess;
  }
  Table t({{"#", 1, true},
           {"NAME", 24},
           {"TYPE", 7},
           {"MANDATORY", 9},
           {"ACCEPTS", 24},
           {"DESCRIPTION", 0}},
          !o.quiet);
  std::size_t k = 0;
  for (const auto &p : params)
    t.add({std::to_string(++k), printable(p.name), std::string(tavo::to_string(p.type)),
           p.mandatory ? "yes" : "no", printable(describe_type(p.type, p.minval, p.maxval, p.list)),
           printable(p.description)});
  if (!t.empty()) t.print(*o.out, o.width);
  return kExitSuccess;
}

int cmd_describe(tavo::Session &s, const Options &o, const std::string &path) {
  struct Described {
    tavo::NodeRef ref;
    std::string name, full_path;
    tavo::NodeInfo info;
    std::optional<std::string> value;
    std::size_t params = 0;
  };
  Described d = at(path, [&] {
    Described r;
    r.ref = locate(s, path);
    r.name = s.node_name(r.ref.tag);
    r.full_path = s.path_of(r.ref.tag);
    r.info = s.describe(r.ref.tag);
    if (r.info.kind == tavo::Kind::property) r.value = s.get(r.ref.parent, r.ref.tag);
    if (r.info.kind == tavo::Kind::action) r.params = s.params(r.ref.tag).size();
    return r;
  });
  if (o.json) {
    Json j;
    j["tag"] = d.ref.tag;
    j["parent"] = d.ref.parent;
    j["name"] = d.name;
    j["path"] = d.full_path;
    j.update(info_json(d.info));
    if (d.value) j["value"] = *d.value;
    if (d.info.kind == tavo::Kind::action) j["params"] = d.params;
    print_json(o, j);
    return kExitSuccess;
  }
  std::vector<std::pair<std::string, std::string>> f = {
      {"path", printable(d.full_path)},
      {"tag", std::to_string(d.ref.tag)},
      {"parent", std::to_string(d.ref.parent)},
      {"kind", std::string(tavo::to_string(d.info.kind))}};
  if (d.info.kind == tavo::Kind::property) f.emplace_back("type", type_text(d.info));
  if (d.value) f.emplace_back("value", printable(*d.value));
  if (d.info.kind == tavo::Kind::action) f.emplace_back("params", std::to_string(d.params));
  f.emplace_back("description", printable(d.info.description));
  print_fields(*o.out, f, o.width);
  return kExitSuccess;
}

int cmd_instances(tavo::Session &s, const Options &o, const std::string &path) {
  std::vector<int> list = at(path, [&] {
    tavo::NodeRef ref = locate(s, path);
    return s.instances(ref.parent, s.node_name(ref.tag));
  });
  if (o.json) {
    print_json(o, {{"path", path}, {"instances", list}});
    return kExitSuccess;
  }
  for (int i : list) *o.out << i << '\n';
  return kExitSuccess;
}

int cmd_persistent(tavo::Session &s, const Options &o) {
  struct Entry {
    node_tag_t tag;
    tavo::Persistence p;
  };
  std::vector<Entry> entries = at("", [&] {
    std::vector<Entry> r;
    Progress progress("reading persistent nodes:");
    for (node_tag_t t : s.persistent_nodes()) {
      r.push_back({t, s.persistence(t)});
      progress.tick(r.size(), "#" + std::to_string(t));
    }
    return r;
  });
  // Trailing empty parameters are the rows the action did not use.
  auto used = [](const tavo::Persistence &p) {
    std::size_t n = p.params.size();
    while (n > 0 && p.params[n - 1].empty()) --n;
    return std::vector<std::string>(p.params.begin(), p.params.begin() + n);
  };
  if (o.json) {
    Json a = Json::array();
    for (const auto &[tag, p] : entries)
      a.push_back({{"tag", tag},
                   {"path", path_or_null(s, tag)},
                   {"action", {{"tag", p.action}, {"path", path_or_null(s, p.action)}}},
                   {"context", {{"tag", p.context}, {"path", path_or_null(s, p.context)}}},
                   {"params", p.params}});
    print_json(o, a);
    return kExitSuccess;
  }
  // One block a node: the node, then the call that made it.
  for (const auto &[tag, p] : entries) {
    std::string params;
    for (const auto &v : used(p)) params += (params.empty() ? "" : ", ") + v;
    *o.out << printable(tag_and_path(s, tag)) << '\n';
    std::ostringstream block;
    print_fields(block,
                 {{"action", printable(tag_and_path(s, p.action))},
                  {"context", printable(tag_and_path(s, p.context))},
                  {"params", printable(params)}},
                 o.width - 2);
    std::istringstream lines(block.str());
    for (std::string line; std::getline(lines, line);) *o.out << "  " << line << '\n';
  }
  return kExitSuccess;
}

int cmd_refresh(tavo::Session &s, const Options &, const std::string &path) {
  at(path, [&] { s.refresh(locate(s, path).tag); });
  return kExitSuccess;
}

int cmd_status(tavo::Session &s, const Options &o) {
  tavo::LastStatus st = at("", [&] { return s.last_status(); });
  if (o.json) {
    print_json(o, {{"port", {{"number", o.port.number}, {"source", o.port.source}}},
                   {"code", st.code},
                   {"text", st.text}});
    return kExitSuccess;
  }
  print_fields(
      *o.out,
      {{"port", o.port.where()}, {"code", std::to_string(st.code)}, {"text", printable(st.text)}},
      o.width);
  return kExitSuccess;
}

int cmd_complete_path(tavo::Session &s, const Options &o, const std::string &word) {
  std::size_t slash = word.rfind('/');
  std::string dir = slash == std::string::npos ? "/" : word.substr(0, slash + 1);
  std::string stem = slash == std::string::npos ? word : word.substr(slash + 1);
  if (!dir.starts_with('/') && !dir.starts_with('#')) dir = "/" + dir;
  at(word, [&] {
    for (node_tag_t t : s.child_tags(locate(s, dir).tag)) {
      std::string name = s.node_name(t);
      if (!name.starts_with(stem)) continue;
      bool group = s.describe(t).kind == tavo::Kind::group;
      *o.out << dir << name << (group ? "/" : "") << '\n';
    }
  });
  return kExitSuccess;
}

int cmd_complete_arg(tavo::Session &s, const Options &o, const std::string &path,
                     const std::string &word) {
  auto words_of = [](tavo::DataType type, const std::string &list) {
    std::vector<std::string> w;
    if (type == tavo::DataType::boolean) w = {"true", "false"};
    if (type == tavo::DataType::enumeration) {
      std::istringstream in(list);
      for (std::string item; std::getline(in, item, ',');) w.push_back(item);
    }
    return w;
  };
  at(path, [&] {
    tavo::NodeRef ref = locate(s, path);
    tavo::NodeInfo info = s.describe(ref.tag);
    std::vector<std::string> offers;
    if (info.kind == tavo::Kind::action) {
      std::size_t eq = word.find('=');
      for (const auto &p : s.params(ref.tag)) {
        if (eq == std::string::npos) {
          offers.push_back(p.name + "=");
        } else if (word.compare(0, eq, p.name) == 0 && eq == p.name.size()) {
          for (const auto &w : words_of(p.type, p.list)) offers.push_back(p.name + "=" + w);
        }
      }
    } else if (info.kind == tavo::Kind::property) {
      offers = words_of(info.data_type, "");
      // The word list of an enumeration property is not told to clients;
      // its current value is the one word known to be taken.
      if (info.data_type == tavo::DataType::enumeration)
        offers.push_back(s.get(ref.parent, ref.tag));
    }
    for (const auto &w : offers)
      if (w.starts_with(word)) *o.out << w << '\n';
  });
  return kExitSuccess;
}

}  // namespace tavoctl
