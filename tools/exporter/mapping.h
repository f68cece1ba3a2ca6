// SPDX-License-Identifier: MIT
// mapping.h - from the daemon's tree to named, typed metrics.
//
// A mapping file (YAML) lists rules; the first rule whose path pattern
// matches a property decides what it becomes:
//
//   metrics:
//     - match: /Port/Statistics/RxFrames
//       name: tavo_port_received_frames_total
//       type: counter
//       help: Frames received on the port.
//     - match: /Port/Link/Status
//       name: tavo_port_link_status
//       type: stateset              # one series per state, 1 for the current one
//       states: [up, down]
//     - match: /Adapter/Model
//       name: tavo_adapter_info
//       type: info                  # the value becomes the label `label`
//       label: model
//     - match: /iSCSI/Targets/*/Status
//       labels: {target: $3}        # the path's third name
//       ...
//     - match: /Port/Network/LastPing
//       drop: true
//
// A property that no rule matches gets the default rule: an integer or a
// boolean becomes a gauge of its own, named after its path
// (/Port/Statistics/RxFrames: tavo_port_statistics_rx_frames), and any other
// type is left out, as its text may change at every scrape. A file may turn
// the default off (`unmapped: drop`).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tavo/tavo.hpp>
#include <utility>
#include <vector>

#include "pattern.h"
#include "yaml_reader.h"

namespace tavo_exporter {

enum class MetricType { gauge, counter, stateset, info };

// One metric family of the exposition.
struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::gauge;
  std::vector<std::string> states;  // stateset: every state, in order
};

using Labels = std::vector<std::pair<std::string, std::string>>;

// Where one property goes: its family and the labels of its series.
struct Binding {
  std::size_t family = 0;  // index into the discovery's families
  Labels labels;           // from the rule's `labels`, in the rule's order
  std::string info_label;  // info: the label that takes the property's value
  double scale = 1;        // gauge and counter: value * scale
};

class Mapping {
 public:
  // The default rule alone.
  Mapping() = default;
  // Throws FileError naming the file and line of the first fault:
  // unknown keys, a name that is not a metric name, a counter without
  // `_total`, a family used with two types or help texts, and so on.
  static Mapping parse(const std::string &yaml, const std::string &origin);
  static Mapping load(const std::string &path);

  struct Rule {
    PathPattern pattern;
    bool drop = false;
    std::size_t family = 0;
    // label name, and the path name (1-based) with an optional regex whose
    // first group is the value
    struct LabelSource {
      std::string name;
      std::size_t part = 0;
      std::optional<std::regex> regex;
    };
    std::vector<LabelSource> labels;
    std::string info_label;
    double scale = 1;
  };

  // The families and bindings of one discovery: the mapped families first
  // (in the file's order), then the default rule's as they are met.
  class Binder {
   public:
    explicit Binder(const Mapping &mapping);
    // Where the property goes; none when it is left out (a text without a
    // rule, a dropped path, a value of a type its rule cannot take). A
    // reason for leaving out a property that a rule names goes to `why`.
    std::optional<Binding> bind(const std::vector<std::string> &names, tavo::DataType type,
                                std::string *why = nullptr);
    std::shared_ptr<const std::vector<Family>> families() const;

   private:
    const Mapping &mapping_;
    std::shared_ptr<std::vector<Family>> families_;
  };

  [[nodiscard]] const std::vector<Rule> &rules() const noexcept { return rules_; }
  [[nodiscard]] const std::vector<Family> &families() const noexcept { return families_; }
  [[nodiscard]] bool default_rule() const noexcept { return default_rule_; }

 private:
  std::vector<Rule> rules_;
  std::vector<Family> families_;
  bool default_rule_ = true;
};

// The default rule's metric name of a path: "tavo_" and the names in snake
// case, joined by '_' (CamelCase split, other characters '_').
[[nodiscard]] std::string default_metric_name(const std::vector<std::string> &names);

}  // namespace tavo_exporter
