// SPDX-License-Identifier: MIT
// Fuzz target: the request frame decoder, xdr_api_req over a 1560-byte frame.
#include <cstddef>
#include <cstdint>

#include "frame_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  tavo_fuzz::check_frame_roundtrip<api_req>(xdr_api_req, tavo_fuzz::kRequestLayouts,
                                            TAVO_REQUEST_FRAME_SIZE, data, size);
  return 0;
}
