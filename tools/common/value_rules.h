// SPDX-License-Identifier: MIT
// value_rules.h - what a value of each data type must look like: the rules
// tavoctl checks parameters by before it sends them and tavosim checks
// every value it keeps, so that the tool and the stand-in never disagree.
//
// The rules say which rule a text breaks; each program words its own
// message around that. The texts are bytes; tavosim checks UTF-8 apart.
#pragma once

#include <string_view>
#include <vector>

#include "tavo_api.h"

namespace tavo::value_rules {

// The rule a text breaks, or none.
enum class Broken {
  none,
  no_value,      // the type is TAVO_DATATYPE_NONE: nothing has a value
  unknown_type,  // a data type outside TAVO_DATATYPE_NONE .. ENUMERATION
  size,          // a string of fewer than minval or more than maxval characters
  not_integer,   // not "-"? digits (no blanks, no "+")
  out_of_range,  // an integer outside minval .. maxval (or beyond 64 bits)
  not_boolean,   // not "true" or "false"
  not_ipv4,      // not four decimal parts 0 .. 255 without leading zeros
  not_member,    // not one of the words of the enumeration's list
};

// The status a daemon answers for a text that breaks the rule.
TAVO_status_t status_of(Broken broken);

// Checks text against a value type: datatype is a TAVO_DATATYPE_* number.
Broken check(int datatype, long long minval, long long maxval, std::string_view list,
             std::string_view text);

// The words of an enumeration's list ("fast, slow"), blanks around them
// cut, in order. An empty word ("fast,,slow", "fast,") is no word: an empty
// text is never one of the choices, since an empty parameter means "not
// given".
std::vector<std::string_view> enum_words(std::string_view list);

// Whether the list has an empty word, which a tree file may not write.
bool has_empty_word(std::string_view list);

enum class Decimal { ok, invalid, too_large };

// A decimal integer: an optional "-", digits, no blanks, no "+". One beyond
// the range of long long is too large, not malformed.
Decimal decimal(std::string_view s, long long &out);

// Four decimal parts 0 .. 255 joined by dots, without leading zeros ("010"
// reads as octal elsewhere).
bool is_ipv4(std::string_view s);

}  // namespace tavo::value_rules
