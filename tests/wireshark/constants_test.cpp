// SPDX-License-Identifier: MIT
// The dissector's own copies of the protocol's facts (tavo.lua is Lua and
// cannot include the C headers): every api number's name and body sizes,
// every status code's text and the field widths, read from the script and
// held against the library's table and headers. A new api number or status
// code fails here until the dissector knows it.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tavo_api.h"
#include "tavo_api_table.h"
#include "tavo_rpc.h"

namespace {

std::string dissector() {
  std::ifstream in(TAVO_DISSECTOR);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The body of the Lua table that starts with head ("local api_names = {"),
// up to the closing brace at the start of a line.
std::string lua_table(const std::string &script, const std::string &head) {
  std::size_t from = script.find(head);
  if (from == std::string::npos) return {};
  from += head.size();
  return script.substr(from, script.find("\n}", from) - from);
}

// [N] = "text" entries of a table, Lua's \" and \\ undone.
std::map<int, std::string> text_entries(const std::string &table) {
  std::map<int, std::string> out;
  static const std::regex entry(R"re(\[(\d+)\]\s*=\s*"((?:[^"\\]|\\.)*)")re");
  for (std::sregex_iterator it(table.begin(), table.end(), entry), end; it != end; ++it) {
    std::string text;
    const std::string raw = (*it)[2];
    for (std::size_t i = 0; i < raw.size(); ++i) text += raw[i] == '\\' ? raw[++i] : raw[i];
    out[std::stoi((*it)[1])] = text;
  }
  return out;
}

// The bytes one body takes on the wire: what its filter encodes of a zeroed body.
std::size_t wire_size(tavo::api::BodyFilter filter, std::size_t size) {
  std::vector<unsigned char> body(size);
  return xdr_sizeof(reinterpret_cast<xdrproc_t>(filter), body.data());
}

TEST(DissectorConstants, ApiNamesAreTheLibrarys) {
  const std::map<int, std::string> names =
      text_entries(lua_table(dissector(), "local api_names = {"));
  ASSERT_EQ(names.size(), tavo::api::kCount);
  for (const tavo::api::Row &row : tavo::api::kTable) {
    auto it = names.find(row.number);
    ASSERT_NE(it, names.end()) << row.number;
    EXPECT_EQ(it->second, row.name) << row.number;
  }
}

TEST(DissectorConstants, BodySizesAreTheWires) {
  const std::string script = dissector();
  static const std::regex entry(R"(\[(\d+)\] = \{ req_size = (\d+), resp_size = (\d+),)");
  std::map<int, std::pair<std::size_t, std::size_t>> sizes;
  for (std::sregex_iterator it(script.begin(), script.end(), entry), end; it != end; ++it)
    sizes[std::stoi((*it)[1])] = {std::stoul((*it)[2]), std::stoul((*it)[3])};
  ASSERT_EQ(sizes.size(), tavo::api::kCount);
  for (const tavo::api::Row &row : tavo::api::kTable) {
    auto it = sizes.find(row.number);
    ASSERT_NE(it, sizes.end()) << row.number;
    EXPECT_EQ(it->second.first, wire_size(row.request, row.request_size)) << row.name;
    EXPECT_EQ(it->second.second, wire_size(row.response, row.response_size)) << row.name;
  }
}

TEST(DissectorConstants, StatusTextsAreTheLibrarys) {
  const std::map<int, std::string> texts =
      text_entries(lua_table(dissector(), "local status_texts = {"));
  ASSERT_EQ(texts.size(), std::size_t{TAVO_STATUS_COUNT});
  for (int code = 0; code < TAVO_STATUS_COUNT; ++code) {
    auto it = texts.find(code);
    ASSERT_NE(it, texts.end()) << code;
    EXPECT_EQ(it->second, tavo_error_strings[code]) << code;
  }
}

TEST(DissectorConstants, WidthsAndRangesAreTheHeaders) {
  const std::string script = dissector();
  struct Width {
    const char *lua;
    long c;
  };
  const Width widths[] = {{"NAME_LEN", TAVO_NAME_LEN},
                          {"DESC_LEN", TAVO_DESC_LEN},
                          {"VALUE_LEN", TAVO_VALUE_LEN},
                          {"STATUS_STRING_LEN", TAVO_STATUS_STRING_LEN},
                          {"MAX_PARAMS", TAVO_MAX_PARAMS}};
  for (const Width &w : widths) {
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(script, m, std::regex(std::string("\\blocal ") + w.lua + R"( = (\d+))")))
        << w.lua;
    EXPECT_EQ(std::stol(m[1]), w.c) << w.lua;
  }
  EXPECT_NE(script.find("Api number outside " + std::to_string(TAVO_API_FIRST) + ".." +
                        std::to_string(TAVO_API_LAST)),
            std::string::npos);
  EXPECT_NE(script.find("Status code outside 0.." + std::to_string(TAVO_STATUS_COUNT - 1)),
            std::string::npos);
}

}  // namespace
