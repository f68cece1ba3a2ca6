// SPDX-License-Identifier: MIT
// Fuzz target: a connection's answer reader on a stream of answers that
// arrives in pieces, down to a byte at a time, with a window of requests
// in flight.
//
// Input: a window size byte (1 .. 8 requests), a piece byte (bytes per
// write; 0 and 1: one byte at a time, so that the stream is cut at every
// byte), one api-number byte per request (101 .. 114 after a modulo), then
// the stream the daemon sends. The requests go out on a non-blocking
// connection over a socketpair; the stream is written to the other end in
// pieces, and after each piece the connection takes in what it can and
// hands out what it has whole. At the end the daemon's end is closed.
//
// Checked against an oracle that decodes the stream's frames itself:
// request i is handed exactly the status its own frame i carries when that
// frame is whole, decodes and has the request's api number; the first
// request whose frame is not so fails, and so does every request after it
// (never an answer of another request, never a success after a failure),
// with the reason the oracle expects.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "tavo_api.h"
#include "tavo_api_table.h"
#include "tavo_conn_impl.h"
#include "tavo_frame.h"

namespace {

constexpr int kMaxWindow = 8;
constexpr std::size_t kFrame = TAVO_RESPONSE_FRAME_SIZE;

// Room for the out-parameters of every request in flight.
struct Outs {
  node_tag_t tag;
  char name[TAVO_NAME_LEN];
  node_tag_t tags[TAVO_MAX_NEW_TAGS];
  unsigned count;
  TAVO_param_info params;
  TAVO_node_info info;
  char val[TAVO_VALUE_LEN];
  int instances[TAVO_MAX_INSTANCES];
  int icount;
  TAVO_persistency_info pinfo;
  TAVO_status_t code;
  char text[TAVO_STATUS_STRING_LEN];
};
Outs outs[kMaxWindow];

char name[] = "x", value[] = "v";
char rows[TAVO_MAX_PARAMS][TAVO_VALUE_LEN];

// The call that makes each api number on a connection, one row a number in
// the order of the library's table (100, the handshake, is never sent).
struct Submit {
  int number;
  TAVO_status_t (*call)(TAVO_conn *c, Outs &o);
};

constexpr Submit kSubmits[] = {
    {TAVO_API_INIT, nullptr},
    {TAVO_API_GET_NODE_TAG,
     [](TAVO_conn *c, Outs &o) { return TAVO_conn_get_node_tag(c, 1, name, &o.tag, 0); }},
    {TAVO_API_GET_NODE_NAME,
     [](TAVO_conn *c, Outs &o) { return TAVO_conn_get_node_name(c, 1, o.name, 0); }},
    {TAVO_API_GET_CHILD_TAGS,
     [](TAVO_conn *c, Outs &o) { return TAVO_conn_get_child_tags(c, 1, o.tags, &o.count, 0); }},
    {TAVO_API_GET_PARAM_INFO,
     [](TAVO_conn *c, Outs &o) { return TAVO_conn_get_param_info(c, 1, &o.params); }},
    {TAVO_API_GET_PARENT_TAG,
     [](TAVO_conn *c, Outs &o) { return TAVO_conn_get_parent_tag(c, 1, &o.tag); }},
    {TAVO_API_GET_PROPERTY_VAL,
     [](TAVO_conn *c, Outs &o) { return TAVO_conn_get_property_val(c, 1, 2, o.val, 256); }},
    {TAVO_API_SET_PROPERTY_VAL,
     [](TAVO_conn *c, Outs &) { return TAVO_conn_set_property_val(c, 1, 2, value, 1); }},
    {TAVO_API_GET_NODE_DESCRIPTION,
     [](TAVO_conn *c, Outs &o) { return TAVO_conn_get_node_description(c, 1, &o.info); }},
    {TAVO_API_DO_ACTION,
     [](TAVO_conn *c, Outs &o) { return TAVO_conn_do_action(c, 1, 2, rows, o.tags); }},
    {TAVO_API_GET_VALID_INSTANCES,
     [](TAVO_conn *c, Outs &o) {
       return TAVO_conn_get_valid_instances(c, 1, name, o.instances, &o.icount);
     }},
    {TAVO_API_GET_PERSISTENT_NODES,
     [](TAVO_conn *c, Outs &o) {
       o.icount = TAVO_MAX_PERSISTENT;
       return TAVO_conn_get_persistent_nodes(c, o.tags, &o.icount);
     }},
    {TAVO_API_GET_PERSISTENCE_INFO,
     [](TAVO_conn *c, Outs &o) { return TAVO_conn_get_persistence_info(c, 1, &o.pinfo); }},
    {TAVO_API_REFRESH_GROUP, [](TAVO_conn *c, Outs &) { return TAVO_conn_refresh_group(c, 1); }},
    {TAVO_API_GET_LAST_STATUS,
     [](TAVO_conn *c, Outs &o) { return TAVO_conn_get_last_status(c, &o.code, o.text); }},
};
static_assert(tavo::api::matches_table(kSubmits), "one row per api number, in table order");

// api is 101 .. 114.
TAVO_status_t submit(TAVO_conn *c, int api, Outs &o) {
  return kSubmits[tavo::api::index_of(api)].call(c, o);
}

// What request i must get: its status, or the reason it fails with.
struct Expected {
  bool answered;
  TAVO_status_t status;
  TAVO_reason_t reason;
};

std::vector<Expected> oracle(const std::vector<int> &apis, const std::uint8_t *stream,
                             std::size_t size) {
  std::vector<Expected> out;
  TAVO_reason_t failed = TAVO_REASON_NONE;
  static api_resp r;
  for (std::size_t i = 0; i < apis.size(); ++i) {
    if (failed == TAVO_REASON_NONE) {
      if ((i + 1) * kFrame > size) {
        failed = TAVO_REASON_CLOSED;  // the stream ends before the frame does
      } else {
        std::memset(&r, 0, sizeof r);
        if (!tavo::frame::decode_response(reinterpret_cast<const char *>(stream + i * kFrame), r))
          failed = TAVO_REASON_BAD_FRAME;
        else if (r.api_number != apis[i])
          failed = TAVO_REASON_WRONG_ANSWER;
      }
    }
    if (failed != TAVO_REASON_NONE)
      out.push_back({false, TAVO_STATUS_FAILURE, failed});
    else
      out.push_back({true, *tavo::api::find(r.api_number)->status(r), TAVO_REASON_NONE});
  }
  return out;
}

// Hands out what the connection has whole; checks each against the oracle.
void collect_ready(TAVO_conn *c, const std::vector<Expected> &want, std::size_t &done) {
  TAVO_conn_process(c);
  for (;;) {
    if (TAVO_conn_pending(c) == 0) return;
    TAVO_status_t status = -1;
    const int r = TAVO_conn_collect(c, &status);
    if (r == 0) return;
    FUZZ_CHECK(done < want.size());
    const Expected &e = want[done];
    if (e.answered) {
      FUZZ_CHECK(r == 1);
      FUZZ_CHECK(status == e.status);
    } else {
      FUZZ_CHECK(r == -1);
      FUZZ_CHECK(status == TAVO_STATUS_FAILURE);
      FUZZ_CHECK(TAVO_conn_reason(c) == e.reason);
    }
    ++done;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const int window = 1 + data[0] % kMaxWindow;
  const std::size_t piece = data[1] < 2 ? 1 : data[1] * 64;
  if (size < 2 + static_cast<std::size_t>(window)) return 0;
  std::vector<int> apis;
  for (int i = 0; i < window; ++i)
    apis.push_back(TAVO_API_GET_NODE_TAG + data[2 + i] % (TAVO_API_LAST - TAVO_API_FIRST));
  const std::uint8_t *stream = data + 2 + window;
  const std::size_t length = size - 2 - window;
  const std::vector<Expected> want = oracle(apis, stream, length);

  int ends[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
  // Room for the whole stream in the daemon's end, so that no write waits.
  const int room = static_cast<int>(length + (1 << 16));
  ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  TAVO_conn *c = tavo::conn::adopt(ends[0], 0, true);
  FUZZ_CHECK(c != nullptr);
  FUZZ_CHECK(TAVO_conn_set_window(c, window) == TAVO_STATUS_SUCCESS);
  for (int i = 0; i < window; ++i) FUZZ_CHECK(submit(c, apis[i], outs[i]) == TAVO_STATUS_SUCCESS);
  std::size_t done = 0;
  for (std::size_t at = 0; at < length && done < want.size(); at += piece) {
    const std::size_t n = at + piece > length ? length - at : piece;
    FUZZ_CHECK(::send(ends[1], stream + at, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n));
    collect_ready(c, want, done);
  }
  ::shutdown(ends[1], SHUT_WR);  // the daemon is done: the rest fails with the close
  while (done < want.size()) {
    const std::size_t before = done;
    collect_ready(c, want, done);
    FUZZ_CHECK(done > before || TAVO_conn_events(c) != 0);
  }
  FUZZ_CHECK(TAVO_conn_pending(c) == 0);
  TAVO_conn_close(c);
  ::close(ends[1]);
  return 0;
}
