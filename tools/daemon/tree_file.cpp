// SPDX-License-Identifier: MIT
// tree_file.cpp - the tree-file loader, node definitions and templates at
// run time, and the definition of a subtree for the state file.
#include "tree_file.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <set>

#include "backend_api.h"
#include "value_rules.h"

namespace tavosim {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxChildren = TAVO_MAX_CHILD_TAGS;  // what api 103 can list
constexpr std::size_t kMaxInstances = TAVO_MAX_INSTANCES;  // what api 110 can list
// do_action answers the created tags in 4097 entries; keep one zero after them.
constexpr std::size_t kMaxCreated = TAVO_MAX_NEW_TAGS - 1;

// The parameter a placeholder at text[i] names: 1 .. 6 for "{1}" .. "{6}",
// 0 when none starts there.
int placeholder_at(std::string_view text, std::size_t i) {
  if (text[i] == '{' && i + 2 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '6' &&
      text[i + 2] == '}')
    return text[i + 1] - '0';
  return 0;
}

// ---- node definitions ------------------------------------------------------

// How a definition is read: from the tree file, as a template in the tree
// file (placeholders not yet filled), or at run time (see Origin).
enum class Mode { file, template_check, template_fill, state };

struct Proto {
  Node node;
  std::optional<node_tag_t> tag;
  std::vector<Proto> children;
};

std::size_t count_nodes(const Proto &p) {
  std::size_t n = 1;
  for (const auto &c : p.children) n += count_nodes(c);
  return n;
}

// The nodes that take the next tags: those the definition gives none.
std::size_t count_untagged(const Proto &p) {
  std::size_t n = p.tag ? 0 : 1;
  for (const auto &c : p.children) n += count_untagged(c);
  return n;
}

class Reader {
 public:
  Reader(Mode mode, int param_count) : mode_(mode), param_count_(param_count) {}

  // The definition j at depth (1 for a child of the root), the index-th
  // child of parent_path.
  Proto node(const json &j, const std::string &parent_path, std::size_t index, int depth);
  std::string text(const json &j, const std::string &where, std::string_view field,
                   std::size_t max_chars) const;

 private:
  [[noreturn]] void fail(const std::string &where, std::string_view field, const std::string &what,
                         TAVO_status_t status = TAVO_STATUS_INVALID_VALUE) const {
    std::string m = where + ": ";
    if (!field.empty()) m += in_quotes(field) + ": ";
    throw InputError(m + what, status);
  }
  bool placeholders_allowed() const { return mode_ == Mode::template_check; }
  static bool has_placeholder(std::string_view s) { return s.find('{') != std::string_view::npos; }

  int integer(const json &j, const std::string &where, std::string_view field) const;
  bool boolean(const json &j, const std::string &where, std::string_view field) const;
  std::string value_text(const json &j, const std::string &where, std::string_view field) const;
  void check_placeholders(std::string_view s, const std::string &where, std::string_view field,
                          int params) const;
  ValueType value_type(const json &j, const std::string &where, bool with_limits_allowed) const;
  void check_name(const std::string &name, const std::string &where) const;
  Param param(const json &j, const std::string &where) const;
  std::shared_ptr<const ActionDef> action(const json &j, const std::string &where, int depth) const;

