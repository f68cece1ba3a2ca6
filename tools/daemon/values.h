// SPDX-License-Identifier: MIT
// values.h - the values tavosim keeps: kinds and data types with their
// names, what a value of each type must look like, and the verdict on one.
// The rules themselves are shared with tavoctl (value_rules.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavo_api.h"

namespace tavosim {

// node_type on the wire, and the type selector of api 101 .. 103 (0: any).
enum class Kind : unsigned char {
  group = TAVO_NODE_GROUP,
  property = TAVO_NODE_PROPERTY,
  action = TAVO_NODE_ACTION,
};

// data_type of a node, datatype of a parameter.
enum class DataType : unsigned char {
  none = TAVO_DATATYPE_NONE,
  string = TAVO_DATATYPE_STRING,            // minval .. maxval characters, maxval at most 255
  integer = TAVO_DATATYPE_INTEGER,          // decimal int32 in minval .. maxval
  boolean = TAVO_DATATYPE_BOOLEAN,          // "true" or "false"
  ipv4 = TAVO_DATATYPE_IPV4,                // dotted quad
  enumeration = TAVO_DATATYPE_ENUMERATION,  // one of the comma-separated words of list
};

// The names of kinds and data types in tree files, state files and
// messages: "group", "property", "action"; "none", "string", "integer",
// "boolean", "ipv4", "enum".
std::string_view kind_name(Kind k);
std::optional<Kind> kind_from_name(std::string_view name);
std::string_view datatype_name(DataType t);
std::optional<DataType> datatype_from_name(std::string_view name);

inline constexpr int kMaxNameChars = TAVO_NAME_LEN - 1;    // 34
inline constexpr int kMaxDescChars = TAVO_DESC_LEN - 1;    // 1697
inline constexpr int kMaxValueChars = TAVO_VALUE_LEN - 1;  // 255

// What a value must look like.
struct ValueType {
  DataType type = DataType::none;
  int minval = 0;
  int maxval = 0;
  std::string list;  // enumeration: comma-separated words
};

// The verdict on a value: status 0, or the status to answer and why.
struct Verdict {
  TAVO_status_t status = TAVO_STATUS_SUCCESS;
  std::string why;
  explicit operator bool() const { return status == TAVO_STATUS_SUCCESS; }
};

Verdict check_value(const ValueType &type, std::string_view text);

}  // namespace tavosim
