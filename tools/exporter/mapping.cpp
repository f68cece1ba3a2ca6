// SPDX-License-Identifier: MIT
// The mapping file is read with yaml-cpp (Debian's libyaml-cpp-dev): the
// Prometheus world writes its configuration in YAML, and the library keeps
// each node's line for the messages.
#include "mapping.h"

#include <algorithm>
#include <cctype>

#include "yaml_reader.h"

namespace tavo_exporter {
namespace {

// Reads the YAML mapping rules into a Mapping and then decides, property by property, which metric
// family and labels a path gets. Parsing checks each rule as it comes and gives up at the first
// fault, so a Mapping that comes back has passed every check. Rules refer to families by index; a
// Binder copies the family list and only appends default families behind it, so those indices stay
// good. Binding walks the rules in file order and falls back to a name built from the path when no
// rule matches.
bool valid_name(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

MetricType type_of(const YamlReader &r, const YAML::Node &n) {
  const std::string t = r.text(n, "type");
  if (t == "gauge") return MetricType::gauge;
  if (t == "counter") return MetricType::counter;
  if (t == "stateset") return MetricType::stateset;
  if (t == "info") return MetricType::info;
  r.fail(n, "type \"" + t + "\": gauge, counter, stateset or info expected");
}

// What a family's name must look like for its type, by the naming practice.
std::string name_fault(const std::string &name, MetricType type) {
  // The tests run in order and the first one that fails supplies the message; an empty result
  // means that the name suits its type.
  if (!valid_name(name)) return "\"" + name + "\" is not a metric name ([a-zA-Z_][a-zA-Z0-9_]*)";
  const bool total = name.ends_with("_total");
  if (type == MetricType::counter && !total) return "a counter's name ends in _total";
  if (type != MetricType::counter && total) return "only a counter's name ends in _total";
  if (type == MetricType::info && !name.ends_with("_info"))
    return "an info metric's name ends in _info";
  if (type != MetricType::info && name.ends_with("_info"))
    return "only an info metric's name ends in _info";
  return {};
}

// Tells whether an underscore goes before s[i], judging by the characters beside it. The cast in
// `at` matters: isupper and its kin are undefined for negative char values, which UTF-8 bytes can
// be.
bool snake_break(const std::string &s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (i == 0 || !std::isupper(at(i))) return false;
  // rxFrames, v2Name; but not a name's one small first letter (iSCSI).
  if (std::islower(at(i - 1))) return i > 1;
  // With the acronym rule below, 10GBase becomes 10_g_base: G follows a digit, and B is the
  // capital before a small letter.
  if (std::isdigit(at(i - 1))) return true;
  // An acronym ends before its last capital when a small letter follows:
  // IPAddress -> ip_address.
  return std::isupper(at(i - 1)) && i + 1 < s.size() && std::islower(at(i + 1));
}

}  // namespace

// Different paths can end in the same name: RxFrames and Rx_Frames both give rx_frames. Nothing
// here prevents that; bind looks for the clash.
std::string default_metric_name(const std::vector<std::string> &names) {
  // Starting from a non-empty text keeps every back() below valid and gives the trimming loop a
  // letter to stop at, even when a name yields no usable character.
  std::string out = "tavo";
  for (const std::string &n : names) {
    out += '_';
    for (std::size_t i = 0; i < n.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(n[i]);
      if (snake_break(n, i) && out.back() != '_') out += '_';
      // Bytes of 0x80 and up count as "other", whatever the locale says, and a run of them leaves
      // one underscore: Größe becomes gr_e.
      if (c < 0x80 && std::isalnum(c)) {
        out += static_cast<char>(std::tolower(c));
      } else if (out.back() != '_') {
        out += '_';
      }
    }
    while (out.back() == '_') out.pop_back();
  }
  // A gauge may not look like a counter or an info metric.
  if (out.ends_with("_total") || out.ends_with("_info")) out += "_value";
  // For example, the path /Port/Total comes out as tavo_port_total_value.
  return out;
}

Mapping Mapping::load(const std::string &path) {
  return parse(YamlReader::slurp(path), path);
}

Mapping Mapping::parse(const std::string &yaml, const std::string &origin) {
  const YamlReader r(origin);
  const YAML::Node top = r.load(yaml);
  Mapping m;
  // An empty file is valid and equals having no file: no rules, default rule on.
  if (top.IsNull()) return m;
  r.known_keys(top, "the mapping file", {"metrics", "unmapped"});
  if (const YAML::Node u = top["unmapped"]) {
    const std::string v = r.text(u, "unmapped");
    if (v != "default" && v != "drop") r.fail(u, "unmapped: \"default\" or \"drop\" expected");
    m.default_rule_ = v == "default";
  }
  const YAML::Node metrics = top["metrics"];
  // A file holding only `unmapped` is complete too; with "drop" there, bind leaves out every
  // property.
  if (!metrics) return m;
  if (!metrics.IsSequence()) r.fail(metrics, "\"metrics\" must be a list of rules");
  // The label names each family's series carry, to keep them alike.
  std::vector<std::vector<std::string>> family_labels;
  for (const YAML::Node &n : metrics) {
    if (!n.IsMap()) r.fail(n, "a rule must be a mapping of keys to values");
    r.known_keys(n, "a rule",
                 {"match", "drop", "name", "type", "help", "states", "label", "labels", "scale"});
    const YAML::Node match = n["match"];
    if (!match) r.fail(n, "a rule without \"match\"");
    // PathPattern has no default constructor, so the optional lets it be built inside the try,
    // where a bad glob turns into a fault reported at the `match` node.
    std::optional<PathPattern> pattern;
    try {
      pattern.emplace(r.text(match, "match"));
    } catch (const std::invalid_argument &e) {
      r.fail(match, e.what());
    }
    Rule rule{std::move(*pattern)};
    if (const YAML::Node d = n["drop"]) rule.drop = r.as<bool>(d, "drop", "true or false");
    if (rule.drop) {
      // Keys that would have no effect are refused, not ignored. `drop: false` doesn't come here
      // and needs a name like any other rule.
      for (const char *k : {"name", "type", "help", "states", "label", "labels", "scale"})
        if (n[k]) r.fail(n[k], "a rule that drops takes no \"" + std::string(k) + "\"");
      // The rule's family index stays 0 here and means nothing, so bind has to test `drop` before
      // it looks up the family.
      m.rules_.push_back(std::move(rule));
      continue;
    }
    const YAML::Node name_node = n["name"];
    if (!name_node) r.fail(n, "a rule without \"name\" (or \"drop: true\")");
    Family f;
    f.name = r.text(name_node, "name");
    // The type is read before the name is checked, because the permitted endings depend on it.
    // Without `type` the family is a gauge.
    if (const YAML::Node t = n["type"]) f.type = type_of(r, t);
    if (std::string fault = name_fault(f.name, f.type); !fault.empty()) r.fail(name_node, fault);
    if (const YAML::Node h = n["help"]) f.help = r.text(h, "help");
    if (const YAML::Node s = n["states"]) {
      if (f.type != MetricType::stateset) r.fail(s, "\"states\" belongs to a stateset");
      if (!s.IsSequence() || s.size() == 0) r.fail(s, "\"states\" must be a list of texts");
      for (const YAML::Node &st : s) {
        std::string v = r.text(st, "states");
        // The order of the states is kept and counts: a later rule for the same family must list
        // them in the same order.
        if (std::find(f.states.begin(), f.states.end(), v) != f.states.end())
          r.fail(st, "state \"" + v + "\" twice");
        f.states.push_back(std::move(v));
      }
    } else if (f.type == MetricType::stateset) {
      r.fail(n, "a stateset needs its \"states\"");
    }
    std::vector<std::string> label_names;
    if (const YAML::Node ls = n["labels"]) {
      if (!ls.IsMap()) r.fail(ls, "\"labels\" must map label names to $N or {part, regex}");
      for (auto it = ls.begin(); it != ls.end(); ++it) {
        Rule::LabelSource label;
        label.name = it->first.Scalar();
        // Prometheus reserves label names that begin with two underscores for its own use.
        if (!valid_name(label.name) || label.name.starts_with("__"))
          r.fail(it->first, "\"" + label.name + "\" is not a label name");
        if ((f.type == MetricType::stateset && label.name == "state") ||
            std::find(label_names.begin(), label_names.end(), label.name) != label_names.end())
          r.fail(it->first, "label \"" + label.name + "\" twice");
        const YAML::Node v = it->second;
        YAML::Node part = v;
        if (v.IsMap()) {
          r.known_keys(v, "a label", {"part", "regex"});
          part.reset(v["part"]);  // rebinds (operator= would write into v)
          if (!part) r.fail(v, "a label without \"part\"");
          if (const YAML::Node re = v["regex"]) {
            try {
              // Compiling here reports a bad expression when the file is loaded and spares bind
              // from compiling it for each property.
              label.regex.emplace(r.text(re, "regex"), std::regex::ECMAScript);
            } catch (const std::regex_error &) {
              r.fail(re, "\"" + re.Scalar() + "\" is not a regular expression");
            }
            // bind takes the label's value from group 1, so at least one capturing group must
            // exist; (?:...) doesn't count as one.
            if (label.regex->mark_count() < 1) r.fail(re, "the regex needs a group: (...)");
          }
        }
        // The '$' is optional: $3 and 3 mean the same. A node that isn't a scalar becomes an empty
        // text, which stoul rejects below.
        std::string p = part.IsScalar() ? part.Scalar() : std::string();
        if (p.starts_with('$')) p.erase(0, 1);
        std::size_t used = 0;
        try {
          label.part = std::stoul(p, &used);
        } catch (const std::exception &) {
          used = 0;
        }
        // `used` must cover the whole text: "3x" parses as 3 with used 1 of 2 and is refused. The
        // lower bound of 1 keeps `part - 1` in bind from wrapping around.
        if (used == 0 || used != p.size() || label.part < 1 || label.part > tavo::max_depth)
          r.fail(part, "a label's value is $N: the Nth name of the path, from 1");
        label_names.push_back(label.name);
        rule.labels.push_back(std::move(label));
      }
    }
    if (const YAML::Node l = n["label"]) {
      if (f.type != MetricType::info) r.fail(l, "\"label\" belongs to an info metric");
      rule.info_label = r.text(l, "label");
      if (!valid_name(rule.info_label) || rule.info_label.starts_with("__"))
        r.fail(l, "\"" + rule.info_label + "\" is not a label name");
      if (std::find(label_names.begin(), label_names.end(), rule.info_label) != label_names.end())
        r.fail(l, "label \"" + rule.info_label + "\" twice");
    } else if (f.type == MetricType::info) {
      r.fail(n, "an info metric needs the \"label\" that takes the value");
    }
    if (const YAML::Node s = n["scale"]) {
      if (f.type != MetricType::gauge && f.type != MetricType::counter)
        r.fail(s, "\"scale\" belongs to a gauge or a counter");
      rule.scale = r.as<double>(s, "scale", "a number");
      // NaN is the only value unequal to itself, so the second test refuses it along with 0.
      if (!(rule.scale != 0 && rule.scale == rule.scale)) r.fail(s, "\"scale\" must not be 0");
    }
    // A family named by several rules is one family: one type, one help,
    // the same states and label names (an info metric's value labels aside).
    auto same = std::find_if(m.families_.begin(), m.families_.end(),
                             [&](const Family &g) { return g.name == f.name; });
    // The first rule that names a family defines it and must bring the help. The index is taken
    // before the push: with two families present the new one gets 2. family_labels grows in step,
    // so one index serves both lists.
    if (same == m.families_.end()) {
      if (f.help.empty()) r.fail(n, "metric " + f.name + " needs its \"help\"");
      rule.family = m.families_.size();
      m.families_.push_back(std::move(f));
      family_labels.push_back(label_names);
    } else {
      rule.family = static_cast<std::size_t>(same - m.families_.begin());
      // A later rule may omit the help, but it must repeat any type other than gauge, since a
      // missing type reads as gauge.
      if (same->type != f.type) r.fail(name_node, "metric " + f.name + " with another type");
      if (!f.help.empty() && f.help != same->help)
        r.fail(name_node, "metric " + f.name + " with another help text");
      if (f.states != same->states) r.fail(name_node, "metric " + f.name + " with other states");
      // The vectors are compared in order, so labels {port, lane} and {lane, port} count as
      // different.
      if (family_labels[rule.family] != label_names)
        r.fail(name_node, "metric " + f.name + " with other label names");
    }
    m.rules_.push_back(std::move(rule));
  }
  return m;
}

// ---- Binder -------------------------------------------------------------------

Mapping::Binder::Binder(const Mapping &mapping)
    : mapping_(mapping), families_(std::make_shared<std::vector<Family>>(mapping.families_)) {}

// Hands out the same vector that bind appends to, not a copy. Later binds show through this
// pointer and may move the elements, so keep indices across a bind, not references.
std::shared_ptr<const std::vector<Family>> Mapping::Binder::families() const {
  return families_;
}

// The first rule that matches settles the matter: if it can't take the property, neither a later
// rule nor the default gets a try. `why` is left untouched for dropped paths and for properties
// that no rule names and the default doesn't cover. The Mapping is held by reference and must
// outlive the Binder.
std::optional<Binding> Mapping::Binder::bind(const std::vector<std::string> &names,
                                             tavo::DataType type, std::string *why) {
  const bool numeric = type == tavo::DataType::integer || type == tavo::DataType::boolean;
  const auto left_out = [&](std::string reason) -> std::optional<Binding> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  for (const Rule &rule : mapping_.rules_) {
    if (!rule.pattern.matches(names)) continue;
    if (rule.drop) return std::nullopt;
    const Family &f = (*families_)[rule.family];
    if ((f.type == MetricType::gauge || f.type == MetricType::counter) && !numeric)
      return left_out(f.name + " takes integers and booleans only");
    Binding b;
    b.family = rule.family;
    b.info_label = rule.info_label;
    b.scale = rule.scale;
    for (const Rule::LabelSource &label : rule.labels) {
      // Parsing checks the part only against the greatest depth, and a pattern ending in **
      // matches paths of several lengths, so $4 can meet a path of three names.
      if (label.part > names.size())
        return left_out("label " + label.name + ": the path has no name $" +
                        std::to_string(label.part));
      std::string value = names[label.part - 1];
      if (label.regex) {
        std::smatch mt;
        // The search isn't anchored: port(\d+) finds 12 in "xport12y". Use ^ and $ in the file to
        // cover the whole name.
        if (!std::regex_search(value, mt, *label.regex))
          return left_out("label " + label.name + ": \"" + value + "\" does not match its regex");
        value = mt[1].str();
      }
      b.labels.emplace_back(label.name, std::move(value));
    }
    return b;
  }
  // Texts without a rule end here silently, without a reason, as does everything unmapped when the
  // default is off.
  if (!mapping_.default_rule_ || !numeric) return std::nullopt;
  std::string name = default_metric_name(names);
  // Checks the mapped families and the default ones added so far, so among clashing paths the
  // first one bound keeps the name.
  if (std::any_of(families_->begin(), families_->end(),
                  [&](const Family &g) { return g.name == name; }))
    return left_out("its default name " + name + " is taken");
  Binding b;
  // The index is the size before the push, which is where the new family lands.
  b.family = families_->size();
  families_->push_back(
      {std::move(name), "The daemon's property " + join_path(names) + ".", MetricType::gauge, {}});
  return b;
}

}  // namespace tavo_exporter
