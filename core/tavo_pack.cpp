// SPDX-License-Identifier: MIT
// tavo_pack.cpp - the packed layouts inside three opaque message
// fields: the parameter string block and the packed parameter records.

#include "tavo_pack.h"

#include <algorithm>
#include <cstring>

namespace tavo {
namespace {

// A row or a string holds at most this many characters before its NUL.
constexpr std::size_t kMaxChars = TAVO_VALUE_LEN - 1;

// Length of the text at p up to its first NUL, but at most limit: unlike
// strlen it never reads past the field.
std::size_t bounded_length(const char *p, std::size_t limit) {
  const void *nul = std::memchr(p, '\0', limit);
  return nul != nullptr ? static_cast<std::size_t>(static_cast<const char *>(nul) - p) : limit;
}

}  // namespace

std::size_t pack_param_block(const ParamRow *rows, ParamBlock &block) {
  std::size_t offset = 0;
  for (int i = 0; i < TAVO_MAX_PARAMS; ++i) {
    const std::size_t n = bounded_length(rows[i], kMaxChars);
    std::memcpy(block + offset, rows[i], n);
    block[offset + n] = '\0';
    offset += n + 1;
  }
  std::memset(block + offset, 0, sizeof block - offset);
  return offset;
}

void unpack_param_block(const ParamBlock &block, ParamRow *rows) {
  std::size_t pos = 0;
  for (int i = 0; i < TAVO_MAX_PARAMS; ++i) {
    if (pos >= sizeof block) {
      rows[i][0] = '\0';
      continue;
    }
    const std::size_t whole = bounded_length(block + pos, sizeof block - pos);
    const std::size_t n = std::min(whole, kMaxChars);
    std::memcpy(rows[i], block + pos, n);
    rows[i][n] = '\0';
    // The next string starts after this one's terminator, however much of
    // it the row could hold.
    pos += whole + 1;
  }
}

void unpack_param_records(int count, const ParamRecords &field, TAVO_param_info &info) {
  info.param_count = std::min(count, TAVO_MAX_PARAMS);
  for (int k = 0; k < info.param_count; ++k) {
    const char *rec = field + static_cast<std::size_t>(k) * TAVO_PARAM_RECORD_LEN;
    TAVO_param &p = info.params[k];
    p.mandatory = static_cast<unsigned char>(rec[kRecordMandatory]);
    std::memcpy(p.param_name, rec + kRecordName, sizeof p.param_name);
    std::memcpy(p.param_desc, rec + kRecordDesc, sizeof p.param_desc);
    p.datatype = static_cast<unsigned char>(rec[kRecordDatatype]);
    std::memcpy(p.list, rec + kRecordList, sizeof p.list);
    std::memcpy(&p.minval, rec + kRecordMinval, sizeof p.minval);
    std::memcpy(&p.maxval, rec + kRecordMaxval, sizeof p.maxval);
  }
}

int pack_param_records(const TAVO_param_info &info, ParamRecords &field) {
  const int count = std::clamp(info.param_count, 0, TAVO_MAX_PARAMS);
  for (int k = 0; k < count; ++k) {
    char *rec = field + static_cast<std::size_t>(k) * TAVO_PARAM_RECORD_LEN;
    const TAVO_param &p = info.params[k];
    rec[kRecordMandatory] = static_cast<char>(p.mandatory);
    std::memcpy(rec + kRecordName, p.param_name, sizeof p.param_name);
    std::memcpy(rec + kRecordDesc, p.param_desc, sizeof p.param_desc);
    rec[kRecordDatatype] = static_cast<char>(p.datatype);
    std::memcpy(rec + kRecordList, p.list, sizeof p.list);
    std::memcpy(rec + kRecordMinval, &p.minval, sizeof p.minval);
    std::memcpy(rec + kRecordMaxval, &p.maxval, sizeof p.maxval);
  }
  const std::size_t used = static_cast<std::size_t>(count) * TAVO_PARAM_RECORD_LEN;
  std::memset(field + used, 0, sizeof field - used);
  return count;
}

}  // namespace tavo