  Mode mode_;
  int param_count_;  // parameters the placeholders of this definition may name
};

std::string Reader::text(const json &j, const std::string &where, std::string_view field,
                         std::size_t max_chars) const {
  if (!j.is_string()) fail(where, field, "must be a string");
  std::string s = j.get<std::string>();
  if (s.find('\0') != std::string::npos) fail(where, field, "must not hold a NUL character");
  if (s.size() > max_chars && !(placeholders_allowed() && has_placeholder(s)))
    fail(where, field,
         std::to_string(s.size()) + " characters, at most " + std::to_string(max_chars),
         TAVO_STATUS_INVALID_SIZE);
  return s;
}

int Reader::integer(const json &j, const std::string &where, std::string_view field) const {
  if (!j.is_number_integer()) fail(where, field, "must be an integer");
  if (j.is_number_unsigned() ? j.get<std::uint64_t>() > INT_MAX
                             : (j.get<std::int64_t>() < INT_MIN || j.get<std::int64_t>() > INT_MAX))
    fail(where, field, "does not fit a 32-bit integer");
  return j.get<int>();
}

bool Reader::boolean(const json &j, const std::string &where, std::string_view field) const {
  if (!j.is_boolean()) fail(where, field, "must be true or false");
  return j.get<bool>();
}

// Values may be written as JSON strings, integers or booleans.
std::string Reader::value_text(const json &j, const std::string &where,
                               std::string_view field) const {
  if (j.is_boolean()) return j.get<bool>() ? "true" : "false";
  if (j.is_number_integer()) return std::to_string(j.get<std::int64_t>());
  if (!j.is_string()) fail(where, field, "must be a string, an integer or a boolean");
  return text(j, where, field, kMaxValueChars);
}

void Reader::check_placeholders(std::string_view s, const std::string &where,
                                std::string_view field, int params) const {
  for (std::size_t i = s.find('{'); i != std::string_view::npos; i = s.find('{', i + 1)) {
    if (int n = placeholder_at(s, i); n > params)
      fail(where, field,
           "{" + std::to_string(n) + "} names a parameter the action does not have (it has " +
               std::to_string(params) + ")");
  }
}

ValueType Reader::value_type(const json &j, const std::string &where, bool limits_allowed) const {
  ValueType t;
  t.type = DataType::string;
  if (j.contains("datatype")) {
    if (!j["datatype"].is_string()) fail(where, "datatype", "must be a string");
    std::string name = j["datatype"].get<std::string>();
    auto dt = datatype_from_name(name);
    if (!dt) fail(where, "datatype", "unknown type " + in_quotes(name));
    if (*dt == DataType::none) fail(where, "datatype", "a value needs a type other than \"none\"");
    t.type = *dt;
  }
  bool limited = t.type == DataType::string || t.type == DataType::integer;
  if (t.type == DataType::string) t.maxval = kMaxValueChars;
  if (t.type == DataType::integer) {
    t.minval = INT_MIN;
    t.maxval = INT_MAX;
  }
  for (const char *f : {"min", "max"}) {
    if (!j.contains(f)) continue;
    if (!limits_allowed || !limited) fail(where, f, "only string and integer values have limits");
    (f[1] == 'i' ? t.minval : t.maxval) = integer(j[f], where, f);
  }
  if (t.type == DataType::string) {
    if (t.minval < 0) fail(where, "min", "a string cannot be shorter than 0 characters");
    if (t.maxval > kMaxValueChars)
      fail(where, "max",
           "a string value has at most " + std::to_string(kMaxValueChars) + " characters");
  }
  if (t.minval > t.maxval) fail(where, "min", "greater than \"max\"");
  if (j.contains("list")) {
    if (t.type != DataType::enumeration) fail(where, "list", "only enum values have a list");
    t.list = text(j["list"], where, "list", kMaxValueChars);
  }
  if (t.type == DataType::enumeration) {
    if (t.list.empty()) fail(where, "list", "an enum needs a list of words");
    if (tavo::value_rules::has_empty_word(t.list))
      fail(where, "list", "empty word in " + in_quotes(t.list));
  }
  return t;
}

void Reader::check_name(const std::string &name, const std::string &where) const {
  if (name.empty()) fail(where, "name", "must not be empty");
  if (name.find('/') != std::string::npos) fail(where, "name", "must not hold \"/\"");
  if (std::any_of(name.begin(), name.end(), is_control))
    fail(where, "name", "must not hold control characters");
  if (name == "." || name == "..") fail(where, "name", "must not be " + in_quotes(name));
}

Param Reader::param(const json &j, const std::string &where) const {
  if (!j.is_object()) fail(where, "", "must be an object");
  static const std::set<std::string> known = {"name", "description", "datatype",  "min",
                                              "max",  "list",        "mandatory", "default"};
  for (const auto &[k, v] : j.items())
    if (!known.contains(k)) fail(where, k, "unknown field");
  Param p;
  if (!j.contains("name")) fail(where, "name", "missing");
  p.name = text(j["name"], where, "name", kMaxNameChars);
  if (p.name.empty()) fail(where, "name", "must not be empty");
  if (j.contains("description"))
    p.description = text(j["description"], where, "description", kMaxDescChars);
  p.type = value_type(j, where, true);
  if (j.contains("mandatory")) p.mandatory = boolean(j["mandatory"], where, "mandatory");
  if (j.contains("default")) {
    p.default_value = value_text(j["default"], where, "default");
    Verdict v = check_value(p.type, *p.default_value);
    if (!v) fail(where, "default", v.why);
  }
  return p;
}

std::shared_ptr<const ActionDef> Reader::action(const json &j, const std::string &where,
                                                int depth) const {
  auto def = std::make_shared<ActionDef>();
  if (j.contains("params")) {
    const json &ps = j["params"];
    if (!ps.is_array()) fail(where, "params", "must be an array");
    if (ps.size() > TAVO_MAX_PARAMS)
      fail(where, "params", "an action has at most " + std::to_string(TAVO_MAX_PARAMS));
    for (std::size_t i = 0; i < ps.size(); ++i)
      def->params.push_back(param(ps[i], where + ": \"params\"[" + std::to_string(i) + "]"));
    def->source["params"] = ps;
  }
  const int nparams = static_cast<int>(def->params.size());
  if (j.contains("run")) {
    const json &run = j["run"];
    const std::string rw = where + ": \"run\"";
    if (!run.is_object()) fail(where, "run", "must be an object");
    for (const auto &[k, v] : run.items()) {
      if (k == "delete") {
        json list = v.is_array() ? v : json::array({v});
        for (const auto &d : list) {
          std::string p = text(d, rw, "delete", 4096);
          if (p.empty()) fail(rw, "delete", "an empty path");
          check_placeholders(p, rw, "delete", nparams);
          def->deletes.push_back(std::move(p));
        }
      } else if (k == "create") {
        json list = v.is_array() ? v : json::array({v});
        std::size_t total = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
          // The template is read as a node whose texts may hold placeholders.
          Reader t(Mode::template_check, nparams);
          // Created under the context group, the action's parent: at the
          // action's own depth.
          Proto p = t.node(list[i], rw + ": \"create\"[" + std::to_string(i) + "]", 0, depth);
          total += count_nodes(p);
          def->creates.push_back(list[i]);
        }
        if (total > kMaxCreated)
          fail(rw, "create",
               std::to_string(total) + " nodes, at most " + std::to_string(kMaxCreated) +
                   " per run");
      } else if (k == "set") {
        if (!v.is_object()) fail(rw, "set", "must be an object of path: value");
        for (const auto &[path, val] : v.items()) {
          std::string text_value = value_text(val, rw + ": \"set\"", path);
          check_placeholders(path, rw, "set", nparams);
          check_placeholders(text_value, rw + ": \"set\"", path, nparams);
          def->sets.emplace_back(path, std::move(text_value));
        }
      } else if (k == "persistent") {
        def->persistent = boolean(v, rw, "persistent");
      } else {
        fail(rw, k, "unknown field");
      }
    }
    def->source["run"] = run;
  }
  return def;
}

