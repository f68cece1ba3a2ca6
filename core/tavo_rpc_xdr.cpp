/*
 * tavo_rpc_xdr.cpp - the XDR filters of every wire record: scalar types,
 * public records, the bodies of api numbers 100 to 114 and the envelopes.
 *
 * Each record filter handles its fields in declaration order and returns 0
 * at the first field that fails, else 1. Texts of the message records are
 * opaque (one byte per character, padded to 4, no length word); the texts
 * inside TAVO_node_info and TAVO_param are char vectors (4 bytes per char).
 * Large arrays go through the bulk helpers of tavo_xdr_array.h. No filter
 * checks a value, and nothing here allocates.
 */
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "tavo_api_table.h"
#include "tavo_rpc.h"
#include "tavo_xdr_array.h"

/* ---- bulk helpers (tavo_xdr_array.h) ----------------------------------- */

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

/* ---- scalar types ------------------------------------------------------ */

namespace {

/* Fixed-length opaque: n bytes, then zero padding to a multiple of 4. */
inline bool_t opaque(XDR *xdrs, char *bytes, u_int n) {
  return xdr_opaque(xdrs, bytes, n);
}

}  // namespace

extern "C" {

bool_t xdr_TAVO_status_t(XDR *xdrs, TAVO_status_t *objp) {
  return xdr_int(xdrs, objp);
}
bool_t xdr_node_tag_t(XDR *xdrs, node_tag_t *objp) {
  return xdr_int(xdrs, objp);
}
bool_t xdr_tag_t(XDR *xdrs, tag_t *objp) {
  return xdr_node_tag_t(xdrs, objp);
}
bool_t xdr_instance_t(XDR *xdrs, instance_t *objp) {
  return xdr_int(xdrs, objp);
}

/* ---- public records ---------------------------------------------------- */

/* 6808 bytes: node_desc as 1698 char units, then four 4-byte units. */
bool_t xdr_TAVO_node_info(XDR *xdrs, TAVO_node_info *objp) {
  return tavo_xdr_char_units(xdrs, objp->node_desc, TAVO_DESC_LEN) &&
         tavo_xdr_char_unit(xdrs, &objp->node_type) && tavo_xdr_char_unit(xdrs, &objp->data_type) &&
         xdr_int(xdrs, &objp->minval) && xdr_int(xdrs, &objp->maxval);
}

/* 7972 bytes; carried by no message. */
bool_t xdr_TAVO_param(XDR *xdrs, TAVO_param *objp) {
  return tavo_xdr_char_unit(xdrs, &objp->mandatory) &&
         tavo_xdr_char_units(xdrs, objp->param_name, TAVO_NAME_LEN) &&
         tavo_xdr_char_units(xdrs, objp->param_desc, TAVO_DESC_LEN) &&
         tavo_xdr_char_unit(xdrs, &objp->datatype) &&
         tavo_xdr_char_units(xdrs, objp->list, TAVO_VALUE_LEN) && xdr_int(xdrs, &objp->minval) &&
         xdr_int(xdrs, &objp->maxval);
}

/* 47836 bytes: larger than either frame, so it never fits one. */
bool_t xdr_TAVO_param_info(XDR *xdrs, TAVO_param_info *objp) {
  if (!xdr_int(xdrs, &objp->param_count)) return FALSE;
  for (TAVO_param &p : objp->params)
    if (!xdr_TAVO_param(xdrs, &p)) return FALSE;
  return TRUE;
}

/* ---- handshake bodies (api 100 and 114) -------------------------------- */

bool_t xdr_tavo_init_req(XDR *xdrs, tavo_init_req *objp) {
  return opaque(xdrs, objp->hierarchy, TAVO_HIERARCHY_LEN) &&   /* 20, no pad */
         opaque(xdrs, objp->libtavo_version, TAVO_VERSION_LEN); /* 100, no pad */
}

bool_t xdr_tavo_get_last_status_resp(XDR *xdrs, tavo_get_last_status_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status) &&
         xdr_TAVO_status_t(xdrs, &objp->last_status_code) &&
         opaque(xdrs, objp->last_status_string, TAVO_STATUS_STRING_LEN); /* 600 */
}

