// SPDX-License-Identifier: MIT
// be32.h - big-endian 32-bit units, as xdr_int and xdr_u_int put them on
// the wire: for golden bytes and for reading a frame's fields by hand.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavo_test {

inline std::uint32_t get_be32(const unsigned char *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline void put_be32(unsigned char *p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

inline std::uint32_t be32_at(const unsigned char *p, std::size_t offset) {
  return get_be32(p + offset);
}

}  // namespace tavo_test
