// SPDX-License-Identifier: MIT
// Fuzz target: tavosim's request handler. Each input is a request frame;
// one that decodes (as the server would receive it) is handled by a
// handler serving the built-in tree, in the same state for every input
// (see below), so that a finding replays alone. The answer must be a
// valid response of the same api number (response_check.h), and a request
// must never crash the handler, whatever its fields hold.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "handler.h"
#include "response_check.h"
#include "tree_file.h"

namespace {

const tavosim::Handler &pristine() {
  static const tavosim::Handler *h = new tavosim::Handler(
      tavosim::Model::from(tavosim::load_tree(tavosim::builtin_tree_json(), "builtin.json")),
      tavosim::HandlerConfig{});
  return *h;
}

bool changes_state(int api) {
  return api == TAVO_API_SET_PROPERTY_VAL || api == TAVO_API_DO_ACTION ||
         api == TAVO_API_REFRESH_GROUP || api == TAVO_API_INIT;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  pristine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto frame = std::make_unique<char[]>(TAVO_REQUEST_FRAME_SIZE);
  std::memcpy(frame.get(), data, size < TAVO_REQUEST_FRAME_SIZE ? size : TAVO_REQUEST_FRAME_SIZE);
  auto req = std::make_unique<api_req>();
  std::memset(req.get(), 0, sizeof *req);
  XDR xdrs;
  xdrmem_create(&xdrs, frame.get(), TAVO_REQUEST_FRAME_SIZE, XDR_DECODE);
  bool decoded = xdr_api_req(&xdrs, req.get()) != 0;
  xdr_destroy(&xdrs);
  if (!decoded) return -1;  // the server drops such a client unanswered

  // Requests that change the tree get a fresh copy of the handler, so that
  // each starts from the built-in state; the others only read it (and set
  // the last status, which the status request below overwrites for them).
  static tavosim::Handler reader = pristine();
  std::optional<tavosim::Handler> writer;
  if (changes_state(req->api_number)) writer.emplace(pristine());
  tavosim::Handler &handler = writer ? *writer : reader;
  auto resp = std::make_unique<api_resp>();
  std::memset(resp.get(), 0xA5, sizeof *resp);  // the handler must fill all of it
  handler.handle(*req, *resp);
  tavo_fuzz::check_response(*req, *resp);
  // The handler must stay consistent: a second request after the first
  // (possibly state-changing) one is answered as validly.
  auto status_req = std::make_unique<api_req>();
  std::memset(status_req.get(), 0, sizeof *status_req);
  status_req->api_number = TAVO_API_GET_LAST_STATUS;
  handler.handle(*status_req, *resp);
  tavo_fuzz::check_response(*status_req, *resp);
  return 0;
}