/* ---- request bodies (api 101 to 113) ----------------------------------- */

bool_t xdr_tavo_get_node_tag_req(XDR *xdrs, tavo_get_node_tag_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->parent) &&
         opaque(xdrs, objp->name, TAVO_NAME_LEN) && /* 35 + 1 pad */
         xdr_int(xdrs, &objp->type);
}

bool_t xdr_tavo_get_node_name_req(XDR *xdrs, tavo_get_node_name_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->tag) && xdr_int(xdrs, &objp->type);
}

bool_t xdr_tavo_get_child_tags_req(XDR *xdrs, tavo_get_child_tags_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->tag) && xdr_int(xdrs, &objp->type);
}

bool_t xdr_tavo_get_param_info_req(XDR *xdrs, tavo_get_param_info_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->node);
}

bool_t xdr_tavo_get_parent_tag_req(XDR *xdrs, tavo_get_parent_tag_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->tag);
}

bool_t xdr_tavo_get_property_val_req(XDR *xdrs, tavo_get_property_val_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->parent) && xdr_node_tag_t(xdrs, &objp->tag);
}

bool_t xdr_tavo_set_property_val_req(XDR *xdrs, tavo_set_property_val_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->parent) && xdr_node_tag_t(xdrs, &objp->tag) &&
         opaque(xdrs, objp->val, TAVO_VALUE_LEN) && /* 256, no pad */
         xdr_int(xdrs, &objp->len);
}

bool_t xdr_tavo_get_node_description_req(XDR *xdrs, tavo_get_node_description_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->node);
}

bool_t xdr_tavo_do_action_req(XDR *xdrs, tavo_do_action_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->context_group_tag) && xdr_node_tag_t(xdrs, &objp->action) &&
         xdr_int(xdrs, &objp->flag) &&
         opaque(xdrs, objp->params, TAVO_PARAM_BLOCK_LEN); /* 1542 + 2 pad */
}

bool_t xdr_tavo_get_valid_instances_req(XDR *xdrs, tavo_get_valid_instances_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->parent) &&
         opaque(xdrs, objp->name, TAVO_NAME_LEN); /* 35 + 1 pad */
}

bool_t xdr_tavo_get_persistent_nodes_req(XDR *xdrs, tavo_get_persistent_nodes_req *objp) {
  return xdr_int(xdrs, &objp->count);
}

bool_t xdr_tavo_get_persistence_info_req(XDR *xdrs, tavo_get_persistence_info_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->node);
}

bool_t xdr_tavo_refresh_group_req(XDR *xdrs, tavo_refresh_group_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->grp_tag);
}

/* ---- response bodies (api 101 to 113) ---------------------------------- */

/* 101 and 102: the status comes after the result. */
bool_t xdr_tavo_get_node_tag_resp(XDR *xdrs, tavo_get_node_tag_resp *objp) {
  return xdr_node_tag_t(xdrs, &objp->ret_node) && xdr_TAVO_status_t(xdrs, &objp->status);
}

bool_t xdr_tavo_get_node_name_resp(XDR *xdrs, tavo_get_node_name_resp *objp) {
  return opaque(xdrs, objp->name, TAVO_NAME_LEN) && /* 35 + 1 pad */
         xdr_TAVO_status_t(xdrs, &objp->status);
}

/* 103 and 111: the count follows the array and is unsigned. */
bool_t xdr_tavo_get_child_tags_resp(XDR *xdrs, tavo_get_child_tags_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status) &&
         tavo_xdr_int_array(xdrs, objp->tags, TAVO_MAX_CHILD_TAGS) && xdr_u_int(xdrs, &objp->count);
}

