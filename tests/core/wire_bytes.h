// SPDX-License-Identifier: MIT
// Helpers for the wire tests: a builder of expected frames written field by
// field, a byte comparison that names the first differing offset, and an
// XDR stream of our own whose inline buffer can be switched off.
#pragma once

#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <vector>

namespace wire_test {

// The operations vector of an XDR stream (a nested struct of XDR).
using XdrOps = std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>>;

// An expected frame: starts all zero (the zero fill) and is written field by
// field from offset 0. at() is the offset after the last field written.
class Golden {
 public:
  explicit Golden(size_t frame_size) : bytes_(frame_size, 0) {}

  // One 4-byte big-endian unit.
  Golden &u32(uint32_t v) {
    return raw({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)});
  }
  // Literal bytes.
  Golden &raw(std::initializer_list<int> b) {
    for (int v : b) bytes_.at(at_++) = static_cast<uint8_t>(v);
    return *this;
  }
  // A fixed-length opaque of `width` bytes holding `text` (zeros after it),
  // then zero padding to a multiple of 4; no length word.
  Golden &opaque(std::string_view text, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes_.at(at_ + i) = i < text.size() ? uint8_t(text[i]) : 0;
    at_ += (width + 3) / 4 * 4;
    return *this;
  }
  // A fixed-length opaque whose byte i is f(i).
  Golden &opaque_fn(size_t width, uint8_t (*f)(size_t)) {
    for (size_t i = 0; i < width; ++i) bytes_.at(at_ + i) = f(i);
    at_ += (width + 3) / 4 * 4;
    return *this;
  }
  // A char vector of n elements holding `text` (zeros after it): one unit
  // 00 00 00 c per character.
  Golden &units(std::string_view text, size_t n) {
    for (size_t i = 0; i < n; ++i) u32(i < text.size() ? uint8_t(text[i]) : 0);
    return *this;
  }
  // n int units whose value i is f(i).
  Golden &ints(size_t n, uint32_t (*f)(size_t)) {
    for (size_t i = 0; i < n; ++i) u32(f(i));
    return *this;
  }

  size_t at() const { return at_; }
  const std::vector<uint8_t> &bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

// Equal lengths and bytes; otherwise the first offset that differs.
inline ::testing::AssertionResult SameBytes(const void *actual, const std::vector<uint8_t> &want) {
  const auto *a = static_cast<const uint8_t *>(actual);
  for (size_t i = 0; i < want.size(); ++i)
    if (a[i] != want[i])
      return ::testing::AssertionFailure() << "first difference at byte " << i << ": got 0x"
                                           << std::hex << int(a[i]) << ", want 0x" << int(want[i]);
  return ::testing::AssertionSuccess();
}

// A memory stream of our own. With inline_on false its x_inline is null,
// so the filters must go element by element; with it true it hands out
// inline buffers like libtirpc's memory stream and counts them.
class TestStream {
 public:
  TestStream(uint8_t *buf, u_int size, xdr_op op, bool inline_on)
      : buf_(buf), size_(size), ops_(make_ops(inline_on)) {
    xdrs_.x_op = op;
    xdrs_.x_ops = &ops_;
    xdrs_.x_private = this;
  }
  TestStream(const TestStream &) = delete;
  TestStream &operator=(const TestStream &) = delete;

  XDR *xdr() { return &xdrs_; }
  u_int pos() const { return pos_; }
  int inline_calls() const { return inline_calls_; }
  int unit_calls() const { return unit_calls_; }

 private:
  static TestStream *self(XDR *x) { return static_cast<TestStream *>(x->x_private); }
  bool room(u_int n) const { return n <= size_ - pos_; }

  static bool_t getlong(XDR *x, long *lp) {
    TestStream *s = self(x);
    if (!s->room(4)) return FALSE;
    const uint8_t *p = s->buf_ + s->pos_;
    *lp = static_cast<int32_t>(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
                               uint32_t(p[3]));
    s->pos_ += 4;
    ++s->unit_calls_;
    return TRUE;
  }
  static bool_t putlong(XDR *x, const long *lp) {
    TestStream *s = self(x);
    if (!s->room(4)) return FALSE;
    uint32_t v = static_cast<uint32_t>(*lp);
    uint8_t *p = s->buf_ + s->pos_;
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
    s->pos_ += 4;
    ++s->unit_calls_;
    return TRUE;
  }
  static bool_t getbytes(XDR *x, char *out, u_int n) {
    TestStream *s = self(x);
    if (!s->room(n)) return FALSE;
    std::memcpy(out, s->buf_ + s->pos_, n);
    s->pos_ += n;
    return TRUE;
  }
  static bool_t putbytes(XDR *x, const char *in, u_int n) {
    TestStream *s = self(x);
    if (!s->room(n)) return FALSE;
    std::memcpy(s->buf_ + s->pos_, in, n);
    s->pos_ += n;
    return TRUE;
  }
  static u_int getpostn(XDR *x) { return self(x)->pos_; }
  static bool_t setpostn(XDR *, u_int) { return FALSE; }
  static int32_t *inline_buf(XDR *x, u_int n) {
    TestStream *s = self(x);
    if (!s->room(n)) return nullptr;
    ++s->inline_calls_;
    auto *p = reinterpret_cast<int32_t *>(s->buf_ + s->pos_);
    s->pos_ += n;
    return p;
  }
  static void destroy(XDR *) {}

  static XdrOps make_ops(bool inline_on) {
    XdrOps o{};
    o.x_getlong = getlong;
    o.x_putlong = putlong;
    o.x_getbytes = getbytes;
    o.x_putbytes = putbytes;
    o.x_getpostn = getpostn;
    o.x_setpostn = setpostn;
    o.x_inline = inline_on ? inline_buf : nullptr;
    o.x_destroy = destroy;
    return o;
  }

  uint8_t *buf_;
  u_int size_;
  u_int pos_ = 0;
  int inline_calls_ = 0;
  int unit_calls_ = 0;
  XdrOps ops_;
  XDR xdrs_{};
};

}  // namespace wire_test
