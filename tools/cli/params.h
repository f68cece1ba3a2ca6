// SPDX-License-Identifier: MIT
// params.h - action parameters from the command line: NAME=VALUE or by
// position, checked against the action's parameter descriptions before
// anything is sent.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <tavo/tavo.hpp>
#include <vector>

namespace tavoctl {

// A command line that cannot be used (exit code 1).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds the parameter rows of a run from its arguments. An argument
// NAME=VALUE, where NAME is an identifier, sets the parameter of that name
// (a NAME that is no parameter is refused); any other argument k sets
// parameter k. Throws UsageError for unknown names, a parameter set twice
// or more arguments than the action has parameters.
std::vector<std::string> assign_params(const std::vector<tavo::Param> &params,
                                       const std::vector<std::string> &args);

// Checks one value against its description; throws tavo::Error with the
// status the daemon would answer (missing, invalid, out of range, size) and
// a detail that names the parameter. An empty optional value passes.
void check_param(const tavo::Param &param, std::string_view value);

// The rule a parameter's value follows, for people: "1..100", "true|false",
// "fast|slow", "IPv4 address", "1..32 characters".
std::string describe_type(tavo::DataType type, int minval, int maxval, std::string_view list);

}  // namespace tavoctl
