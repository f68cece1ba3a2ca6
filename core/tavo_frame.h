// tavo_frame.h - frames without a socket: encode a record into a whole
// fixed-size frame, or decode one, in the caller's buffer.
//
// Internal to libtavo and the in-tree tools, not installed. The frame
// functions of tavo_rpc.h send and receive through these; a daemon that does
// its own I/O (tavosim), a test double or a benchmark builds and reads its
// frames here, so that a frame is made in one place only.
#ifndef TAVO_CORE_TAVO_FRAME_H
#define TAVO_CORE_TAVO_FRAME_H

#include "tavo_rpc.h"

namespace tavo::frame {

// Encodes the envelope at the start of buf (TAVO_REQUEST_FRAME_SIZE or
// TAVO_RESPONSE_FRAME_SIZE bytes) and zeroes the rest of it: the zero fill
// is part of the frame. False when the record does not encode (an api
// number outside 100 .. 114); buf is then as zeroing it first and encoding
// as far as the encoding went would have left it.
bool encode_request(api_req &request, char *buf);
bool encode_response(api_resp &response, char *buf);

// Decodes a whole frame of the same size. False when it does not decode;
// fields decoded before the failure stay as they are.
bool decode_request(const char *buf, api_req &request);
bool decode_response(const char *buf, api_resp &response);

}  // namespace tavo::frame

#endif  // TAVO_CORE_TAVO_FRAME_H
