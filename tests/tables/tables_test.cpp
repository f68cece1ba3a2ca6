// SPDX-License-Identifier: MIT
// The two public text tables: their lengths, their fixed texts, and that a
// status code's text tells it apart from every other code.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include "backend_api.h"
#include "tavo_api.h"

namespace {

// Pins both text tables, partly when this file compiles and partly at run time: static_assert
// fixes the lengths, and the tests then index the arrays and compare contents. The status table is
// checked in full against one row per code. The longer backend table is checked at chosen indices,
// with scans over the whole array for null, empty and repeated texts.
TEST(StatusTexts, OneTextPerStatusCode) {
  static_assert(std::size(tavo_error_strings) == 15);
  static_assert(TAVO_STATUS_COUNT == TAVO_STATUS_CORE_LAST_ERROR + 1);
  struct Row {
    int code;
    std::string_view text;
  };
  // Rows carry their own code, so the comparison goes by table index and the order of the rows
  // here does not matter.
  const Row rows[] = {
      {TAVO_STATUS_SUCCESS, "Success"},
      {TAVO_STATUS_FAILURE, "Failed"},
      {TAVO_STATUS_VERSION_MISMATCH, "Version mismatch"},
      {TAVO_STATUS_NOT_IMPLIMENTED, "Not Implemented"},
      {TAVO_STATUS_IN_USE, "Resource Busy"},
      {TAVO_STATUS_UNKNOWN_ERROR, "Unknown Error"},
      {TAVO_STATUS_INVALID_VALUE, "Invalid Value"},
      {TAVO_STATUS_VALUE_OUT_OF_RANGE, "Value out of range"},
      {TAVO_STATUS_INVALID_SIZE, "Invalid number of characters"},
      {TAVO_STATUS_MISSING_MANDATORY_PARAM, "Parameter Missing"},
      {TAVO_STATUS_READONLY, "Read only property"},
      {TAVO_STATUS_SMALL_ARRAY, "Array length small"},
      {TAVO_STATUS_NOT_INITIALIZED, "Hierarchy Not initialised"},
      {TAVO_STATUS_INVALID_LO_ADDRESS,
       "The IPAddress for the \"lo\" interface should be \"127.0.0.1\" for TAVO daemon to "
       "start."},
      {TAVO_STATUS_CORE_LAST_ERROR, "Last Error"},
  };
  // Ties the expected rows to the table's length, so an entry added to the table without a row
  // here is noticed.
  ASSERT_EQ(std::size(rows), std::size(tavo_error_strings));
  for (const Row &row : rows) {
    // Must stop the test on a null entry: the next line compares the entry with a string_view,
    // which would read through the pointer.
    ASSERT_NE(tavo_error_strings[row.code], nullptr) << row.code;
    EXPECT_EQ(tavo_error_strings[row.code], row.text) << "status code " << row.code;
  }
}

TEST(StatusTexts, LoopbackTextCarriesTwoPairsOfQuotes) {
  std::string_view text = tavo_error_strings[TAVO_STATUS_INVALID_LO_ADDRESS];
  // The two quoted words searched for below use two quote characters each, 2 + 2 = 4, so a further
  // quote anywhere in the text fails the count.
  EXPECT_EQ(std::count(text.begin(), text.end(), '"'), 4);
  EXPECT_NE(text.find("\"lo\""), std::string_view::npos);
  EXPECT_NE(text.find("\"127.0.0.1\""), std::string_view::npos);
}

TEST(StatusTexts, NoTwoCodesShareAText) {
  std::set<std::string_view> seen;
  for (const char *text : tavo_error_strings) {
    ASSERT_NE(text, nullptr);
    // The set orders string_views by content, so insert() reports false for an equal text even
    // when the two pointers differ.
    EXPECT_TRUE(seen.insert(text).second) << "shared text: " << text;
  }
}

TEST(BackendTexts, TwoHundredNinetyNineEntriesEachWithText) {
  static_assert(std::size(tavo_backend_error_strings) == 299);
  static_assert(TAVO_BACKEND_ERROR_COUNT == 299);
  for (std::size_t i = 0; i < std::size(tavo_backend_error_strings); ++i) {
    // Fatal, because the check after it reads the entry's first character.
    ASSERT_NE(tavo_backend_error_strings[i], nullptr) << i;
    EXPECT_NE(tavo_backend_error_strings[i][0], '\0') << i;
  }
}

TEST(BackendTexts, FixedTextsAtTheirIndices) {
  struct Row {
    int index;
    std::string_view text;
  };
  // The ends, the one bare heading in the middle, and entries next to the
  // indices whose texts are worded here: a text out of place would shift them.
  const Row rows[] = {
      {0, "Memory allocation failed. Please check for low memory conditions."},
      {38, "Backend last Error"},
      {44, "Dump of page data in hexadecimal format."},
      {100,
       "Application internal error occurred. Please check tavo2d.log file for more "
       "information."},
      {161,
       "Failed to get the configured personality for the controller. Please check "
       "tavo2d.log file for more information."},
      {167, "Failed to get the adapter id. Please check tavo2d.log file for more information."},
      {172, "Failed to erase nic settings. Please check tavo2d.log file for more information."},
      {175, "DumpTransceiverData is not supported on this model of Zentrim controller."},
      {198,
       "Given TargetPortal already exist. Please given another Target IPaddress and "
       "PortNumber"},
      {221, "Login command failed. Please check tavo2d.log file for more information."},
      {223,
       "The operation completed successfully. Please reboot the machine immediately in "
       "order to avoid inconsistent behaviour."},
      {297,
       "Pylaro Adapter Not found. Please make sure Dastrel NIC/iSCSI drivers are installed "
       "properly or Pylaro adapter inserted on PCIe Slot."},
      {298, "Error"},
  };
  // A text lost or inserted further up moves the later ones: with 299 entries, index 298 must
  // still be the closing "Error".
  for (const Row &row : rows)
    EXPECT_EQ(tavo_backend_error_strings[row.index], row.text) << "index " << row.index;
}

TEST(BackendTexts, NoTwoEntriesShareAText) {
  std::set<std::string_view> seen;
  // On a repeat, the index printed is that of the later entry of the pair.
  for (std::size_t i = 0; i < std::size(tavo_backend_error_strings); ++i)
    EXPECT_TRUE(seen.insert(tavo_backend_error_strings[i]).second) << "index " << i;
}

}  // namespace
