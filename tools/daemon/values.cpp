// SPDX-License-Identifier: MIT
// values.cpp - kind and data-type names, and the check of a value.
#include "values.h"

#include <cstddef>
#include <tavo/tavo.hpp>

#include "text.h"
#include "value_rules.h"

namespace tavosim {

// The names are the C++ API's (tavo.hpp): tavoctl's snapshot writes tree
// files with them and tavosim reads them, so the format has one table.
// Kind::any selects nodes in a request; it is no kind a tree file gives.
static_assert(static_cast<int>(Kind::group) == static_cast<int>(tavo::Kind::group) &&
              static_cast<int>(Kind::property) == static_cast<int>(tavo::Kind::property) &&
              static_cast<int>(Kind::action) == static_cast<int>(tavo::Kind::action));
static_assert(static_cast<int>(DataType::enumeration) ==
              static_cast<int>(tavo::DataType::enumeration));

std::string_view datatype_name(DataType t) {
  std::string_view name = tavo::to_string(static_cast<tavo::DataType>(t));
  return name == "unknown" ? "?" : name;
}

std::optional<DataType> datatype_from_name(std::string_view name) {
  if (auto t = tavo::datatype_from_name(name)) return static_cast<DataType>(*t);
  return std::nullopt;
}

std::string_view kind_name(Kind k) {
  const auto kind = static_cast<tavo::Kind>(k);
  std::string_view name = tavo::to_string(kind);
  return kind == tavo::Kind::any || name == "unknown" ? "?" : name;
}

std::optional<Kind> kind_from_name(std::string_view name) {
  auto k = tavo::kind_from_name(name);
  if (!k || *k == tavo::Kind::any) return std::nullopt;
  return static_cast<Kind>(*k);
}

Verdict check_value(const ValueType &t, std::string_view s) {
  if (!is_utf8(s)) return {TAVO_STATUS_INVALID_VALUE, "the text is not UTF-8"};
  // A client's value ends at its first NUL, and a tree file may not hold
  // one: a value kept by any other way in (steering, a state file, an
  // action's filled-in text) may not either.
  if (s.find('\0') != std::string_view::npos)
    return {TAVO_STATUS_INVALID_VALUE, "the text holds a NUL character"};
  const std::string shown = in_quotes(s.substr(0, 40)) + (s.size() > 40 ? "..." : "");
  using tavo::value_rules::Broken;
  const Broken broken =
      tavo::value_rules::check(static_cast<int>(t.type), t.minval, t.maxval, t.list, s);
  const TAVO_status_t status = tavo::value_rules::status_of(broken);
  switch (broken) {
    case Broken::none:
      return {};
    case Broken::no_value:
      return {status, "the node has no value"};
    case Broken::unknown_type:
      return {status, "unknown data type"};
    case Broken::size:
      return {status, std::to_string(s.size()) + " characters, not " + std::to_string(t.minval) +
                          " to " + std::to_string(t.maxval)};
    case Broken::not_integer:
      return {status, shown + " is not a decimal integer"};
    case Broken::out_of_range:
      return {status,
              shown + " is not in " + std::to_string(t.minval) + " to " + std::to_string(t.maxval)};
    case Broken::not_boolean:
      return {status, shown + " is not true or false"};
    case Broken::not_ipv4:
      return {status, shown + " is not an IPv4 address"};
    case Broken::not_member:
      return {status, shown + " is not one of " + t.list};
  }
  return {TAVO_STATUS_INVALID_VALUE, "unknown data type"};
}

}  // namespace tavosim
