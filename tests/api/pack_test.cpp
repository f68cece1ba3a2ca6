// SPDX-License-Identifier: MIT
// The packed layouts inside the opaque message fields: the parameter string
// block (both directions) and the packed parameter records (both directions).
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tavo_pack.h"

namespace {

using Rows = char[TAVO_MAX_PARAMS][TAVO_VALUE_LEN];

void set_rows(Rows &rows, const std::vector<std::string> &texts) {
  std::memset(rows, 0, sizeof rows);
  for (std::size_t i = 0; i < texts.size(); ++i)
    std::memcpy(rows[i], texts[i].data(), std::min(texts[i].size(), sizeof rows[i]));
}

std::vector<std::size_t> nul_offsets(const char *p, std::size_t n) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] == '\0') out.push_back(i);
  return out;
}

struct BlockCase {
  const char *what;
  std::vector<std::size_t> lengths;      // characters of rows 0 .. 5
  std::vector<std::size_t> terminators;  // where the six NULs stand
  std::size_t used;
  friend void PrintTo(const BlockCase &c, std::ostream *os) { *os << c.what; }
};

class PackBlock : public ::testing::TestWithParam<BlockCase> {};

TEST_P(PackBlock, TerminatorsStandWhereTheRowsEnd) {
  const BlockCase &c = GetParam();
  std::vector<std::string> texts;
  for (std::size_t n : c.lengths) texts.push_back(std::string(n, 'a' + texts.size() % 26));
  Rows rows;
  set_rows(rows, texts);
  tavo::ParamBlock block;
  std::memset(block, 0x5a, sizeof block);  // stale bytes must not survive
  EXPECT_EQ(tavo::pack_param_block(rows, block), c.used);
  std::vector<std::size_t> nuls = nul_offsets(block, c.used);
  EXPECT_EQ(nuls, c.terminators);
  for (std::size_t i = c.used; i < sizeof block; ++i) ASSERT_EQ(block[i], 0) << "offset " << i;

  // The daemon side reads the same rows back.
  Rows back;
  std::memset(back, 0x5a, sizeof back);
  tavo::unpack_param_block(block, back);
  for (int i = 0; i < TAVO_MAX_PARAMS; ++i) {
    const std::string want = texts[i].substr(0, 255);
    EXPECT_EQ(std::string(back[i]), want) << "row " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PackBlock,
    ::testing::Values(BlockCase{"empty", {0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5}, 6},
                      BlockCase{"short", {1, 2, 0, 1, 0, 0}, {1, 4, 5, 7, 8, 9}, 10},
                      // Rows of 255 characters and more (a row without any NUL in its 256
                      // bytes) each give 255 characters and a NUL: 0 .. 1535 exactly.
                      BlockCase{"long",
                                {255, 256, 300, 255, 256, 1000},
                                {255, 511, 767, 1023, 1279, 1535},
                                1536}),
    [](const auto &p) { return std::string(p.param.what); });

TEST(PackBlock, ReadsAtMost255BytesOfARow) {
  // A row full to its 256th byte: the last byte must not be taken.
  Rows rows;
  std::memset(rows, 'x', sizeof rows);
  tavo::ParamBlock block;
  tavo::pack_param_block(rows, block);
  EXPECT_EQ(nul_offsets(block, 1536), (std::vector<std::size_t>{255, 511, 767, 1023, 1279, 1535}));
}

TEST(UnpackBlock, ZeroBlockGivesSixEmptyStrings) {
  tavo::ParamBlock block{};
  Rows rows;
  std::memset(rows, 'q', sizeof rows);
  tavo::unpack_param_block(block, rows);
  for (int i = 0; i < TAVO_MAX_PARAMS; ++i) EXPECT_EQ(rows[i][0], '\0') << "row " << i;
}

TEST(UnpackBlock, LongStringIsCutAndTheNextReadAfterItsWholeLength) {
  tavo::ParamBlock block{};
  std::memset(block, 'L', 300);  // string 0: 300 characters, NUL at 300
  std::memcpy(block + 301, "second", 7);
  std::memcpy(block + 308, "third", 6);
  Rows rows;
  tavo::unpack_param_block(block, rows);
  EXPECT_EQ(std::string(rows[0]), std::string(255, 'L'));
  EXPECT_EQ(std::string(rows[1]), "second");
  EXPECT_EQ(std::string(rows[2]), "third");
  EXPECT_EQ(std::string(rows[3]), "");
}

TEST(UnpackBlock, NeverReadsPastTheField) {
  // No NUL anywhere: string 0 runs to the end of the field, the other five
  // rows lie beyond it and are empty.
  tavo::ParamBlock block;
  std::memset(block, 'z', sizeof block);
  Rows rows;
  std::memset(rows, 'q', sizeof rows);
  tavo::unpack_param_block(block, rows);
  EXPECT_EQ(std::string(rows[0]), std::string(255, 'z'));
  for (int i = 1; i < TAVO_MAX_PARAMS; ++i) EXPECT_EQ(rows[i][0], '\0') << "row " << i;

  // A last string that ends at the field's end without a NUL.
  std::memset(block, 0, sizeof block);
  std::memset(block + 5, 'e', sizeof block - 5);  // rows 0 .. 4 empty, row 5 to the end
  tavo::unpack_param_block(block, rows);
  EXPECT_EQ(std::string(rows[5]), std::string(255, 'e'));
}

// One record filled with recognisable bytes at every field.
TAVO_param sample_param(int k) {
  TAVO_param p;
  std::memset(&p, 0, sizeof p);
  p.mandatory = static_cast<unsigned char>(0xf0 + k);
  std::memset(p.param_name, 'n' - k, sizeof p.param_name);  // full, no NUL
  std::memset(p.param_desc, 'd', sizeof p.param_desc);
  p.param_desc[0] = static_cast<char>('0' + k);
  p.datatype = static_cast<unsigned char>(k + 1);
  std::memset(p.list, 'l', sizeof p.list);
  p.minval = -1000 * (k + 1);
  p.maxval = 0x01020304 + k;
  return p;
}

TEST(ParamRecords, RecordKStartsAtKTimes1999InNativeOrder) {
  tavo::ParamRecords field;
  std::memset(field, 0x77, sizeof field);
  TAVO_param_info in{};
  in.param_count = 6;
  for (int k = 0; k < 6; ++k) in.params[k] = sample_param(k);
  EXPECT_EQ(tavo::pack_param_records(in, field), 6);
  for (int k = 0; k < 6; ++k) {
    const char *rec = field + k * 1999;
    EXPECT_EQ(static_cast<unsigned char>(rec[0]), 0xf0 + k);
    EXPECT_EQ(rec[1], 'n' - k);
    EXPECT_EQ(rec[36], '0' + k);
    EXPECT_EQ(rec[1734], k + 1);
    EXPECT_EQ(rec[1735], 'l');
    int lo, hi;
    std::memcpy(&lo, rec + 1991, 4);
    std::memcpy(&hi, rec + 1995, 4);
    EXPECT_EQ(lo, -1000 * (k + 1));
    EXPECT_EQ(hi, 0x01020304 + k);
  }
  for (int i = 11994; i < 11998; ++i) EXPECT_EQ(field[i], 0);

  TAVO_param_info out;
  std::memset(&out, 0, sizeof out);
  tavo::unpack_param_records(6, field, out);
  ASSERT_EQ(out.param_count, 6);
  for (int k = 0; k < 6; ++k) {
    const TAVO_param want = sample_param(k);
    const TAVO_param &got = out.params[k];
    EXPECT_EQ(got.mandatory, want.mandatory);
    EXPECT_EQ(0, std::memcmp(got.param_name, want.param_name, sizeof want.param_name));
    EXPECT_EQ(0, std::memcmp(got.param_desc, want.param_desc, sizeof want.param_desc));
    EXPECT_EQ(got.datatype, want.datatype);
    EXPECT_EQ(0, std::memcmp(got.list, want.list, sizeof want.list));
    EXPECT_EQ(got.minval, want.minval);
    EXPECT_EQ(got.maxval, want.maxval);
  }
}

TEST(ParamRecords, CountIsBoundedAndLaterEntriesUntouched) {
  struct Case {
    int count, stored, unpacked;
  };
  for (const Case c : {Case{0, 0, 0}, Case{2, 2, 2}, Case{6, 6, 6}, Case{9, 6, 6}, Case{-3, -3, 0},
                       Case{INT32_MIN, INT32_MIN, 0}}) {
    SCOPED_TRACE(c.count);
    tavo::ParamRecords field;
    std::memset(field, 0x11, sizeof field);
    TAVO_param_info out;
    std::memset(&out, 0xee, sizeof out);
    tavo::unpack_param_records(c.count, field, out);
    EXPECT_EQ(out.param_count, c.stored);
    for (int k = 0; k < 6; ++k)
      EXPECT_EQ(out.params[k].mandatory, k < c.unpacked ? 0x11 : 0xee) << "entry " << k;
  }
}

TEST(ParamRecords, PackZeroesWhatItDoesNotFill) {
  TAVO_param_info in{};
  in.param_count = 2;
  in.params[0] = sample_param(0);
  in.params[1] = sample_param(1);
  in.params[2] = sample_param(2);  // beyond the count: not packed
  tavo::ParamRecords field;
  std::memset(field, 0x77, sizeof field);
  EXPECT_EQ(tavo::pack_param_records(in, field), 2);
  for (std::size_t i = 2 * 1999; i < sizeof field; ++i) ASSERT_EQ(field[i], 0) << "offset " << i;
  in.param_count = 40;
  EXPECT_EQ(tavo::pack_param_records(in, field), 6);
  in.param_count = -1;
  EXPECT_EQ(tavo::pack_param_records(in, field), 0);
}

}  // namespace
