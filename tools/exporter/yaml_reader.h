// SPDX-License-Identifier: MIT
// yaml_reader.h - reading the exporter's YAML files (the mapping, the web
// configuration) with yaml-cpp, every fault named by its file and line.
#pragma once

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "file_read.h"

namespace tavo_exporter {

// A fault in one of the exporter's files: "FILE:LINE: what".
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class YamlReader {
 public:
  explicit YamlReader(std::string origin) : origin_(std::move(origin)) {}

  // The whole file's text; FileError when it cannot be read.
  static std::string slurp(const std::string &path) {
    tavo::files::ReadOutcome r = tavo::files::read_file(path);
    if (!r.text) throw FileError(path + ": cannot be read");
    return std::move(*r.text);
  }

  YAML::Node load(const std::string &yaml) const {
    try {
      return YAML::Load(yaml);
    } catch (const YAML::ParserException &e) {
      fail_line(e.mark.line + 1, e.msg);
    }
  }

  [[noreturn]] void fail(const YAML::Node &at, const std::string &what) const {
    fail_line(at.Mark().line + 1, what);
  }
  [[noreturn]] void fail_line(int line, const std::string &what) const {
    throw FileError(origin_ + ":" + std::to_string(line) + ": " + what);
  }

  // Refuses a key outside `known`, and by its own words one of
  // `unsupported` (known elsewhere, not carried out here), naming the key
  // and its line.
  void known_keys(const YAML::Node &map, std::string_view where,
                  std::initializer_list<std::string_view> known,
                  std::initializer_list<std::string_view> unsupported = {}) const {
    if (map.IsNull()) return;
    if (!map.IsMap()) fail(map, std::string(where) + " must be a mapping of keys to values");
    for (auto it = map.begin(); it != map.end(); ++it) {
      const std::string key = it->first.Scalar();
      if (std::find(unsupported.begin(), unsupported.end(), key) != unsupported.end())
        fail(it->first, "\"" + key + "\" in " + std::string(where) + " is not supported");
      if (std::find(known.begin(), known.end(), key) == known.end())
        fail(it->first, "unknown key \"" + key + "\" in " + std::string(where));
    }
  }

  std::string text(const YAML::Node &n, std::string_view key) const {
    if (!n.IsScalar()) fail(n, "\"" + std::string(key) + "\" must be a text");
    return n.Scalar();
  }

  template <typename T>
  T as(const YAML::Node &n, std::string_view key, std::string_view kind) const {
    try {
      return n.as<T>();
    } catch (const YAML::Exception &) {
      fail(n, "\"" + std::string(key) + "\" must be " + std::string(kind));
    }
  }

 private:
  std::string origin_;
};

}  // namespace tavo_exporter
