// SPDX-License-Identifier: MIT
// faults.h - fault rules: answers made slow, failed or broken on request,
// for testing how clients cope. A rule is a text of key=value pairs:
//
//   api=106,node=/Port/Network/IPAddress,status=4,text=Resource busy
//   api=109,delay=200
//   node=/Adapter/Serial,close=mid,bytes=100
//
// Keys: api (number or call name), node (path or tag), delay (ms), status
// (code), text (last-status text; always the last key, it takes the rest of
// the rule, commas included), close (before | mid), bytes (how much of the
// frame close=mid sends). A rule matches a request when every condition it
// has (api, node) holds; the first matching rule applies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavo_api.h"

namespace tavosim {

// The call name of an api number ("get_property_val"), "?" outside 100..114.
std::string_view api_name(int api);

enum class CloseMode { none, before, mid };

struct FaultRule {
  std::optional<int> api;
  std::optional<std::string> node_path;  // node=/Port/Network
  std::optional<node_tag_t> node_tag;    // node=12
  int delay_ms = 0;
  std::optional<TAVO_status_t> status;
  std::string text;  // last-status text with status; empty: the code's own text
  CloseMode close = CloseMode::none;
  unsigned close_after = TAVO_RESPONSE_FRAME_SIZE / 2;  // bytes sent before close=mid
  std::string source;                                   // the rule as written
  int id = 0;  // its number in the handler, for removing it (Handler::add_fault)
};

// Parses one rule; throws InputError naming the bad part.
FaultRule parse_fault(std::string_view text);

class Tree;
// "" when every node the rule names by path is in the tree, else why not.
// (Which rule a request meets is Handler::fault_for's, fault_match.cpp.)
std::string check_fault_target(const FaultRule &rule, const Tree &tree);

}  // namespace tavosim