/* 104 and 110: the count precedes the data and is signed. */
bool_t xdr_tavo_get_param_info_resp(XDR *xdrs, tavo_get_param_info_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status) && xdr_int(xdrs, &objp->count) &&
         opaque(xdrs, objp->param_info, TAVO_PARAM_INFO_LEN); /* 11998 + 2 pad */
}

bool_t xdr_tavo_get_parent_tag_resp(XDR *xdrs, tavo_get_parent_tag_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status) && xdr_node_tag_t(xdrs, &objp->parent);
}

bool_t xdr_tavo_get_property_val_resp(XDR *xdrs, tavo_get_property_val_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status) &&
         opaque(xdrs, objp->val, TAVO_VALUE_LEN) && /* 256, no pad */
         xdr_int(xdrs, &objp->len);
}

bool_t xdr_tavo_set_property_val_resp(XDR *xdrs, tavo_set_property_val_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status);
}

bool_t xdr_tavo_get_node_description_resp(XDR *xdrs, tavo_get_node_description_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status) && xdr_TAVO_node_info(xdrs, &objp->node_info);
}

/* 4 + 4097 * 4 = 16392 bytes: with the api number it fills the frame. */
bool_t xdr_tavo_do_action_resp(XDR *xdrs, tavo_do_action_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status) &&
         tavo_xdr_int_array(xdrs, objp->tavo_new_tags, TAVO_MAX_NEW_TAGS);
}

bool_t xdr_tavo_get_valid_instances_resp(XDR *xdrs, tavo_get_valid_instances_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status) && xdr_int(xdrs, &objp->count) &&
         tavo_xdr_int_array(xdrs, objp->instance_array, TAVO_MAX_INSTANCES);
}

bool_t xdr_tavo_get_persistent_nodes_resp(XDR *xdrs, tavo_get_persistent_nodes_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status) &&
         tavo_xdr_int_array(xdrs, objp->gtags, TAVO_MAX_PERSISTENT) &&
         xdr_u_int(xdrs, &objp->count);
}

/* context before action: the reverse of TAVO_persistency_info. */
bool_t xdr_tavo_get_persistence_info_resp(XDR *xdrs, tavo_get_persistence_info_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status) && xdr_node_tag_t(xdrs, &objp->context) &&
         xdr_node_tag_t(xdrs, &objp->action) &&
         opaque(xdrs, objp->param_info, TAVO_PARAM_BLOCK_LEN); /* 1542 + 2 pad */
}

bool_t xdr_tavo_refresh_group_resp(XDR *xdrs, tavo_refresh_group_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status);
}

}  // extern "C"

/* ---- envelopes --------------------------------------------------------- */

namespace {

using tavo::api::BodyFilter;

/* The envelope filter: the api number, then the body filter of its row in
 * the api table, for one direction. The api number is filtered first, so an
 * out-of-range one has already been written (or read) when it is refused;
 * tavo::api::find answers nullptr for it, negative numbers included. */
template <BodyFilter tavo::api::Row::*Direction>
bool_t envelope(XDR *xdrs, int *api_number, void *body_union) {
  if (xdrs->x_op == XDR_FREE) return TRUE; /* nothing to free */
  if (!xdr_int(xdrs, api_number)) return FALSE;
  const tavo::api::Row *row = tavo::api::find(*api_number);
  if (row == nullptr) return FALSE;
  return (row->*Direction)(xdrs, body_union) ? TRUE : FALSE;
}

}  // namespace

extern "C" {

bool_t xdr_api_req(XDR *xdrs, api_req *objp) {
  return envelope<&tavo::api::Row::request>(xdrs, &objp->api_number, &objp->api_req_u);
}

bool_t xdr_api_resp(XDR *xdrs, api_resp *objp) {
  return envelope<&tavo::api::Row::response>(xdrs, &objp->api_number, &objp->api_resp_u);
}

}  // extern "C"
