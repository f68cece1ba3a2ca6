/* SPDX-License-Identifier: MIT */
/*
 * tavo_rpc.cpp - the four frame functions: one fixed-size frame per call,
 * encoded or decoded in the caller's buffer through an XDR memory stream on
 * the stack, sent or received whole by the socket layer.
 *
 * No globals and no allocation: two connections may exchange frames at the
 * same time with their own buffers and records.
 */
#include "tavo_rpc.h"

#include <cstring>

#include "deadline_io.h"
#include "sock_api.h"
#include "tavo_frame.h"

namespace {

using tavo::sock_internal::Deadline;

/* Encode into the frame and zero the rest of it: the zero fill after the
 * envelope is part of the frame, and the peer reads frames of exactly this
 * size. The encoding has written every byte before the stream's position
 * (padding included), so only the tail is zeroed; after a failed encoding
 * the buffer is as zeroing it first would have left it. The caller may
 * know that every byte from dirty_end on is zero already (a reused buffer):
 * then the fill stops there. Returns where the encoding ended in *used. */
template <typename Envelope, bool_t (*Filter)(XDR *, Envelope *)>
bool encode_frame(Envelope &record, char *buf, u_int frame_size, u_int dirty_end, u_int *used) {
  XDR xdrs;
  xdrmem_create(&xdrs, buf, frame_size, XDR_ENCODE);
  bool_t encoded = Filter(&xdrs, &record);
  *used = xdr_getpos(&xdrs);
  if (dirty_end > *used) std::memset(buf + *used, 0, dirty_end - *used);
  XDR_DESTROY(&xdrs);
  return encoded != FALSE;
}

template <typename Envelope, bool_t (*Filter)(XDR *, Envelope *)>
bool encode_frame(Envelope &record, char *buf, u_int frame_size) {
  u_int used = 0;
  return encode_frame<Envelope, Filter>(record, buf, frame_size, frame_size, &used);
}

template <typename Envelope, bool_t (*Filter)(XDR *, Envelope *)>
bool decode_frame(const char *buf, Envelope &record, u_int frame_size) {
  XDR xdrs;
  /* A decoding stream only reads its buffer. */
  xdrmem_create(&xdrs, const_cast<char *>(buf), frame_size, XDR_DECODE);
  bool_t decoded = Filter(&xdrs, &record);
  XDR_DESTROY(&xdrs);
  return decoded != FALSE;
}

/* Encode the whole frame and send all frame_size bytes. Nothing is sent
 * when the encoding fails (an api number outside 100..114). */
template <typename Envelope, bool_t (*Filter)(XDR *, Envelope *)>
TAVO_status_t send_frame(Envelope *record, connection_t *conn, char *buf, u_int frame_size,
                         Deadline deadline) {
  if (!encode_frame<Envelope, Filter>(*record, buf, frame_size)) return TAVO_STATUS_FAILURE;
  /* SUCCESS or UNKNOWN_ERROR */
  return tavo::sock_internal::send_until(&conn->sock, buf, frame_size, deadline);
}

/* Receive exactly frame_size bytes and decode them. A frame that arrived
 * only in part (the peer closed, a receive error) is not decoded at all,
 * and what did not arrive is zeroed: the buffer ends up as zeroing it
 * before the receive would have left it, without clearing the bytes that a
 * whole frame overwrites anyway. */
template <typename Envelope, bool_t (*Filter)(XDR *, Envelope *)>
TAVO_status_t receive_frame(Envelope *record, connection_t *conn, char *buf, u_int frame_size,
                            Deadline deadline) {
  unsigned int got = 0;
  if (tavo::sock_internal::receive_counted(&conn->sock, buf, frame_size, &got, deadline) !=
      TAVO_STATUS_SUCCESS) {
    std::memset(buf + got, 0, frame_size - got);
    return TAVO_STATUS_FAILURE;
  }
  return decode_frame<Envelope, Filter>(buf, *record, frame_size) ? TAVO_STATUS_SUCCESS
                                                                  : TAVO_STATUS_FAILURE;
}

}  // namespace

namespace tavo::frame {

bool encode_request(api_req &request, char *buf) {
  return encode_frame<api_req, xdr_api_req>(request, buf, TAVO_REQUEST_FRAME_SIZE);
}

bool encode_response(api_resp &response, char *buf) {
  return encode_frame<api_resp, xdr_api_resp>(response, buf, TAVO_RESPONSE_FRAME_SIZE);
}

bool encode_response_reusing(api_resp &response, char *buf, unsigned &written) {
  u_int dirty_end = written < TAVO_RESPONSE_FRAME_SIZE ? written : TAVO_RESPONSE_FRAME_SIZE;
  u_int used = 0;
  bool encoded = encode_frame<api_resp, xdr_api_resp>(response, buf, TAVO_RESPONSE_FRAME_SIZE,
                                                      dirty_end, &used);
  written = used;
  return encoded;
}

bool decode_request(const char *buf, api_req &request) {
  return decode_frame<api_req, xdr_api_req>(buf, request, TAVO_REQUEST_FRAME_SIZE);
}

bool decode_response(const char *buf, api_resp &response) {
  return decode_frame<api_resp, xdr_api_resp>(buf, response, TAVO_RESPONSE_FRAME_SIZE);
}

TAVO_status_t send_request_until(api_req &request, connection_t &conn, char *buf,
                                 Deadline deadline) {
  return send_frame<api_req, xdr_api_req>(&request, &conn, buf, TAVO_REQUEST_FRAME_SIZE, deadline);
}

TAVO_status_t receive_response_until(api_resp &response, connection_t &conn, char *buf,
                                     Deadline deadline) {
  return receive_frame<api_resp, xdr_api_resp>(&response, &conn, buf, TAVO_RESPONSE_FRAME_SIZE,
                                               deadline);
}

}  // namespace tavo::frame

extern "C" {

TAVO_status_t send_request(api_req *request, connection_t *conn, char *buf) {
  return send_frame<api_req, xdr_api_req>(request, conn, buf, TAVO_REQUEST_FRAME_SIZE,
                                          Deadline::none());
}

TAVO_status_t receive_response(api_resp *response, connection_t *conn, char *buf) {
  return receive_frame<api_resp, xdr_api_resp>(response, conn, buf, TAVO_RESPONSE_FRAME_SIZE,
                                               Deadline::none());
}

TAVO_status_t receive_request(api_req *request, connection_t *conn, char *buf) {
  return receive_frame<api_req, xdr_api_req>(request, conn, buf, TAVO_REQUEST_FRAME_SIZE,
                                             Deadline::none());
}

TAVO_status_t send_response(api_resp *response, connection_t *conn, char *buf) {
  return send_frame<api_resp, xdr_api_resp>(response, conn, buf, TAVO_RESPONSE_FRAME_SIZE,
                                            Deadline::none());
}

}  // extern "C"
