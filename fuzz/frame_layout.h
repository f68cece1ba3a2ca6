// SPDX-License-Identifier: MIT
// frame_layout.h - the wire layout of every body, written down a second time
// and independently of the XDR filters, so that the frame targets can say
// what a decoded-and-re-encoded frame must look like byte for byte.
//
// A frame carries information in its api number and in the fields of the
// selected body. Three kinds of bytes carry none, and a decoder may drop
// them: the padding after an opaque field, the upper three bytes of a char
// unit (the decoder keeps the low 8 bits), and the zero fill after the
// envelope. The canonical form of a frame is the frame with exactly those
// bytes set to zero; re-encoding a decoded frame must give its canonical
// form, nothing more and nothing less.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "fuzz_check.h"
#include "tavo_rpc.h"

namespace tavo_fuzz {

enum class Kind {
  kInt,     // count 4-byte words (int, u_int, tags), copied as they are
  kChar,    // count char units: the low byte counts, the upper three are zero
  kOpaque,  // count raw bytes, then zero padding up to a multiple of 4
};

struct Field {
  Kind kind;
  std::size_t count;
};

struct Layout {
  std::initializer_list<Field> fields;
};

inline constexpr int kApiCount = TAVO_API_LAST - TAVO_API_FIRST + 1;

// Request bodies of api numbers 100 .. 114, in order.
inline const Layout kRequestLayouts[kApiCount] = {
    {{{Kind::kOpaque, TAVO_HIERARCHY_LEN}, {Kind::kOpaque, TAVO_VERSION_LEN}}},  // 100
    {{{Kind::kInt, 1}, {Kind::kOpaque, TAVO_NAME_LEN}, {Kind::kInt, 1}}},        // 101
    {{{Kind::kInt, 2}}},                                                         // 102
    {{{Kind::kInt, 2}}},                                                         // 103
    {{{Kind::kInt, 1}}},                                                         // 104
    {{{Kind::kInt, 1}}},                                                         // 105
    {{{Kind::kInt, 2}}},                                                         // 106
    {{{Kind::kInt, 2}, {Kind::kOpaque, TAVO_VALUE_LEN}, {Kind::kInt, 1}}},       // 107
    {{{Kind::kInt, 1}}},                                                         // 108
    {{{Kind::kInt, 3}, {Kind::kOpaque, TAVO_PARAM_BLOCK_LEN}}},                  // 109
    {{{Kind::kInt, 1}, {Kind::kOpaque, TAVO_NAME_LEN}}},                         // 110
    {{{Kind::kInt, 1}}},                                                         // 111
    {{{Kind::kInt, 1}}},                                                         // 112
    {{{Kind::kInt, 1}}},                                                         // 113
    {{{Kind::kChar, 1}}},                                                        // 114
};

// Response bodies of api numbers 100 .. 114, in order.
inline const Layout kResponseLayouts[kApiCount] = {
    {{{Kind::kInt, 1}}},                                                     // 100
    {{{Kind::kInt, 2}}},                                                     // 101
    {{{Kind::kOpaque, TAVO_NAME_LEN}, {Kind::kInt, 1}}},                     // 102
    {{{Kind::kInt, 1 + TAVO_MAX_CHILD_TAGS + 1}}},                           // 103
    {{{Kind::kInt, 2}, {Kind::kOpaque, TAVO_PARAM_INFO_LEN}}},               // 104
    {{{Kind::kInt, 2}}},                                                     // 105
    {{{Kind::kInt, 1}, {Kind::kOpaque, TAVO_VALUE_LEN}, {Kind::kInt, 1}}},   // 106
    {{{Kind::kInt, 1}}},                                                     // 107
    {{{Kind::kInt, 1}, {Kind::kChar, TAVO_DESC_LEN + 2}, {Kind::kInt, 2}}},  // 108
    {{{Kind::kInt, 1 + TAVO_MAX_NEW_TAGS}}},                                 // 109
    {{{Kind::kInt, 2 + TAVO_MAX_INSTANCES}}},                                // 110
    {{{Kind::kInt, 1 + TAVO_MAX_PERSISTENT + 1}}},                           // 111
    {{{Kind::kInt, 3}, {Kind::kOpaque, TAVO_PARAM_BLOCK_LEN}}},              // 112
    {{{Kind::kInt, 1}}},                                                     // 113
    {{{Kind::kInt, 2}, {Kind::kOpaque, TAVO_STATUS_STRING_LEN}}},            // 114
};

inline std::size_t wire_size(const Field &f) {
  switch (f.kind) {
    case Kind::kInt:
    case Kind::kChar:
      return 4 * f.count;
    case Kind::kOpaque:
      return (f.count + 3) / 4 * 4;
  }
  return 0;
}

// The envelope's size (api number and body) for api, or nothing when api is
// not one of 100 .. 114.
inline std::optional<std::size_t> envelope_size(const Layout (&layouts)[kApiCount], int api) {
  if (api < TAVO_API_FIRST || api > TAVO_API_LAST) return std::nullopt;
  std::size_t n = 4;
  for (const Field &f : layouts[api - TAVO_API_FIRST].fields) n += wire_size(f);
  return n;
}

// Writes the canonical form of frame (frame_size bytes, api number valid)
// into out.
inline void canonical_frame(const Layout (&layouts)[kApiCount], const unsigned char *frame,
                            std::size_t frame_size, unsigned char *out) {
  std::memset(out, 0, frame_size);
  std::memcpy(out, frame, 4);
  int api = static_cast<int>(get_be32(frame));
  std::size_t at = 4;
  for (const Field &f : layouts[api - TAVO_API_FIRST].fields) {
    switch (f.kind) {
      case Kind::kInt:
        std::memcpy(out + at, frame + at, 4 * f.count);
        break;
      case Kind::kChar:
        for (std::size_t i = 0; i < f.count; ++i) out[at + 4 * i + 3] = frame[at + 4 * i + 3];
        break;
      case Kind::kOpaque:
        std::memcpy(out + at, frame + at, f.count);
        break;
    }
    at += wire_size(f);
  }
  FUZZ_CHECK(at <= frame_size);
}

}  // namespace tavo_fuzz
