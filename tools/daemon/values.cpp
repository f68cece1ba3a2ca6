// SPDX-License-Identifier: MIT
// values.cpp - kind and data-type names, and the check of a value.
#include "values.h"

#include <cstddef>

#include "text.h"
#include "value_rules.h"

namespace tavosim {
namespace {

// The one table of kind and data-type names, its values from the wire's
// constants.
template <typename E>
struct Named {
  E value;
  std::string_view name;
};
constexpr Named<Kind> kKindNames[] = {
    {Kind::group, "group"}, {Kind::property, "property"}, {Kind::action, "action"}};
constexpr Named<DataType> kTypeNames[] = {
    {DataType::none, "none"},       {DataType::string, "string"}, {DataType::integer, "integer"},
    {DataType::boolean, "boolean"}, {DataType::ipv4, "ipv4"},     {DataType::enumeration, "enum"},
};

template <typename E, std::size_t N>
std::string_view name_of(const Named<E> (&names)[N], E value) {
  for (const auto &n : names)
    if (n.value == value) return n.name;
  return "?";
}

template <typename E, std::size_t N>
std::optional<E> value_of(const Named<E> (&names)[N], std::string_view name) {
  for (const auto &n : names)
    if (n.name == name) return n.value;
  return std::nullopt;
}

}  // namespace

std::string_view datatype_name(DataType t) {
  return name_of(kTypeNames, t);
}

std::optional<DataType> datatype_from_name(std::string_view name) {
  return value_of(kTypeNames, name);
}

std::string_view kind_name(Kind k) {
  return name_of(kKindNames, k);
}

std::optional<Kind> kind_from_name(std::string_view name) {
  return value_of(kKindNames, name);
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
