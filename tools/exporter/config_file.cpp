// SPDX-License-Identifier: MIT
#include "config_file.h"

#include <set>
#include <string>
#include <vector>

namespace tavo_exporter {
namespace {

std::string trim(const std::string &s) {
  const std::size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

class StrictConfig : public CLI::Config {
 public:
  StrictConfig(const CLI::App &app, std::set<std::string> keys)
      : app_(app), keys_(std::move(keys)) {}

  std::string to_config(const CLI::App *, bool, bool, std::string) const override { return {}; }

  std::vector<CLI::ConfigItem> from_config(std::istream &in) const override {
    std::vector<CLI::ConfigItem> out;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::size_t pos = 0;
      const auto fail = [&](const std::string &what) {
        throw CLI::ConfigError(where() + ":" + std::to_string(number) + ": " + what);
      };
      const std::string whole = trim(line);
      if (whole.empty() || whole[0] == '#') continue;
      if (whole[0] == '[') fail("sections are not supported: " + whole);
      const std::size_t eq = line.find('=');
      if (eq == std::string::npos) fail("\"" + whole + "\" is not key = value");
      const std::string head = trim(line.substr(0, eq));
      if (head.empty()) fail("a value without a key");
      if (!keys_.contains(head)) fail("unknown key \"" + head + "\"");
      CLI::ConfigItem item;
      item.name = head;
      pos = eq + 1;
      const auto skip = [&] {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r'))
          ++pos;
      };
      // One value: a quoted text, or a bare word up to ',', ']' or '#'.
      const auto value = [&](bool in_list) {
        skip();
        std::string v;
        if (pos < line.size() && (line[pos] == '"' || line[pos] == '\'')) {
          const char q = line[pos++];
          for (;; ++pos) {
            if (pos >= line.size()) fail("a text without its closing " + std::string(1, q));
            if (line[pos] == q) break;
            if (q == '"' && line[pos] == '\\' && pos + 1 < line.size()) ++pos;
            v += line[pos];
          }
          ++pos;
        } else {
          while (pos < line.size() && line[pos] != '#' &&
                 !(in_list && (line[pos] == ',' || line[pos] == ']')))
            v += line[pos++];
          v = trim(v);
          if (v.empty()) fail("\"" + head + "\" has no value");
        }
        skip();
        return v;
      };
      skip();
      if (pos < line.size() && line[pos] == '[') {
        ++pos;
        skip();
        while (pos < line.size() && line[pos] != ']') {
          item.inputs.push_back(value(true));
          if (pos < line.size() && line[pos] == ',')
            ++pos;
          else if (pos >= line.size() || line[pos] != ']')
            fail("a list without its closing ]");
          skip();
        }
        if (pos >= line.size()) fail("a list without its closing ]");
        ++pos;
        skip();
      } else {
        item.inputs.push_back(value(false));
      }
      if (pos < line.size() && line[pos] != '#') fail("more after the value of \"" + head + "\"");
      out.push_back(std::move(item));
    }
    return out;
  }

 private:
  std::string where() const {
    const CLI::Option *opt = app_.get_config_ptr();
    return opt && !opt->results().empty() ? opt->results().back() : std::string("--config");
  }

  const CLI::App &app_;
  std::set<std::string> keys_;
};

}  // namespace

void use_strict_config_file(CLI::App &app) {
  std::set<std::string> keys;
  for (const CLI::Option *opt : app.get_options())
    for (const std::string &name : opt->get_lnames())
      if (name != "help" && name != "version" && name != "config") keys.insert(name);
  app.config_formatter(std::make_shared<StrictConfig>(app, std::move(keys)));
}

}  // namespace tavo_exporter
