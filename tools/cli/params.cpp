// SPDX-License-Identifier: MIT
#include "params.h"

#include <algorithm>
#include <cctype>

#include "value_rules.h"

namespace tavoctl {
namespace {

bool identifier(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

[[noreturn]] void refuse(TAVO_status_t status, const tavo::Param &p, const std::string &why) {
  throw tavo::Error(status, "parameter " + p.name + " " + why);
}

}  // namespace

std::string describe_type(tavo::DataType type, int minval, int maxval, std::string_view list) {
  using tavo::DataType;
  switch (type) {
    case DataType::none:
      return "";
    case DataType::string:
      return std::to_string(minval) + ".." + std::to_string(maxval) + " characters";
    case DataType::integer:
      return std::to_string(minval) + ".." + std::to_string(maxval);
    case DataType::boolean:
      return "true|false";
    case DataType::ipv4:
      return "IPv4 address";
    case DataType::enumeration: {
      std::string out;
      for (auto w : tavo::value_rules::enum_words(list))
        out += (out.empty() ? "" : "|") + std::string(w);
      return out;
    }
  }
  return "";
}

void check_param(const tavo::Param &p, std::string_view value) {
  if (value.empty()) {
    if (p.mandatory) refuse(TAVO_STATUS_MISSING_MANDATORY_PARAM, p, "is mandatory");
    return;
  }
  if (value.size() > tavo::max_value_length)
    refuse(TAVO_STATUS_INVALID_SIZE, p, "is longer than 255 characters");
  const std::string rule = describe_type(p.type, p.minval, p.maxval, p.list);
  using tavo::value_rules::Broken;
  const Broken broken =
      tavo::value_rules::check(static_cast<int>(p.type), p.minval, p.maxval, p.list, value);
  const TAVO_status_t status = tavo::value_rules::status_of(broken);
  switch (broken) {
    case Broken::none:
    case Broken::no_value:  // no rule to check by: the daemon decides
    case Broken::unknown_type:
      return;
    case Broken::not_integer:
      refuse(status, p, "takes an integer " + rule);
    case Broken::not_ipv4:
      refuse(status, p, "takes an IPv4 address");
    case Broken::not_member:
      refuse(status, p, "takes one of " + rule);
    case Broken::size:
    case Broken::out_of_range:
    case Broken::not_boolean:
      refuse(status, p, "takes " + rule);
  }
}

std::vector<std::string> assign_params(const std::vector<tavo::Param> &params,
                                       const std::vector<std::string> &args) {
  if (args.size() > params.size())
    throw UsageError("the action takes " + std::to_string(params.size()) + " parameter" +
                     (params.size() == 1 ? "" : "s") + ", " + std::to_string(args.size()) +
                     " given");
  std::vector<std::string> rows(params.size());
  std::vector<bool> given(params.size(), false);
  for (std::size_t k = 0; k < args.size(); ++k) {
    std::string_view arg = args[k];
    std::size_t slot = k;
    std::size_t eq = arg.find('=');
    if (eq != std::string_view::npos && identifier(arg.substr(0, eq))) {
      std::string_view name = arg.substr(0, eq);
      auto it = std::find_if(params.begin(), params.end(),
                             [&](const tavo::Param &p) { return p.name == name; });
      if (it == params.end()) {
        std::string names;
        for (const auto &p : params) names += (names.empty() ? "" : ", ") + p.name;
        throw UsageError("the action has no parameter " + std::string(name) +
                         (names.empty() ? "" : " (it has " + names + ")"));
      }
      slot = static_cast<std::size_t>(it - params.begin());
      arg.remove_prefix(eq + 1);
    }
    if (given[slot]) throw UsageError("parameter " + params[slot].name + " is given twice");
    given[slot] = true;
    rows[slot] = std::string(arg);
  }
  for (std::size_t i = 0; i < params.size(); ++i) check_param(params[i], rows[i]);
  return rows;
}

}  // namespace tavoctl
