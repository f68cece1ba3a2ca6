// SPDX-License-Identifier: MIT
// input_error.h - the one error type for bad input to tavosim: a tree file,
// a template filled at run time, a state file, a fault rule or an option.
#pragma once

#include <stdexcept>
#include <string>

#include "tavo_api.h"

namespace tavosim {

// Bad input. The message names where (the file, the node path and the
// field, the option or the rule) and what is wrong; status is what a client
// is answered when the input arrived at run time (a template filled with a
// request's parameters).
class InputError : public std::runtime_error {
 public:
  explicit InputError(const std::string &message, TAVO_status_t status = TAVO_STATUS_INVALID_VALUE)
      : std::runtime_error(message), status_(status) {}
  TAVO_status_t status() const { return status_; }

  // The same error, its message prefixed with where the input came from.
  InputError in(const std::string &where) const { return InputError(where + what(), status_); }

 private:
  TAVO_status_t status_;
};

}  // namespace tavosim
