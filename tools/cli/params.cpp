#include "params.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

namespace tavoctl {
namespace {

bool identifier(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

enum class Decimal { ok, invalid, too_large };

// A decimal integer as the daemon reads one: an optional "-", digits, no
// blanks, no "+". One beyond the range of long long is too large, not
// malformed.
Decimal decimal_int(std::string_view s, long long &out) {
  if (s.empty() || s.front() == '+') return Decimal::invalid;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (end != s.data() + s.size()) return Decimal::invalid;
  if (ec == std::errc::result_out_of_range) return Decimal::too_large;
  return ec == std::errc() ? Decimal::ok : Decimal::invalid;
}

bool dotted_quad(std::string_view s) {
  int parts = 0;
  while (true) {
    std::size_t end = std::min(s.find('.'), s.size());
    std::string_view part = s.substr(0, end);
    long long v = 0;
    // Four decimal parts 0 to 255, without leading zeros ("010" is not 10).
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0') ||
        !std::all_of(part.begin(), part.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
        decimal_int(part, v) != Decimal::ok || v > 255)
      return false;
    ++parts;
    if (end == s.size()) break;
    s.remove_prefix(end + 1);
  }
  return parts == 4;
}

[[noreturn]] void refuse(TAVO_status_t status, const tavo::Param &p, const std::string &why) {
  throw tavo::Error(status, "parameter " + p.name + " " + why);
}

}  // namespace

std::vector<std::string> enum_words(std::string_view list) {
  std::vector<std::string> words;
  while (!list.empty()) {
    std::size_t end = std::min(list.find(','), list.size());
    if (auto w = trim(list.substr(0, end)); !w.empty()) words.emplace_back(w);
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return words;
}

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
      for (const auto &w : enum_words(list)) out += (out.empty() ? "" : "|") + w;
      return out;
    }
  }
  return "";
}

void check_param(const tavo::Param &p, std::string_view value) {
  using tavo::DataType;
  if (value.empty()) {
    if (p.mandatory) refuse(TAVO_STATUS_MISSING_MANDATORY_PARAM, p, "is mandatory");
    return;
  }
  if (value.size() > tavo::max_value_length)
    refuse(TAVO_STATUS_INVALID_SIZE, p, "is longer than 255 characters");
  const std::string rule = describe_type(p.type, p.minval, p.maxval, p.list);
  switch (p.type) {
    case DataType::string: {
      long long n = static_cast<long long>(value.size());
      if (n < p.minval || n > p.maxval) refuse(TAVO_STATUS_INVALID_SIZE, p, "takes " + rule);
      break;
    }
    case DataType::integer: {
      long long v = 0;
      Decimal d = decimal_int(value, v);
      if (d == Decimal::invalid) refuse(TAVO_STATUS_INVALID_VALUE, p, "takes an integer " + rule);
      if (d == Decimal::too_large || v < p.minval || v > p.maxval)
        refuse(TAVO_STATUS_VALUE_OUT_OF_RANGE, p, "takes " + rule);
      break;
    }
    case DataType::boolean:
      if (value != "true" && value != "false")
        refuse(TAVO_STATUS_INVALID_VALUE, p, "takes " + rule);
      break;
    case DataType::ipv4:
      if (!dotted_quad(value)) refuse(TAVO_STATUS_INVALID_VALUE, p, "takes an IPv4 address");
      break;
    case DataType::enumeration: {
      auto words = enum_words(p.list);
      if (std::find(words.begin(), words.end(), value) == words.end())
        refuse(TAVO_STATUS_INVALID_VALUE, p, "takes one of " + rule);
      break;
    }
    case DataType::none:
      break;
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
