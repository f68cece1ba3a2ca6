// SPDX-License-Identifier: MIT
// response_check.h - what every answer of tavosim must be, whatever it was
// asked: a response of the request's api number that encodes into one
// response frame, with a status code from the table, counts within their
// arrays and texts NUL-terminated within their fields (what the client
// library relies on in a daemon's answers). The rules of each api number
// stand in its row of the support library's samples (api_samples.h).
#pragma once

#include <cstdio>
#include <cstdlib>

#include "api_samples.h"

namespace tavo_fuzz {

inline void check_response(const api_req &req, const api_resp &resp) {
  if (const char *fault = tavo_test::answer_fault(req, resp)) {
    std::fprintf(stderr, "answer to api %d: %s\n", req.api_number, fault);
    std::abort();
  }
}

}  // namespace tavo_fuzz
