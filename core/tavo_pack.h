// SPDX-License-Identifier: MIT
// tavo_pack.h - the packed layouts inside three opaque message fields.
//
// Internal to libtavo and the in-tree tools (tavosim packs what the client
// unpacks), not installed. The client packs the parameter
// string block of the do_action request, unpacks the same block from the
// persistence-info response and unpacks the parameter records of the
// param-info response. A daemon needs the other direction of each (unpack
// the do_action block, pack the persistence block, pack the records), so
// both directions live here, working in place on the message fields and the
// caller's records; nothing allocates.
//
// Parameter string block (1542 bytes): six NUL-terminated strings back to
// back, each at most 255 characters, so at most 1536 bytes are used.
//
// Packed parameter records (11998 bytes): record k at offset k * 1999, the
// fields of TAVO_param in order with no gap; the two limits are the 4 bytes
// of an int in the host's byte order (daemon and client share the machine).
#ifndef TAVO_CORE_TAVO_PACK_H
#define TAVO_CORE_TAVO_PACK_H

#include <cstddef>

#include "tavo_rpc.h"

namespace tavo {

// The six caller rows of 256 characters: TAVO_do_action's params and
// TAVO_persistency_info's params.
using ParamRow = char[TAVO_VALUE_LEN];
using ParamBlock = char[TAVO_PARAM_BLOCK_LEN];
using ParamRecords = char[TAVO_PARAM_INFO_LEN];

// Offsets of one packed parameter record.
inline constexpr std::size_t kRecordMandatory = 0;
inline constexpr std::size_t kRecordName = 1;
inline constexpr std::size_t kRecordDesc = kRecordName + TAVO_NAME_LEN;      // 36
inline constexpr std::size_t kRecordDatatype = kRecordDesc + TAVO_DESC_LEN;  // 1734
inline constexpr std::size_t kRecordList = kRecordDatatype + 1;              // 1735
inline constexpr std::size_t kRecordMinval = kRecordList + TAVO_VALUE_LEN;   // 1991
inline constexpr std::size_t kRecordMaxval = kRecordMinval + 4;              // 1995
static_assert(kRecordMaxval + 4 == TAVO_PARAM_RECORD_LEN);
static_assert(TAVO_MAX_PARAMS * TAVO_PARAM_RECORD_LEN <= TAVO_PARAM_INFO_LEN);
static_assert(TAVO_MAX_PARAMS * TAVO_VALUE_LEN <= TAVO_PARAM_BLOCK_LEN);

// Packs rows 0 .. 5 into block: each row up to its first NUL, at most 255
// characters, then a NUL. Reads at most 255 bytes of a row. The unused tail
// of the block is zeroed so that the frame carries no stale bytes. Returns
// the bytes used (6 .. 1536).
std::size_t pack_param_block(const ParamRow *rows, ParamBlock &block);

// Unpacks block into rows 0 .. 5, every row written: each string runs to its
// first NUL or the end of the block, a row receives at most 255 of its
// characters and a NUL, and the next string starts after the whole string's
// terminator. Rows past the end of the block receive the empty string.
void unpack_param_block(const ParamBlock &block, ParamRow *rows);

// Unpacks the records: param_count receives count, at most 6 (0 or less is
// stored as it came, and no record is read); entries 0 .. param_count - 1
// receive records 0 .. param_count - 1 byte for byte, no terminator added.
// Later entries are left as they were.
void unpack_param_records(int count, const ParamRecords &field, TAVO_param_info &info);

// Packs entries 0 .. param_count - 1 of info (param_count bounded to 0 .. 6)
// into field and zeroes the rest of it. Returns the number of records packed.
int pack_param_records(const TAVO_param_info &info, ParamRecords &field);

}  // namespace tavo

#endif  // TAVO_CORE_TAVO_PACK_H
