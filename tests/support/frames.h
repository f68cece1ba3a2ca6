// SPDX-License-Identifier: MIT
// frames.h - whole request and response frames for test doubles, built and
// read with the library's own frame functions (tavo_frame.h), plus the
// reading of one frame from a socket.
#pragma once

#include <string>
#include <vector>

#include "tavo_rpc.h"

namespace tavo_test {

using Bytes = std::vector<unsigned char>;

// Encoded records; an empty vector when the record does not encode.
Bytes encode_request(const api_req &request);
Bytes encode_response(const api_resp &response);
// Decoded frames; false when the frame has the wrong size or does not decode.
bool decode_request(const Bytes &frame, api_req &request);
bool decode_response(const Bytes &frame, api_resp &response);

// A response of api number api whose body holds status only (every other
// field zero): the handshake's verdict, or any call's bare answer.
Bytes response_frame(int api, TAVO_status_t status = TAVO_STATUS_SUCCESS);
// The last-status answer (api 114) carrying code and text.
Bytes last_status_frame(TAVO_status_t code, const std::string &text);

// Reads one whole request frame; false when the client went away first.
bool read_request(int fd, Bytes &request);

}  // namespace tavo_test
