// SPDX-License-Identifier: MIT
// scoped_env.h - an environment variable set (or unset) for a scope and put
// back as it was at the end of it, so that a test leaves the process's
// environment as it found it for the next test in the same binary.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tavo_test {

class ScopedEnv {
 public:
  // value: the text to set, or std::nullopt to unset the variable.
  ScopedEnv(std::string name, const std::optional<std::string> &value) : name_(std::move(name)) {
    if (const char *old = std::getenv(name_.c_str()); old != nullptr) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  void apply(const std::optional<std::string> &value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tavo_test
