// SPDX-License-Identifier: MIT
#include "echo_daemon.h"

#include <cstring>

#include "net.h"
#include "tavo_frame.h"

namespace tavo_test {

namespace {

Peer::Handlers echo_handlers(std::atomic<int> &received) {
  Peer::Handlers h;
  h.request = [&received](const Peer::Connection &c, const unsigned char *frame) {
    ++received;
    api_req request{};
    if (!tavo::frame::decode_request(reinterpret_cast<const char *>(frame), request))
      return Peer::After::kClose;
    api_resp response{};
    response.api_number = request.api_number;
    if (request.api_number == TAVO_API_GET_PROPERTY_VAL) {
      const tavo_get_property_val_req &q = request.api_req_u.gpv;
      if (q.parent == EchoDaemon::kSilentParent) return Peer::After::kKeep;
      const std::string v = EchoDaemon::value_of(q.parent, q.tag);
      std::memcpy(response.api_resp_u.gpv.val, v.c_str(), v.size() + 1);
    }
    static thread_local char out[TAVO_RESPONSE_FRAME_SIZE];
    if (!tavo::frame::encode_response(response, out) || !send_all(c.fd, out, sizeof out))
      return Peer::After::kClose;
    return Peer::After::kKeep;
  };
  return h;
}

}  // namespace

EchoDaemon::EchoDaemon() : peer_(0, echo_handlers(received_)) {}

}  // namespace tavo_test
