// SPDX-License-Identifier: MIT
// api_samples.h - sample records of every api number, one row per number
// extending the library's table of calls (tavo_api_table.h): the records a
// busy client and daemon exchange (the benchmarks' inputs), the plausible
// and edge-case records of the fuzz seed corpora, and what a daemon's answer
// must hold beyond encoding (the fuzzers' check). Adding an api number adds
// a row here; the benchmarks and fuzzers need no change.
//
// Example:
//     api_req r = tavo_test::busy_request(TAVO_API_DO_ACTION);
//     if (const char *why = tavo_test::answer_fault(request, response)) ...
#pragma once

#include <memory>
#include <vector>

#include "tavo_rpc.h"

namespace tavo_test {

// A fill gets a record that is zero but for its api number.
using RequestFill = void (*)(api_req &);
using ResponseFill = void (*)(api_resp &);

struct ApiSamples {
  int number;                      // as in tavo::api::kTable, in the same order
  RequestFill busy_request;        // every field filled, the arrays in full
  ResponseFill busy_response;      // likewise, with status 0
  RequestFill seed_requests[2];    // the fields a client would send; nullptr: no second
  ResponseFill seed_responses[2];  // a status and some results, or an edge; nullptr: none
  // What the client relies on in an answer of this number beyond its status
  // (a count within its array, a text NUL-terminated within its field):
  // the broken rule, or nullptr when the answer keeps them.
  const char *(*answer_fault)(const api_resp &);
};

// The row of an api number; nullptr outside 100 .. 114.
const ApiSamples *api_samples(int api_number);

// The busy records of an api number (100 .. 114).
api_req busy_request(int api_number);
std::unique_ptr<api_resp> busy_response(int api_number);  // 16 KiB: off the stack

// Every row's seed records, in api order, the variants of one number
// together.
std::vector<api_req> seed_requests();
std::vector<std::unique_ptr<api_resp>> seed_responses();

// What every answer of a daemon must be, whatever it was asked: a response
// of the request's api number that encodes into one response frame, with a
// status code of the library's own, and keeping its row's rules. Returns the
// broken rule, or nullptr.
const char *answer_fault(const api_req &request, const api_resp &response);

}  // namespace tavo_test
