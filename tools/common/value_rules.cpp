// SPDX-License-Identifier: MIT
// value_rules.cpp - the value rules of every data type.
#include "value_rules.h"

#include <algorithm>
#include <charconv>

namespace tavo::value_rules {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Calls f on each comma-separated word of list, trimmed, empty ones too.
template <typename F>
void each_word(std::string_view list, F f) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = std::min(list.find(',', start), list.size());
    f(trim(list.substr(start, comma - start)));
    start = comma + 1;
  }
}

}  // namespace

TAVO_status_t status_of(Broken broken) {
  switch (broken) {
    case Broken::none:
      return TAVO_STATUS_SUCCESS;
    case Broken::size:
      return TAVO_STATUS_INVALID_SIZE;
    case Broken::out_of_range:
      return TAVO_STATUS_VALUE_OUT_OF_RANGE;
    case Broken::no_value:
    case Broken::unknown_type:
    case Broken::not_integer:
    case Broken::not_boolean:
    case Broken::not_ipv4:
    case Broken::not_member:
      break;
  }
  return TAVO_STATUS_INVALID_VALUE;
}

std::vector<std::string_view> enum_words(std::string_view list) {
  std::vector<std::string_view> words;
  each_word(list, [&](std::string_view w) {
    if (!w.empty()) words.push_back(w);
  });
  return words;
}

bool has_empty_word(std::string_view list) {
  bool empty = false;
  each_word(list, [&](std::string_view w) { empty = empty || w.empty(); });
  return empty;
}

Decimal decimal(std::string_view s, long long &out) {
  if (s.empty() || s.front() == '+') return Decimal::invalid;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (end != s.data() + s.size()) return Decimal::invalid;
  if (ec == std::errc::result_out_of_range) return Decimal::too_large;
  return ec == std::errc() ? Decimal::ok : Decimal::invalid;
}

bool is_ipv4(std::string_view s) {
  int parts = 0;
  while (true) {
    std::size_t end = std::min(s.find('.'), s.size());
    std::string_view part = s.substr(0, end);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0') ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    long long v = 0;
    if (decimal(part, v) != Decimal::ok || v > 255) return false;
    ++parts;
    if (end == s.size()) return parts == 4;
    if (parts == 4) return false;
    s.remove_prefix(end + 1);
  }
}

Broken check(int datatype, long long minval, long long maxval, std::string_view list,
             std::string_view text) {
  switch (datatype) {
    case TAVO_DATATYPE_NONE:
      return Broken::no_value;
    case TAVO_DATATYPE_STRING: {
      auto n = static_cast<long long>(text.size());
      return n < minval || n > maxval ? Broken::size : Broken::none;
    }
    case TAVO_DATATYPE_INTEGER: {
      long long v = 0;
      Decimal d = decimal(text, v);
      if (d == Decimal::invalid) return Broken::not_integer;
      return d == Decimal::too_large || v < minval || v > maxval ? Broken::out_of_range
                                                                 : Broken::none;
    }
    case TAVO_DATATYPE_BOOLEAN:
      return text == "true" || text == "false" ? Broken::none : Broken::not_boolean;
    case TAVO_DATATYPE_IPV4:
      return is_ipv4(text) ? Broken::none : Broken::not_ipv4;
    case TAVO_DATATYPE_ENUMERATION: {
      auto words = enum_words(list);
      return std::find(words.begin(), words.end(), text) != words.end() ? Broken::none
                                                                        : Broken::not_member;
    }
    default:
      return Broken::unknown_type;
  }
}

}  // namespace tavo::value_rules
