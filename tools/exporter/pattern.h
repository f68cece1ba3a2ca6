// SPDX-License-Identifier: MIT
// pattern.h - which tree paths the exporter reads: shell-style globs over
// paths such as /Port/*/*, matched name by name with fnmatch(3), so that `*`
// never crosses a '/'. A last name of `**` matches one or more names.
// Properties that look like secrets are held back unless named (SecretGuard).
#pragma once

#include <array>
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

// Words that mark a name as a secret's: the value would land in a label of
// a metric and in the Prometheus server's storage. A name is compared after
// Unicode compatibility normalisation and case folding (NFKC_Casefold, which
// also drops soft hyphens, zero-width and other ignorable characters), and
// then as its confusable skeleton (Unicode TR39: a Cyrillic 'а' reads as a
// Latin 'a'), against the words treated the same way; any name of a path
// counts (a group called "Passwords" marks what is in it). The one list,
// shown by --help and the documentation.
inline constexpr std::array<std::string_view, 9> kSecretWords{
    "secret", "password", "passphrase", "passwd",     "token",
    "key",    "psk",      "credential", "certificate"};

// The form in which names and words are compared (UTF-8; bytes that are not
// UTF-8 are kept as U+FFFD).
[[nodiscard]] std::string fold_name(std::string_view name);
// True when the folded name holds a folded word of kSecretWords.
[[nodiscard]] bool secret_name(std::string_view name);

// Which secret-looking paths may be exported anyway: those matched by one of
// the operator's patterns (--export-secret, the syntax of --path).
class SecretGuard {
 public:
  explicit SecretGuard(const std::vector<std::string> &exported);
  // True when some name of the path looks like a secret's (secret_name).
  [[nodiscard]] static bool looks_secret(const std::vector<std::string> &names);
  // True unless the path looks secret and no exported pattern names it.
  [[nodiscard]] bool allows(const std::vector<std::string> &names) const;

 private:
  std::vector<PathPattern> exported_;
};

// "/A/B" from {"A", "B"}; "/" for the root.
[[nodiscard]] std::string join_path(const std::vector<std::string> &names);

}  // namespace tavo_exporter
