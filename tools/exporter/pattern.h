// pattern.h - which tree paths the exporter reads: shell-style globs over
// paths such as /Port/*/*, matched name by name with fnmatch(3), so that `*`
// never crosses a '/'. A last name of `**` matches one or more names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavo_exporter {

class PathPattern {
 public:
  // "/Port/*/RxFrames"; a missing leading '/' is implied. Throws
  // std::invalid_argument for an empty pattern or an empty name in it.
  explicit PathPattern(std::string_view text);

  [[nodiscard]] const std::string &text() const noexcept { return text_; }
  // True when the whole path matches.
  [[nodiscard]] bool matches(const std::vector<std::string> &names) const;
  // True when some path below the group `names` may match, so that the walk
  // must go into it.
  [[nodiscard]] bool may_match_below(const std::vector<std::string> &names) const;

 private:
  std::string text_;
  std::vector<std::string> names_;
  bool any_depth_ = false;  // the last name was "**"
};

// A set of patterns; an empty set matches every path.
class PathFilter {
 public:
  explicit PathFilter(const std::vector<std::string> &patterns);
  [[nodiscard]] bool matches(const std::vector<std::string> &names) const;
  [[nodiscard]] bool may_match_below(const std::vector<std::string> &names) const;

 private:
  std::vector<PathPattern> patterns_;
};

// "/A/B" from {"A", "B"}; "/" for the root.
[[nodiscard]] std::string join_path(const std::vector<std::string> &names);

}  // namespace tavo_exporter
