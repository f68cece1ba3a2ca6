// SPDX-License-Identifier: MIT
#include "frames.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "net.h"
#include "tavo_frame.h"

namespace tavo_test {

Bytes encode_request(const api_req &request) {
  Bytes f(TAVO_REQUEST_FRAME_SIZE);
  api_req copy = request;  // the filters take a non-const record
  if (!tavo::frame::encode_request(copy, reinterpret_cast<char *>(f.data()))) f.clear();
  return f;
}

Bytes encode_response(const api_resp &response) {
  Bytes f(TAVO_RESPONSE_FRAME_SIZE);
  auto copy = std::make_unique<api_resp>(response);  // 16 KiB: off the stack
  if (!tavo::frame::encode_response(*copy, reinterpret_cast<char *>(f.data()))) f.clear();
  return f;
}

bool decode_request(const Bytes &frame, api_req &request) {
  return frame.size() == TAVO_REQUEST_FRAME_SIZE &&
         tavo::frame::decode_request(reinterpret_cast<const char *>(frame.data()), request);
}

bool decode_response(const Bytes &frame, api_resp &response) {
  return frame.size() == TAVO_RESPONSE_FRAME_SIZE &&
         tavo::frame::decode_response(reinterpret_cast<const char *>(frame.data()), response);
}

Bytes response_frame(int api, TAVO_status_t status) {
  auto r = std::make_unique<api_resp>();
  std::memset(r.get(), 0, sizeof *r);
  r->api_number = api;
  // Every body starts with its status; the handshake's body is nothing else.
  r->api_resp_u.status = status;
  return encode_response(*r);
}

Bytes last_status_frame(TAVO_status_t code, const std::string &text) {
  auto r = std::make_unique<api_resp>();
  std::memset(r.get(), 0, sizeof *r);
  r->api_number = TAVO_API_GET_LAST_STATUS;
  r->api_resp_u.gls.last_status_code = code;
  std::memcpy(r->api_resp_u.gls.last_status_string, text.data(),
              std::min<std::size_t>(text.size(), TAVO_STATUS_STRING_LEN - 1));
  return encode_response(*r);
}

bool read_request(int fd, Bytes &request) {
  request.resize(TAVO_REQUEST_FRAME_SIZE);
  return recv_all(fd, request.data(), request.size());
}

}  // namespace tavo_test
