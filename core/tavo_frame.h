// SPDX-License-Identifier: MIT
// tavo_frame.h - frames without a socket: encode a record into a whole
// fixed-size frame, or decode one, in the caller's buffer.
//
// Internal to libtavo and the in-tree tools, not installed. The frame
// functions of tavo_rpc.h send and receive through these (the client's
// exchange through the deadline-bound pair at the end); a daemon that does
// its own I/O (tavosim), a test double or a benchmark builds and reads its
// frames here, so that a frame is made in one place only.
#ifndef TAVO_CORE_TAVO_FRAME_H
#define TAVO_CORE_TAVO_FRAME_H

#include "deadline.h"
#include "tavo_rpc.h"

namespace tavo::frame {

// Encodes the envelope at the start of buf (TAVO_REQUEST_FRAME_SIZE or
// TAVO_RESPONSE_FRAME_SIZE bytes) and zeroes the rest of it: the zero fill
// is part of the frame. False when the record does not encode (an api
// number outside 100 .. 114); buf is then as zeroing it first and encoding
// as far as the encoding went would have left it.
bool encode_request(api_req &request, char *buf);
bool encode_response(api_resp &response, char *buf);

// encode_response for a daemon that encodes every answer into the same
// buffer. Precondition: every byte of buf from `written` to the end of the
// frame is zero (a freshly zeroed buffer: written = 0). Only the bytes
// between this encoding's end and `written` are zeroed, not the whole
// tail: a small answer after a small answer costs no 16 KB fill. The frame
// is byte for byte the one encode_response makes, on failure too;
// `written` becomes where this encoding ended.
bool encode_response_reusing(api_resp &response, char *buf, unsigned &written);

// Decodes a whole frame of the same size. False when it does not decode;
// fields decoded before the failure stay as they are.
bool decode_request(const char *buf, api_req &request);
bool decode_response(const char *buf, api_resp &response);

// The client's half of an exchange, as send_request and receive_response,
// giving up at the deadline that the whole exchange shares.
TAVO_status_t send_request_until(api_req &request, connection_t &conn, char *buf,
                                 sock_internal::Deadline deadline);
TAVO_status_t receive_response_until(api_resp &response, connection_t &conn, char *buf,
                                     sock_internal::Deadline deadline);

}  // namespace tavo::frame

#endif  // TAVO_CORE_TAVO_FRAME_H
