// SPDX-License-Identifier: MIT
// frame_roundtrip.h - the property both frame targets check: a frame of any
// content either fails to decode (and then only for an api number outside
// 100 .. 114), or decodes reading exactly its envelope, re-encodes to its
// canonical form (frame_layout.h), and decodes again to the same record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "frame_layout.h"
#include "fuzz_check.h"
#include "tavo_rpc.h"

namespace tavo_fuzz {

template <typename Record>
using Filter = bool_t (*)(XDR *, Record *);

// Runs filter over frame_size bytes of buf in direction op; the position the
// stream ended at, or nothing when the filter failed.
template <typename Record>
std::optional<u_int> run_filter(Filter<Record> filter, unsigned char *buf, std::size_t frame_size,
                                xdr_op op, Record *record) {
  XDR xdrs;
  xdrmem_create(&xdrs, reinterpret_cast<char *>(buf), static_cast<u_int>(frame_size), op);
  bool ok = filter(&xdrs, record) != 0;
  u_int pos = xdr_getpos(&xdrs);
  xdr_destroy(&xdrs);
  if (!ok) return std::nullopt;
  return pos;
}

// Every buffer and record lives on the heap at its exact size, so that
// AddressSanitizer reports any byte read or written past one.
template <typename Record>
void check_frame_roundtrip(Filter<Record> filter, const Layout (&layouts)[kApiCount],
                           std::size_t frame_size, const std::uint8_t *data, std::size_t size) {
  // The decoder always sees a whole frame: a receive delivers exactly
  // frame_size bytes, so shorter inputs are zero-filled and longer ones cut.
  auto frame = std::make_unique<unsigned char[]>(frame_size);
  std::memcpy(frame.get(), data, size < frame_size ? size : frame_size);

  auto first = std::make_unique<Record>();
  std::memset(first.get(), 0, sizeof(Record));
  int api = static_cast<int>(get_be32(frame.get()));
  std::optional<std::size_t> expected = envelope_size(layouts, api);
  std::optional<u_int> read = run_filter(filter, frame.get(), frame_size, XDR_DECODE, first.get());
  FUZZ_CHECK(first->api_number == api);
  if (!expected) {  // every body fits its frame: only the api number can fail
    FUZZ_CHECK(!read);
    return;
  }
  FUZZ_CHECK(read && *read == *expected);

  auto encoded = std::make_unique<unsigned char[]>(frame_size);
  std::optional<u_int> wrote =
      run_filter(filter, encoded.get(), frame_size, XDR_ENCODE, first.get());
  FUZZ_CHECK(wrote && *wrote == *expected);
  auto canonical = std::make_unique<unsigned char[]>(frame_size);
  canonical_frame(layouts, frame.get(), frame_size, canonical.get());
  FUZZ_CHECK(std::memcmp(encoded.get(), canonical.get(), frame_size) == 0);

  // Decoding the canonical frame gives the same record: the bytes it zeroed
  // carried no information.
  auto second = std::make_unique<Record>();
  std::memset(second.get(), 0, sizeof(Record));
  FUZZ_CHECK(run_filter(filter, encoded.get(), frame_size, XDR_DECODE, second.get()));
  FUZZ_CHECK(std::memcmp(first.get(), second.get(), sizeof(Record)) == 0);
}

}  // namespace tavo_fuzz
