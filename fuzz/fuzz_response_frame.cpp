// SPDX-License-Identifier: MIT
// Fuzz target: the response frame decoder, xdr_api_resp over a 16396-byte frame.
#include <cstddef>
#include <cstdint>

#include "frame_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  tavo_fuzz::check_frame_roundtrip<api_resp>(xdr_api_resp, tavo_fuzz::kResponseLayouts,
                                             TAVO_RESPONSE_FRAME_SIZE, data, size);
  return 0;
}
