// SPDX-License-Identifier: MIT
// The check of a value against its type, as tavosim words it.
#include "values.h"

#include <gtest/gtest.h>

namespace tavosim {
namespace {

struct ValueCase {
  ValueType type;
  const char *text;
  TAVO_status_t status;
};

TEST(TavosimValues, CheckValueByDataType) {
  const ValueType str{DataType::string, 2, 5, ""};
  const ValueType num{DataType::integer, -10, 9000, ""};
  const ValueType boolean{DataType::boolean, 0, 0, ""};
  const ValueType ip{DataType::ipv4, 0, 0, ""};
  const ValueType en{DataType::enumeration, 0, 0, "auto, 1G,10G"};
  const ValueType gaps{DataType::enumeration, 0, 0, "fast,, slow,"};  // not from a tree file
  const ValueCase cases[] = {
      {str, "ab", 0},
      {str, "abcde", 0},
      {str, "a", TAVO_STATUS_INVALID_SIZE},
      {str, "abcdef", TAVO_STATUS_INVALID_SIZE},
      {str, "gr\xc3\xbc", 0},                            // UTF-8; lengths count bytes
      {str, "ab\xff", TAVO_STATUS_INVALID_VALUE},        // not UTF-8
      {str, "\xc0\xaf", TAVO_STATUS_INVALID_VALUE},      // overlong
      {str, "\xed\xa0\x80", TAVO_STATUS_INVALID_VALUE},  // a surrogate
      {num, "-10", 0},
      {num, "9000", 0},
      {num, "9001", TAVO_STATUS_VALUE_OUT_OF_RANGE},
      {num, "99999999999999999999", TAVO_STATUS_VALUE_OUT_OF_RANGE},
      {num, "", TAVO_STATUS_INVALID_VALUE},
      {num, "12a", TAVO_STATUS_INVALID_VALUE},
      {num, " 12", TAVO_STATUS_INVALID_VALUE},
      {num, "0x10", TAVO_STATUS_INVALID_VALUE},
      {boolean, "true", 0},
      {boolean, "false", 0},
      {boolean, "TRUE", TAVO_STATUS_INVALID_VALUE},
      {boolean, "1", TAVO_STATUS_INVALID_VALUE},
      {ip, "10.0.0.5", 0},
      {ip, "255.255.255.255", 0},
      {ip, "256.0.0.1", TAVO_STATUS_INVALID_VALUE},
      {ip, "10.0.0", TAVO_STATUS_INVALID_VALUE},
      {ip, "10.0.0.5.", TAVO_STATUS_INVALID_VALUE},
      {ip, "10..0.5", TAVO_STATUS_INVALID_VALUE},
      {ip, "1.2.3.4.5", TAVO_STATUS_INVALID_VALUE},
      {ip, "0001.2.3.4", TAVO_STATUS_INVALID_VALUE},
      {ip, "010.0.0.1", TAVO_STATUS_INVALID_VALUE},
      {ip, "0.0.0.0", 0},
      {en, "auto", 0},
      {en, "1G", 0},
      {en, "10G", 0},
      {en, "25G", TAVO_STATUS_INVALID_VALUE},
      {en, "", TAVO_STATUS_INVALID_VALUE},
      {gaps, "slow", 0},
      {gaps, "", TAVO_STATUS_INVALID_VALUE},  // an empty word is no choice
  };
  for (const auto &c : cases)
    EXPECT_EQ(check_value(c.type, c.text).status, c.status)
        << datatype_name(c.type.type) << " \"" << c.text << "\"";
}

}  // namespace
}  // namespace tavosim