Proto Reader::node(const json &j, const std::string &parent_path, std::size_t index, int depth) {
  // Named by its place among its siblings until its name is known.
  const std::string unnamed = child_path(parent_path, "[" + std::to_string(index) + "]");
  if (depth > kMaxDepth)
    fail(unnamed, "", "nodes nest at most " + std::to_string(kMaxDepth) + " levels deep",
         TAVO_STATUS_INVALID_SIZE);
  if (!j.is_object()) fail(unnamed, "", "must be an object");
  Proto p;
  Node &n = p.node;
  const std::string where =
      j.contains("name") && j["name"].is_string() && !j["name"].get<std::string>().empty()
          ? child_path(parent_path, j["name"].get<std::string>())
          : unnamed;

  if (!j.contains("kind")) fail(where, "kind", "missing (group, property or action)");
  if (!j["kind"].is_string()) fail(where, "kind", "must be a string");
  std::string kind = j["kind"].get<std::string>();
  std::set<std::string> known = {"kind", "name", "tag", "description", "instances"};
  std::optional<Kind> named = kind_from_name(kind);
  if (!named)
    fail(where, "kind", "unknown kind " + in_quotes(kind) + " (group, property or action)");
  n.kind = *named;
  switch (n.kind) {
    case Kind::group:
      known.insert("children");
      break;
    case Kind::property:
      known.insert({"message", "datatype", "min", "max", "list", "value", "readonly"});
      break;
    case Kind::action:
      known.insert({"message", "params", "run"});
      break;
  }
  for (const auto &[k, v] : j.items())
    if (!known.contains(k))
      fail(where, k,
           k == "children" || k == "value" || k == "datatype" || k == "params" || k == "run"
               ? "not a field of a " + kind
               : "unknown field");

  if (!j.contains("name")) fail(where, "name", "missing");
  n.name = text(j["name"], where, "name", kMaxNameChars);
  if (!(placeholders_allowed() && has_placeholder(n.name))) check_name(n.name, where);
  check_placeholders(n.name, where, "name", param_count_);
  if (j.contains("description")) {
    n.description = text(j["description"], where, "description", kMaxDescChars);
    check_placeholders(n.description, where, "description", param_count_);
  }
  if (j.contains("tag")) {
    if (mode_ == Mode::template_check || mode_ == Mode::template_fill)
      fail(where, "tag", "created nodes take the next free tags; a template gives none");
    int tag = integer(j["tag"], where, "tag");
    if (tag < 2) fail(where, "tag", "must be 2 or more (1 is the root)");
    if (tag > kMaxTag) fail(where, "tag", "must be at most " + std::to_string(kMaxTag));
    p.tag = tag;
  } else if (mode_ == Mode::state) {
    fail(where, "tag", "missing");
  }
  if (j.contains("instances")) {
    const json &in = j["instances"];
    if (!in.is_array()) fail(where, "instances", "must be an array of integers");
    if (in.size() > kMaxInstances)
      fail(where, "instances", "at most " + std::to_string(kMaxInstances));
    for (const auto &i : in) n.instances.push_back(integer(i, where, "instances"));
  }

  if (j.contains("message")) {
    int m = integer(j["message"], where, "message");
    if (m < 0 || m >= TAVO_BACKEND_ERROR_COUNT)
      fail(where, "message",
           "a back-end message is 0 to " + std::to_string(TAVO_BACKEND_ERROR_COUNT - 1));
    n.message = m;
  }
  if (n.kind == Kind::property) {
    n.type = value_type(j, where, true);
    if (j.contains("readonly")) n.readonly = boolean(j["readonly"], where, "readonly");
    if (j.contains("value")) {
      n.value = value_text(j["value"], where, "value");
    } else if (n.type.type != DataType::string) {
      fail(where, "value", "missing");
    }
    check_placeholders(n.value, where, "value", param_count_);
    if (!(placeholders_allowed() && has_placeholder(n.value))) {
      Verdict v = check_value(n.type, n.value);
      if (!v) fail(where, "value", v.why, v.status);
    }
  } else if (n.kind == Kind::action) {
    n.action = action(j, where, depth);
  } else if (j.contains("children")) {
    const json &cs = j["children"];
    if (!cs.is_array()) fail(where, "children", "must be an array");
    if (cs.size() > kMaxChildren)
      fail(where, "children", "a group holds at most " + std::to_string(kMaxChildren) + " nodes");
    // Names are compared as written, placeholders or not: two templates of
    // the same text fill in to the same name.
    std::set<std::string> names;
    for (std::size_t i = 0; i < cs.size(); ++i) {
      Proto c = node(cs[i], where, i, depth + 1);
      if (!names.insert(c.node.name).second)
        fail(where + "/" + c.node.name, "name", "a sibling has the same name");
      p.children.push_back(std::move(c));
    }
  }
  return p;
}

