// SPDX-License-Identifier: MIT
// faults.cpp - parsing fault rules.
#include "faults.h"

#include <charconv>

#include "input_error.h"
#include "tavo_api_table.h"
#include "tree.h"

namespace tavosim {
namespace {

[[noreturn]] void bad(std::string_view rule, const std::string &why) {
  throw InputError("fault rule \"" + std::string(rule) + "\": " + why);
}

std::optional<long long> number(std::string_view s) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string_view api_name(int api) {
  const tavo::api::Row *row = tavo::api::find(api);
  return row != nullptr ? row->name : "?";
}

FaultRule parse_fault(std::string_view text) {
  FaultRule r;
  r.source = std::string(text);
  bool has_bytes = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t eq = text.find('=', start);
    if (eq == std::string_view::npos)
      bad(text, "\"" + std::string(text.substr(start)) + "\" has no =");
    std::string_view key = text.substr(start, eq - start);
    if (key == "text") {  // the rest of the rule, commas and all
      r.text = std::string(text.substr(eq + 1));
      break;
    }
    std::size_t comma = text.find(',', eq);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view value = text.substr(eq + 1, comma - eq - 1);
    start = comma + 1;
    auto n = number(value);
    if (key == "api") {
      if (n && *n >= TAVO_API_FIRST && *n <= TAVO_API_LAST) {
        r.api = static_cast<int>(*n);
      } else {
        for (const tavo::api::Row &row : tavo::api::kTable)
          if (row.name == value) r.api = row.number;
        if (!r.api)
          bad(text, "api \"" + std::string(value) + "\" is not 100 to 114 or a call name");
      }
    } else if (key == "node") {
      if (value.empty()) bad(text, "node needs a path or a tag");
      if (n && (*n < kRootTag || *n > kMaxTag))
        bad(text, "node " + std::string(value) + " is not a tag (" + std::to_string(kRootTag) +
                      " to " + std::to_string(kMaxTag) + ")");
      if (n)
        r.node_tag = static_cast<node_tag_t>(*n);
      else if (value.front() == '/')
        r.node_path = std::string(value);
      else
        bad(text, "node \"" + std::string(value) + "\" is neither a path (/...) nor a tag");
    } else if (key == "delay") {
      if (!n || *n < 0 || *n > 3600000) bad(text, "delay is a number of milliseconds");
      r.delay_ms = static_cast<int>(*n);
    } else if (key == "status") {
      if (!n || *n < INT32_MIN || *n > INT32_MAX) bad(text, "status is a status code");
      r.status = static_cast<TAVO_status_t>(*n);
    } else if (key == "close") {
      if (value == "before")
        r.close = CloseMode::before;
      else if (value == "mid")
        r.close = CloseMode::mid;
      else
        bad(text, "close is before or mid");
    } else if (key == "bytes") {
      if (!n || *n < 1 || *n >= TAVO_RESPONSE_FRAME_SIZE)
        bad(text, "bytes is 1 to " + std::to_string(TAVO_RESPONSE_FRAME_SIZE - 1));
      r.close_after = static_cast<unsigned>(*n);
      has_bytes = true;
    } else {
      bad(text, "unknown key \"" + std::string(key) + "\"");
    }
  }
  if (!r.text.empty() && !r.status) bad(text, "text goes with status");
  if (has_bytes && r.close != CloseMode::mid) bad(text, "bytes goes with close=mid");
  if (r.delay_ms == 0 && !r.status && r.close == CloseMode::none)
    bad(text, "it does nothing (give delay, status or close)");
  return r;
}

}  // namespace tavosim
