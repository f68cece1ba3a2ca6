// SPDX-License-Identifier: MIT
// The value rules tavoctl and tavosim share: the rule a text breaks for
// each data type, and the words of an enumeration's list.
#include "value_rules.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tavo::value_rules {
namespace {

TEST(ValueRules, EmptyEnumWordsAreNoWords) {
  // An empty parameter means "not given", so an empty word is never a
  // choice: "fast,,slow" and "fast, slow," offer fast and slow, both to
  // tavoctl's check and listing and to tavosim's.
  struct Case {
    std::string_view list;
    std::vector<std::string_view> words;
    bool has_empty;
  } cases[] = {
      {"fast,slow", {"fast", "slow"}, false},
      {" fast , slow ", {"fast", "slow"}, false},
      {"fast,,slow", {"fast", "slow"}, true},
      {"fast, ,slow,", {"fast", "slow"}, true},
      {",", {}, true},
      {"", {}, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(enum_words(c.list), c.words) << '"' << c.list << '"';
    EXPECT_EQ(has_empty_word(c.list), c.has_empty) << '"' << c.list << '"';
    EXPECT_EQ(check(TAVO_DATATYPE_ENUMERATION, 0, 0, c.list, ""), Broken::not_member)
        << '"' << c.list << '"';
  }
  EXPECT_EQ(check(TAVO_DATATYPE_ENUMERATION, 0, 0, "fast,,slow", "slow"), Broken::none);
}

TEST(ValueRules, TheRuleATextBreaksAndItsStatus) {
  struct Case {
    int type;
    long long min, max;
    std::string_view text;
    Broken broken;
    TAVO_status_t status;
  } cases[] = {
      {TAVO_DATATYPE_NONE, 0, 0, "x", Broken::no_value, TAVO_STATUS_INVALID_VALUE},
      {9, 0, 0, "x", Broken::unknown_type, TAVO_STATUS_INVALID_VALUE},
      {TAVO_DATATYPE_STRING, 1, 3, "", Broken::size, TAVO_STATUS_INVALID_SIZE},
      {TAVO_DATATYPE_STRING, 1, 3, "abc", Broken::none, TAVO_STATUS_SUCCESS},
      {TAVO_DATATYPE_INTEGER, -5, 5, "+1", Broken::not_integer, TAVO_STATUS_INVALID_VALUE},
      {TAVO_DATATYPE_INTEGER, -5, 5, "-5", Broken::none, TAVO_STATUS_SUCCESS},
      {TAVO_DATATYPE_INTEGER, -5, 5, "6", Broken::out_of_range, TAVO_STATUS_VALUE_OUT_OF_RANGE},
      {TAVO_DATATYPE_INTEGER, -5, 5, "99999999999999999999", Broken::out_of_range,
       TAVO_STATUS_VALUE_OUT_OF_RANGE},
      {TAVO_DATATYPE_BOOLEAN, 0, 0, "yes", Broken::not_boolean, TAVO_STATUS_INVALID_VALUE},
      {TAVO_DATATYPE_IPV4, 0, 0, "1.2.3.4", Broken::none, TAVO_STATUS_SUCCESS},
      {TAVO_DATATYPE_IPV4, 0, 0, "1.2.3.04", Broken::not_ipv4, TAVO_STATUS_INVALID_VALUE},
      {TAVO_DATATYPE_IPV4, 0, 0, "1.2.3.4.", Broken::not_ipv4, TAVO_STATUS_INVALID_VALUE},
      {TAVO_DATATYPE_IPV4, 0, 0, "1.2.3.+4", Broken::not_ipv4, TAVO_STATUS_INVALID_VALUE},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(check(c.type, c.min, c.max, "", c.text), c.broken) << c.type << " " << c.text;
    EXPECT_EQ(status_of(c.broken), c.status) << c.type << " " << c.text;
  }
}

}  // namespace
}  // namespace tavo::value_rules