void collect_tags(const Proto &p, std::set<node_tag_t> &tags, const std::string &where) {
  if (p.tag && !tags.insert(*p.tag).second)
    throw InputError(where + "/" + p.node.name + ": \"tag\": " + std::to_string(*p.tag) +
                     " is given twice");
  for (const auto &c : p.children) collect_tags(c, tags, where + "/" + p.node.name);
}

// Attaches p under parent, giving untagged nodes the next tags.
void attach_proto(Tree &tree, node_tag_t parent, Proto &p, std::vector<node_tag_t> &added) {
  Node n = std::move(p.node);
  n.tag = p.tag ? *p.tag : tree.take_tag();
  tree.reserve_tag(n.tag);
  n.parent = parent;
  n.children.clear();
  node_tag_t tag = n.tag;
  tree.attach(std::move(n));
  added.push_back(tag);
  for (auto &c : p.children) attach_proto(tree, tag, c, added);
}

}  // namespace

void check_nesting(std::string_view text) {
  int depth = 0;
  std::size_t line = 1;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') ++line;
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonDepth)
        throw InputError("line " + std::to_string(line) + ": brackets nest more than " +
                             std::to_string(kMaxJsonDepth) + " levels deep (nodes nest at most " +
                             std::to_string(kMaxDepth) + ")",
                         TAVO_STATUS_INVALID_SIZE);
    } else if (c == '}' || c == ']') {
      --depth;  // unbalanced text is the parser's to report
    }
  }
}

