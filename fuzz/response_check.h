// response_check.h - what every answer of tavosim must be, whatever it was
// asked: a response of the request's api number that encodes into one
// response frame, with a status code from the table, counts within their
// arrays and texts NUL-terminated within their fields (what the client
// library relies on in a daemon's answers).
#pragma once

#include <cstring>
#include <memory>

#include "fuzz_check.h"
#include "tavo_api.h"

namespace tavo_fuzz {

inline bool terminated(const char *field, std::size_t width) {
  return std::memchr(field, '\0', width) != nullptr;
}

inline void check_response(const api_req &req, const api_resp &resp) {
  FUZZ_CHECK(resp.api_number == req.api_number);
  auto frame = std::make_unique<char[]>(TAVO_RESPONSE_FRAME_SIZE);
  XDR xdrs;
  xdrmem_create(&xdrs, frame.get(), TAVO_RESPONSE_FRAME_SIZE, XDR_ENCODE);
  FUZZ_CHECK(xdr_api_resp(&xdrs, const_cast<api_resp *>(&resp)));
  xdr_destroy(&xdrs);

  const auto &a = resp.api_resp_u;
  TAVO_status_t status = 0;
  switch (resp.api_number) {
    case TAVO_API_INIT:
      status = a.status;
      break;
    case TAVO_API_GET_NODE_TAG:
      status = a.gnt.status;
      break;
    case TAVO_API_GET_NODE_NAME:
      status = a.gnn.status;
      FUZZ_CHECK(terminated(a.gnn.name, sizeof a.gnn.name));
      break;
    case TAVO_API_GET_CHILD_TAGS:
      status = a.gct.status;
      FUZZ_CHECK(a.gct.count <= TAVO_MAX_CHILD_TAGS);
      break;
    case TAVO_API_GET_PARAM_INFO:
      status = a.gpi.status;
      FUZZ_CHECK(a.gpi.count >= 0 && a.gpi.count <= TAVO_MAX_PARAMS);
      break;
    case TAVO_API_GET_PARENT_TAG:
      status = a.gpt.status;
      break;
    case TAVO_API_GET_PROPERTY_VAL:
      status = a.gpv.status;
      FUZZ_CHECK(terminated(a.gpv.val, sizeof a.gpv.val));
      break;
    case TAVO_API_SET_PROPERTY_VAL:
      status = a.spv.status;
      break;
    case TAVO_API_GET_NODE_DESCRIPTION:
      status = a.gnd.status;
      FUZZ_CHECK(terminated(a.gnd.node_info.node_desc, sizeof a.gnd.node_info.node_desc));
      break;
    case TAVO_API_DO_ACTION:
      status = a.da.status;
      break;
    case TAVO_API_GET_VALID_INSTANCES:
      status = a.gvi.status;
      FUZZ_CHECK(a.gvi.count >= 0 && a.gvi.count <= TAVO_MAX_INSTANCES);
      break;
    case TAVO_API_GET_PERSISTENT_NODES:
      status = a.gpn.status;
      FUZZ_CHECK(a.gpn.count <= TAVO_MAX_PERSISTENT);
      break;
    case TAVO_API_GET_PERSISTENCE_INFO:
      status = a.gperi.status;
      break;
    case TAVO_API_REFRESH_GROUP:
      status = a.rg.status;
      break;
    case TAVO_API_GET_LAST_STATUS:
      status = a.gls.status;
      FUZZ_CHECK(a.gls.last_status_code >= 0 && a.gls.last_status_code < TAVO_STATUS_COUNT);
      FUZZ_CHECK(terminated(a.gls.last_status_string, sizeof a.gls.last_status_string));
      break;
    default:
      FUZZ_CHECK(!"an answer to an api number outside 100 .. 114");
  }
  FUZZ_CHECK(status >= 0 && status < TAVO_STATUS_CORE_LAST_ERROR);
}

}  // namespace tavo_fuzz
