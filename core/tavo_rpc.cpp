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

#include "sock_api.h"
#include "sock_internal.h"
#include "tavo_api.h"

namespace {

/* Encode into the frame, zero the rest of it, and send all frame_size
 * bytes: the zero fill after the envelope is part of the frame, and the
 * peer reads frames of exactly this size. The encoding has written every
 * byte before the stream's position (padding included), so only the tail
 * is zeroed; after a failed encoding the buffer is as zeroing it first
 * would have left it. Nothing is sent when the encoding fails (an api
 * number outside 100..114). */
template <typename Envelope, bool_t (*Filter)(XDR *, Envelope *)>
TAVO_status_t send_frame(Envelope *record, connection_t *conn, char *buf, u_int frame_size) {
  XDR xdrs;
  xdrmem_create(&xdrs, buf, frame_size, XDR_ENCODE);
  bool_t encoded = Filter(&xdrs, record);
  u_int used = xdr_getpos(&xdrs);
  std::memset(buf + used, 0, frame_size - used);
  if (!encoded) {
    XDR_DESTROY(&xdrs);
    return TAVO_STATUS_FAILURE;
  }
  TAVO_status_t sent = TAVOSendData(&conn->sock, buf, frame_size); /* 0 or 5 */
  XDR_DESTROY(&xdrs);
  return sent;
}

/* Receive exactly frame_size bytes and decode them. A frame that arrived
 * only in part (the peer closed, a receive error) is not decoded at all,
 * and what did not arrive is zeroed: the buffer ends up as zeroing it
 * before the receive would have left it, without clearing the bytes that a
 * whole frame overwrites anyway. */
template <typename Envelope, bool_t (*Filter)(XDR *, Envelope *)>
TAVO_status_t receive_frame(Envelope *record, connection_t *conn, char *buf, u_int frame_size) {
  XDR xdrs;
  xdrmem_create(&xdrs, buf, frame_size, XDR_DECODE);
  TAVO_status_t result = TAVO_STATUS_SUCCESS;
  unsigned int got = 0;
  if (tavo::sock_internal::receive_counted(&conn->sock, buf, frame_size, &got) !=
      TAVO_STATUS_SUCCESS) {
    std::memset(buf + got, 0, frame_size - got);
    result = TAVO_STATUS_FAILURE;
  } else if (!Filter(&xdrs, record)) {
    result = TAVO_STATUS_FAILURE;
  }
  XDR_DESTROY(&xdrs);
  return result;
}

}  // namespace

extern "C" {

TAVO_status_t send_request(api_req *request, connection_t *conn, char *buf) {
  return send_frame<api_req, xdr_api_req>(request, conn, buf, TAVO_REQUEST_FRAME_SIZE);
}

TAVO_status_t receive_response(api_resp *response, connection_t *conn, char *buf) {
  return receive_frame<api_resp, xdr_api_resp>(response, conn, buf, TAVO_RESPONSE_FRAME_SIZE);
}

TAVO_status_t receive_request(api_req *request, connection_t *conn, char *buf) {
  return receive_frame<api_req, xdr_api_req>(request, conn, buf, TAVO_REQUEST_FRAME_SIZE);
}

TAVO_status_t send_response(api_resp *response, connection_t *conn, char *buf) {
  return send_frame<api_resp, xdr_api_resp>(response, conn, buf, TAVO_RESPONSE_FRAME_SIZE);
}

}  // extern "C"
