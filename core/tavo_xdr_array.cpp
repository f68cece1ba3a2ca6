/* SPDX-License-Identifier: MIT */
/*
 * tavo_xdr_array.cpp - the bulk XDR paths behind tavo_xdr_array.h: the
 * large fixed arrays of the wire records converted in one pass over the
 * stream's inline buffer, element by element where there is none.
 */
#include "tavo_xdr_array.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

/* The conversion loops below are plain loops over non-overlapping buffers
 * (__restrict: the inline buffer is the stream's, the elements the
 * record's) with a known stride; memcpy because the inline buffer need not
 * be 4-aligned. GCC's -O2 cost model vectorises no loop whose count is
 * unknown, so they ask GCC for its ordinary one; Clang's -O2 needs nothing.
 * The byte swap of the int loops vectorises where the target has a byte
 * shuffle (SSSE3, NEON) and is one bswap per unit elsewhere. */
#if defined(__GNUC__) && !defined(__clang__)
#define TAVO_VECTORIZE __attribute__((optimize("tree-loop-vectorize", "vect-cost-model=dynamic")))
#else
#define TAVO_VECTORIZE
#endif

/* Big-endian from the host's order and back. */
inline uint32_t swap_be32(uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap32(v);
#else
  return v;
#endif
}

/* Both directions of the int conversion are one byte swap of every 4-byte
 * unit. Compilers vectorise a byte swap only with a byte shuffle (SSSE3),
 * which x86-64's baseline lacks, so there it is written out: AVX2's shuffle
 * where the CPU has it (8 units an instruction), else SSE2 shifts and word
 * shuffles (4 units in five instructions); the scalar loop does the rest. */
void swap_units_scalar(unsigned char *__restrict out, const unsigned char *__restrict in,
                       size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t unit;
    std::memcpy(&unit, in + 4 * i, 4);
    unit = swap_be32(unit);
    std::memcpy(out + 4 * i, &unit, 4);
  }
}

#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
__attribute__((target("avx2"))) void swap_units_avx2(unsigned char *__restrict out,
                                                     const unsigned char *__restrict in, size_t n) {
  const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2,
                                         1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 4 * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 4 * i), _mm256_shuffle_epi8(v, order));
  }
  swap_units_scalar(out + 4 * i, in + 4 * i, n - i);
}

void swap_units_sse2(unsigned char *__restrict out, const unsigned char *__restrict in, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 4 * i));
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); /* bytes within words */
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);  /* words within units */
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4 * i), v);
  }
  swap_units_scalar(out + 4 * i, in + 4 * i, n - i);
}

void swap_units(unsigned char *__restrict out, const unsigned char *__restrict in, size_t n) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2)
    swap_units_avx2(out, in, n);
  else
    swap_units_sse2(out, in, n);
}
#else
void swap_units(unsigned char *__restrict out, const unsigned char *__restrict in, size_t n) {
  swap_units_scalar(out, in, n);
}
#endif

void put_int_units(unsigned char *__restrict out, const int *__restrict in, size_t n) {
  swap_units(out, reinterpret_cast<const unsigned char *>(in), n);
}

void get_int_units(int *__restrict out, const unsigned char *__restrict in, size_t n) {
  swap_units(reinterpret_cast<unsigned char *>(out), in, n);
}

/* A char unit is 00 00 00 c: the character's value 0..255, never
 * sign-extended (plain char is signed here). */
TAVO_VECTORIZE void put_char_units(unsigned char *__restrict out, const char *__restrict in,
                                   size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t unit = static_cast<unsigned char>(in[i]);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    unit <<= 24; /* the bytes 00 00 00 c, read in the host's order */
#endif
    std::memcpy(out + 4 * i, &unit, 4); /* one 4-byte store, not four */
  }
}

/* Decoding keeps the low 8 bits, the last byte of the unit; the upper
 * three bytes are ignored. */
TAVO_VECTORIZE void get_char_units(char *__restrict out, const unsigned char *__restrict in,
                                   size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(in[4 * i + 3]);
}

/* The inline buffer for n units when encoding or decoding, or null when
 * the stream has none (no x_inline, not enough room, an unaligned memory
 * stream) or n*4 does not fit the inline length. */
unsigned char *inline_units(XDR *xdrs, u_int n) {
  if (xdrs->x_op != XDR_ENCODE && xdrs->x_op != XDR_DECODE) return nullptr;
  if (xdrs->x_ops->x_inline == nullptr || n == 0 || n > UINT_MAX / 4u) return nullptr;
  return reinterpret_cast<unsigned char *>(XDR_INLINE(xdrs, n * 4u));
}

/* The element kinds: the bulk conversions, and the primitive that filters
 * one element on a stream without an inline buffer. */
struct IntKind {
  using Element = int;
  static constexpr auto put = put_int_units;
  static constexpr auto get = get_int_units;
  static bool_t one(XDR *xdrs, int *e) { return xdr_int(xdrs, e); }
};

struct CharKind {
  using Element = char;
  static constexpr auto put = put_char_units;
  static constexpr auto get = get_char_units;
  static bool_t one(XDR *xdrs, char *c) {
    return tavo_xdr_char_unit(xdrs, reinterpret_cast<unsigned char *>(c));
  }
};

/* n elements as n units: one bulk conversion over the inline buffer when
 * the stream offers one, else element by element. */
template <typename Kind>
bool_t units(XDR *xdrs, typename Kind::Element *elements, u_int n) {
  if (xdrs->x_op == XDR_FREE) return TRUE; /* nothing to free */
  if (unsigned char *buf = inline_units(xdrs, n)) {
    if (xdrs->x_op == XDR_ENCODE)
      Kind::put(buf, elements, n);
    else
      Kind::get(elements, buf, n);
    return TRUE;
  }
  for (u_int i = 0; i < n; ++i)
    if (!Kind::one(xdrs, &elements[i])) return FALSE;
  return TRUE;
}

}  // namespace

bool_t tavo_xdr_int_array(XDR *xdrs, int *elements, u_int n) {
  return units<IntKind>(xdrs, elements, n);
}

bool_t tavo_xdr_char_units(XDR *xdrs, char *elements, u_int n) {
  return units<CharKind>(xdrs, elements, n);
}

bool_t tavo_xdr_char_unit(XDR *xdrs, unsigned char *c) {
  /* xdr_u_char: encodes the value 0..255 zero-extended, decodes the low 8
   * bits of the unit. */
  return xdr_u_char(xdrs, c);
}