json parse_file_json(std::string_view text, const std::string &prefix, std::string_view syntax) {
  try {
    check_nesting(text);
    return json::parse(text);
  } catch (const InputError &e) {
    throw e.in(prefix);
  } catch (const json::exception &e) {  // a syntax error, or a number too large
    throw InputError(prefix + std::string(syntax) + json_error_text(e));
  }
}

TreeFile load_tree(std::string_view json_text, std::string_view source) {
  const std::string prefix = std::string(source) + ": ";
  json doc = parse_file_json(json_text, prefix);
  TreeFile out;
  try {
    if (!doc.is_object()) throw InputError("/: the tree file must hold a JSON object");
    for (const auto &[k, v] : doc.items())
      if (k != "description" && k != "nodes" && k != "faults")
        throw InputError("/: " + in_quotes(k) + ": unknown field (description, nodes, faults)");
    Reader reader(Mode::file, 0);
    // The root is the file itself: its description and its "nodes".
    Proto top;
    if (doc.contains("description"))
      top.node.description = reader.text(doc["description"], "/", "description", kMaxDescChars);
    if (doc.contains("nodes")) {
      const json &cs = doc["nodes"];
      if (!cs.is_array()) throw InputError("/: \"nodes\": must be an array");
      if (cs.size() > kMaxChildren)
        throw InputError("/: \"nodes\": the root holds at most " + std::to_string(kMaxChildren) +
                         " nodes");
      std::set<std::string> names;
      for (std::size_t i = 0; i < cs.size(); ++i) {
        Proto c = reader.node(cs[i], "/", i, 1);
        if (!names.insert(c.node.name).second)
          throw InputError("/" + c.node.name + ": \"name\": a sibling has the same name");
        top.children.push_back(std::move(c));
      }
    }
    std::set<node_tag_t> given;
    for (const auto &c : top.children) collect_tags(c, given, "");
    node_tag_t highest = given.empty() ? kRootTag : *given.rbegin();
    out.tree.reserve_tag(highest);
    std::size_t untagged = 0;
    for (const auto &c : top.children) untagged += count_untagged(c);
    if (!out.tree.tags_left(untagged))
      throw InputError("/: " + std::to_string(untagged) + " nodes without a tag, and " +
                       std::to_string(kMaxTag - highest) + " tags above the highest given (" +
                       std::to_string(highest) + ") up to " + std::to_string(kMaxTag) +
                       ": give them tags, or lower the highest");
    out.tree.find(kRootTag)->description = top.node.description;
    std::vector<node_tag_t> added;
    for (auto &c : top.children) attach_proto(out.tree, kRootTag, c, added);
    for (node_tag_t t : added) {
      Node *n = out.tree.find(t);
      n->from_file = true;
      if (n->kind == Kind::property) out.file_values[t] = n->value;
    }
    if (doc.contains("faults")) {
      const json &fs = doc["faults"];
      if (!fs.is_array()) throw InputError("/: \"faults\": must be an array of rule texts");
      for (const auto &f : fs) {
        if (!f.is_string()) throw InputError("/: \"faults\": each rule is a text");
        out.faults.push_back(f.get<std::string>());
      }
    }
  } catch (const InputError &e) {
    throw InputError(prefix + e.what(), e.status());
  }
  return out;
}

