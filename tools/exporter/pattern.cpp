// SPDX-License-Identifier: MIT
#include "pattern.h"

#include <fnmatch.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include <algorithm>
#include <stdexcept>

namespace tavo_exporter {
namespace {

// Matches tree paths, held as lists of names, against globs and spots the paths that look like
// secrets. A PathPattern splits its glob once; PathFilter and SecretGuard then ask their patterns
// about each path. Their empty sets differ: an empty filter admits every path, while an empty
// guard releases no secret-looking one. Names and secret words go through the same folding in one
// shared Folder, so that both sides compare alike.
bool name_matches(const std::string &pattern, const std::string &name) {
  return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

// ICU (Debian's libicu) does the normalisation and the confusable
// skeletons: both follow tables that change with Unicode versions, which
// are not ours to copy.
class Folder {
 public:
  Folder() {
    UErrorCode err = U_ZERO_ERROR;
    nfkc_cf_ = icu::Normalizer2::getNFKCCasefoldInstance(err);
    if (U_FAILURE(err)) throw std::runtime_error("ICU: no NFKC_Casefold");
    spoof_ = uspoof_open(&err);
    if (U_FAILURE(err)) throw std::runtime_error("ICU: no confusables");
    // This has to come last: fold uses both the normaliser and the checker set up above.
    for (std::string_view w : kSecretWords) words_.push_back(fold(w));
  }
  // Only the checker is closed; the normaliser is a shared instance that ICU owns. Copying is
  // ruled out because two copies would close the same checker.
  ~Folder() { uspoof_close(spoof_); }
  Folder(const Folder &) = delete;
  Folder &operator=(const Folder &) = delete;

  std::string fold(std::string_view name) const {
    UErrorCode err = U_ZERO_ERROR;
    const icu::UnicodeString in = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    icu::UnicodeString folded = nfkc_cf_->normalize(in, err);
    icu::UnicodeString skeleton;
    uspoof_getSkeletonUnicodeString(spoof_, 0, folded, skeleton, &err);
    // The skeleton's prototypes are not all small letters ('0' reads as 'O').
    folded = nfkc_cf_->normalize(skeleton, err);
    std::string out;
    // ICU calls do nothing once the error code holds a failure, so this one test covers all three
    // steps. On failure the name comes back as it was.
    if (U_FAILURE(err)) return std::string(name);
    folded.toUTF8String(out);
    return out;
  }

  // A word counts anywhere in the name, so "Monkey" is marked because of "key"; such a path needs
  // an exported pattern.
  bool secret(std::string_view name) const {
    const std::string folded = fold(name);
    return std::any_of(words_.begin(), words_.end(),
                       [&](const std::string &w) { return folded.find(w) != std::string::npos; });
  }

 private:
  const icu::Normalizer2 *nfkc_cf_ = nullptr;
  USpoofChecker *spoof_ = nullptr;
  std::vector<std::string> words_;
};

// Built at the first call, and only once even with several threads. If the constructor throws, the
// next call tries again.
const Folder &folder() {
  static const Folder f;
  return f;
}

}  // namespace

std::string fold_name(std::string_view name) {
  return folder().fold(name);
}

bool secret_name(std::string_view name) {
  return folder().secret(name);
}

PathPattern::PathPattern(std::string_view text) : text_(text) {
  if (text.starts_with('/')) text.remove_prefix(1);
  if (text.empty()) throw std::invalid_argument("empty path pattern");
  // Each round cuts one name and its '/'; the min keeps the step within the text after the last
  // name, which has no '/' behind it.
  for (std::size_t end; !text.empty(); text.remove_prefix(std::min(end + 1, text.size()))) {
    end = std::min(text.find('/'), text.size());
    if (end == 0) throw std::invalid_argument("empty name in path pattern \"" + text_ + "\"");
    names_.emplace_back(text.substr(0, end));
  }
  // The loop can't see this case: for "/A/" it removes "A/" in one step and ends without meeting
  // an empty name.
  if (text_.ends_with('/'))
    throw std::invalid_argument("path pattern \"" + text_ + "\" ends with '/'");
  // Only a last ** is special; elsewhere it goes to fnmatch and matches within a single name, like
  // *.
  if (names_.back() == "**") {
    names_.pop_back();
    any_depth_ = true;
  }
}

bool PathPattern::matches(const std::vector<std::string> &names) const {
  if (any_depth_ ? names.size() <= names_.size() : names.size() != names_.size()) return false;
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (!name_matches(names_[i], names[i])) return false;
  return true;
}

bool PathPattern::may_match_below(const std::vector<std::string> &names) const {
  // A child of the group has names.size() + 1 names.
  if (!any_depth_ && names.size() >= names_.size()) return false;
  // Compares only the names both sides have; for the root that is none, so the walk can start.
  const std::size_t fixed = std::min(names.size(), names_.size());
  for (std::size_t i = 0; i < fixed; ++i)
    if (!name_matches(names_[i], names[i])) return false;
  return true;
}

PathFilter::PathFilter(const std::vector<std::string> &patterns) {
  for (const std::string &p : patterns) patterns_.emplace_back(p);
}

bool PathFilter::matches(const std::vector<std::string> &names) const {
  return patterns_.empty() || std::any_of(patterns_.begin(), patterns_.end(),
                                          [&](const PathPattern &p) { return p.matches(names); });
}

bool PathFilter::may_match_below(const std::vector<std::string> &names) const {
  return patterns_.empty() ||
         std::any_of(patterns_.begin(), patterns_.end(),
                     [&](const PathPattern &p) { return p.may_match_below(names); });
}

SecretGuard::SecretGuard(const std::vector<std::string> &exported) {
  for (const std::string &p : exported) exported_.emplace_back(p);
}

bool SecretGuard::looks_secret(const std::vector<std::string> &names) {
  return std::any_of(names.begin(), names.end(),
                     [](const std::string &n) { return secret_name(n); });
}

bool SecretGuard::allows(const std::vector<std::string> &names) const {
  return !looks_secret(names) ||
         std::any_of(exported_.begin(), exported_.end(),
                     [&](const PathPattern &p) { return p.matches(names); });
}

std::string join_path(const std::vector<std::string> &names) {
  if (names.empty()) return "/";
  std::string path;
  for (const std::string &n : names) path += "/" + n;
  return path;
}

}  // namespace tavo_exporter