std::vector<node_tag_t> add_subtree(Tree &tree, node_tag_t parent, const json &j, Origin how) {
  const Node *p = tree.find(parent);
  if (p == nullptr || p->kind != Kind::group) throw InputError(tree.path(parent) + ": not a group");
  Reader reader(how == Origin::state ? Mode::state : Mode::template_fill, TAVO_MAX_PARAMS);
  const std::string where = tree.path(parent);
  Proto proto = reader.node(j, where, p->children.size(), tree.depth(parent) + 1);
  if (tree.child(parent, proto.node.name) != nullptr)
    throw InputError(child_path(where, proto.node.name) + ": a node of that name exists");
  if (p->children.size() >= kMaxChildren)
    throw InputError(where + ": a group holds at most " + std::to_string(kMaxChildren) + " nodes",
                     TAVO_STATUS_SMALL_ARRAY);
  if (how == Origin::template_fill && !tree.tags_left(count_nodes(proto)))
    throw InputError(where + ": no tags are left for new nodes", TAVO_STATUS_SMALL_ARRAY);
  if (how == Origin::state) {
    std::set<node_tag_t> tags;
    collect_tags(proto, tags, where);
    for (node_tag_t t : tags)
      if (tree.find(t) != nullptr)
        throw InputError(where + ": tag " + std::to_string(t) + " is in use");
  }
  std::vector<node_tag_t> added;
  attach_proto(tree, parent, proto, added);
  return added;
}

std::string fill_text(std::string_view text, const std::vector<std::string> &params) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (int n = placeholder_at(text, i); n > 0) {
      if (static_cast<std::size_t>(n) <= params.size()) out += params[n - 1];
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

json fill_template(const json &tmpl, const std::vector<std::string> &params) {
  json out = tmpl;
  for (const char *f : {"name", "description", "value"})
    if (out.contains(f) && out[f].is_string())
      out[f] = fill_text(out[f].get<std::string>(), params);
  if (out.contains("children") && out["children"].is_array())
    for (auto &c : out["children"]) c = fill_template(c, params);
  return out;
}

json node_to_json(const Tree &tree, node_tag_t tag) {
  const Node *n = tree.find(tag);
  if (n == nullptr) return nullptr;
  json j;
  j["kind"] = kind_name(n->kind);
  j["name"] = n->name;
  j["tag"] = n->tag;
  if (!n->description.empty()) j["description"] = n->description;
  if (!n->instances.empty()) j["instances"] = n->instances;
  if (n->message) j["message"] = *n->message;
  if (n->kind == Kind::property) {
    j["datatype"] = datatype_name(n->type.type);
    if (n->type.type == DataType::string || n->type.type == DataType::integer) {
      j["min"] = n->type.minval;
      j["max"] = n->type.maxval;
    }
    if (n->type.type == DataType::enumeration) j["list"] = n->type.list;
    j["value"] = n->value;
    if (n->readonly) j["readonly"] = true;
  } else if (n->kind == Kind::action) {
    if (n->action)
      for (const auto &[k, v] : n->action->source.items()) j[k] = v;
  } else {
    json cs = json::array();
    for (node_tag_t c : n->children) cs.push_back(node_to_json(tree, c));
    if (!cs.empty()) j["children"] = std::move(cs);
  }
  return j;
}

}  // namespace tavosim
