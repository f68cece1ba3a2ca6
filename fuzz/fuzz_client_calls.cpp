// SPDX-License-Identifier: MIT
// Fuzz target: the client calls against a daemon that answers with fuzzed
// response frames. The process listens on a free port of 127.0.0.1, names it
// to the library with TAVO_TCP_PORT (so it needs neither root nor port 4001)
// and lets TAVO_init connect once. Each input picks a
// call and its arguments and supplies the response frame, which is written
// to the daemon's end of the connection before the call is made: the call's
// request then waits in the socket buffer, its receive finds the frame, and
// the whole exchange runs in this one thread.
//
// Every caller buffer is allocated at the exact size the call documents, so
// AddressSanitizer reports any byte written past it. When the frame answers
// the call's own api number, the results are also checked against the frame;
// any other frame must fail the call and cost the connection.
//
// Input: byte 0 selects the call, byte 1 the frame's api number (the call's
// own, another valid one, or the frame's own first word), bytes 2 and 3 an
// argument (the buffer length of TAVO_get_property_val); the rest is the
// response frame, zero-filled to 16396 bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frames.h"
#include "fuzz_check.h"
#include "net.h"
#include "peer.h"
#include "tavo_api.h"
#include "tavo_api_table.h"

namespace {

using tavo_fuzz::get_be32;
using tavo_fuzz::put_be32;

constexpr std::size_t kHeader = 4;

int g_daemon = -1;  // the daemon's end of the client's connection

// The daemon's side of TAVO_init: the support library's peer, whose thread
// accepts each new connection, answers its handshake with status 0 and
// keeps the connection for this thread. Inputs whose frame does not decode
// cost the client its connection, so this happens often; one thread that
// waits is much cheaper than one thread per connection. The descriptor is
// handed over through a pipe: no synchronisation object that exit() would
// have to destroy under a waiter.
int g_done[2] = {-1, -1};  // peer -> main: a connection is accepted and answered

void signal_pipe(const int (&pipe)[2]) {
  char one = 1;
  while (::write(pipe[1], &one, 1) != 1) FUZZ_CHECK(errno == EINTR);
}

void await_pipe(const int (&pipe)[2]) {
  char one;
  while (::read(pipe[0], &one, 1) != 1) FUZZ_CHECK(errno == EINTR);
}

void answer_handshake(int fd) {
  std::vector<unsigned char> request(TAVO_REQUEST_FRAME_SIZE);
  const tavo_test::Bytes verdict = tavo_test::response_frame(TAVO_API_INIT);  // accepted
  FUZZ_CHECK(tavo_test::recv_all(fd, request.data(), request.size()));
  FUZZ_CHECK(get_be32(request.data()) == TAVO_API_INIT);
  FUZZ_CHECK(tavo_test::send_all(fd, verdict.data(), verdict.size()));
  g_daemon = fd;  // published by the write below
  signal_pipe(g_done);
}

void connect_client() {
  if (g_daemon >= 0) ::close(g_daemon);
  g_daemon = -1;
  TAVO_status_t status = TAVO_init();
  await_pipe(g_done);
  FUZZ_CHECK(status == TAVO_STATUS_SUCCESS);
}

struct Input {
  unsigned selector;
  unsigned arg;
  const unsigned char *frame;  // TAVO_RESPONSE_FRAME_SIZE bytes
};

int own_status(const unsigned char *frame, std::size_t offset) {
  return static_cast<int>(get_be32(frame + offset));
}

// The text a caller receives from a field: up to its first NUL, at most
// width - 1 characters.
std::size_t text_length(const unsigned char *field, std::size_t width) {
  return strnlen(reinterpret_cast<const char *>(field), width - 1);
}

// An action with two rows; tavo_new_tags given or not (null).
int do_action(bool with_tags) {
  auto rows = std::make_unique<char[][TAVO_VALUE_LEN]>(TAVO_MAX_PARAMS);
  std::strcpy(rows[0], "10.0.0.1");
  std::strcpy(rows[1], "3260");
  std::unique_ptr<node_tag_t[]> tags;
  if (with_tags) tags = std::make_unique<node_tag_t[]>(TAVO_MAX_NEW_TAGS);
  return TAVO_do_action(2, 12, rows.get(), tags.get());
}

// The calls an input selects by its first byte: the api number each one
// sends, and how it is made with exact-size buffers; `own` tells whether
// the frame answers this call's api number, so that results can be
// checked. The order is the corpus's: a row's place is its selector.
struct Call {
  int api;
  int (*make)(const Input &in, bool own);
};

constexpr Call kCalls[] = {
    {TAVO_API_GET_LAST_STATUS,
     [](const Input &in, bool own) {
       TAVO_status_t code = 0;
       auto text = std::make_unique<char[]>(TAVO_STATUS_STRING_LEN);
       int s = TAVO_get_last_status(&code, text.get());
       if (own) FUZZ_CHECK(std::memcmp(text.get(), in.frame + 12, TAVO_STATUS_STRING_LEN) == 0);
       return s;
     }},
    {TAVO_API_GET_NODE_TAG,
     [](const Input &, bool) {
       auto tag = std::make_unique<node_tag_t>();
       char name[] = "port0";
       return TAVO_get_node_tag(1, name, tag.get(), 3);
     }},
    {TAVO_API_GET_NODE_NAME,
     [](const Input &in, bool own) {
       auto name = std::make_unique<char[]>(TAVO_NAME_LEN);
       int s = TAVO_get_node_name(2, name.get(), 0);
       if (own) {
         std::size_t n = text_length(in.frame + 4, TAVO_NAME_LEN);
         FUZZ_CHECK(std::memcmp(name.get(), in.frame + 4, n) == 0 && name[n] == '\0');
       }
       return s;
     }},
    {TAVO_API_GET_CHILD_TAGS,
     [](const Input &in, bool own) {
       auto tags = std::make_unique<node_tag_t[]>(TAVO_MAX_CHILD_TAGS);
       auto count = std::make_unique<unsigned>();
       int s = TAVO_get_child_tags(1, tags.get(), count.get(), 7);
       if (own) {
         FUZZ_CHECK(*count <= TAVO_MAX_CHILD_TAGS);
         for (int i = 0; i < TAVO_MAX_CHILD_TAGS; ++i)
           FUZZ_CHECK(static_cast<std::uint32_t>(tags[i]) == get_be32(in.frame + 8 + 4 * i));
       }
       return s;
     }},
    {TAVO_API_GET_PARENT_TAG,
     [](const Input &, bool) {
       auto parent = std::make_unique<node_tag_t>();
       return TAVO_get_parent_tag(3, parent.get());
     }},
    {TAVO_API_GET_NODE_DESCRIPTION,
     [](const Input &, bool) {
       auto info = std::make_unique<TAVO_node_info>();
       return TAVO_get_node_description(4, info.get());
     }},
    {TAVO_API_GET_VALID_INSTANCES,
     [](const Input &, bool own) {
       auto instances = std::make_unique<int[]>(TAVO_MAX_INSTANCES);
       auto count = std::make_unique<int>();
       char name[] = "port";
       int s = TAVO_get_valid_instances(1, name, instances.get(), count.get());
       if (own) FUZZ_CHECK(*count >= 0 && *count <= TAVO_MAX_INSTANCES);
       return s;
     }},
    {TAVO_API_GET_PROPERTY_VAL,
     [](const Input &in, bool own) {
       // Any length the caller may give, the buffer exactly that long.
       int len = 1 + static_cast<int>(in.arg % 300);
       auto val = std::make_unique<char[]>(static_cast<std::size_t>(len));
       int s = TAVO_get_property_val(2, 4, val.get(), len);
       if (own) {
         std::size_t width = std::min<std::size_t>(static_cast<std::size_t>(len), TAVO_VALUE_LEN);
         std::size_t n = text_length(in.frame + 8, width);
         FUZZ_CHECK(std::memcmp(val.get(), in.frame + 8, n) == 0 && val[n] == '\0');
       }
       return s;
     }},
    {TAVO_API_SET_PROPERTY_VAL,
     [](const Input &, bool) {
       char val[] = "1500";
       return TAVO_set_property_val(2, 4, val, 4);
     }},
    {TAVO_API_DO_ACTION, [](const Input &, bool) { return do_action(false); }},
    {TAVO_API_DO_ACTION, [](const Input &, bool) { return do_action(true); }},
    {TAVO_API_GET_PARAM_INFO,
     [](const Input &in, bool own) {
       auto info = std::make_unique<TAVO_param_info>();
       info->param_count = -7;
       int s = TAVO_get_param_info(12, info.get());
       if (own) {
         int count = own_status(in.frame, 8);
         FUZZ_CHECK(info->param_count == std::min(count, TAVO_MAX_PARAMS));
       }
       return s;
     }},
    {TAVO_API_GET_PERSISTENT_NODES,
     [](const Input &in, bool own) {
       // Room for exactly as many tags as the frame reports (at most 2048):
       // the call must write no more.
       std::uint32_t reported =
           own ? std::min<std::uint32_t>(get_be32(in.frame + 8200), 2048) : 2048;
       auto tags = std::make_unique<node_tag_t[]>(std::max<std::uint32_t>(reported, 1));
       auto count = std::make_unique<int>(static_cast<int>(in.arg));
       int s = TAVO_get_persistent_nodes(tags.get(), count.get());
       if (own) FUZZ_CHECK(*count == static_cast<int>(reported));
       return s;
     }},
    {TAVO_API_GET_PERSISTENCE_INFO,
     [](const Input &in, bool own) {
       auto info = std::make_unique<TAVO_persistency_info>();
       int s = TAVO_get_persistence_info(12, info.get());
       if (own) {
         FUZZ_CHECK(info->context == own_status(in.frame, 8) &&
                    info->action == own_status(in.frame, 12));
         for (const auto &row : info->params)
           FUZZ_CHECK(strnlen(row, TAVO_VALUE_LEN) < TAVO_VALUE_LEN);
       }
       return s;
     }},
    {TAVO_API_REFRESH_GROUP, [](const Input &, bool) { return TAVO_refresh_group(2); }},
};
constexpr unsigned kCallCount = sizeof kCalls / sizeof kCalls[0];

// Every call the library makes, api 100's handshake aside, is selectable.
constexpr bool every_api_has_a_call() {
  for (const tavo::api::Row &row : tavo::api::kTable) {
    if (row.number == TAVO_API_INIT) continue;
    bool found = false;
    for (const Call &c : kCalls) found = found || c.api == row.number;
    if (!found) return false;
  }
  return true;
}
static_assert(every_api_has_a_call(), "an api number that no call of this target makes");
static_assert(kCallCount == 15, "the corpus selects a call by its place in kCalls");

// Where each call's response body keeps its status.
std::size_t status_offset(int api) {
  if (api == TAVO_API_GET_NODE_TAG) return 8;
  if (api == TAVO_API_GET_NODE_NAME) return 40;
  return 4;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FUZZ_CHECK(::pipe2(g_done, O_CLOEXEC) == 0);
  // Never destroyed: it serves until the process ends.
  static auto *peer = new tavo_test::Peer(0, answer_handshake, {4, true});
  FUZZ_CHECK(peer->listening());
  // Ahead of "/etc/tavo.conf" and port 4001 for every TAVO_init below.
  FUZZ_CHECK(::setenv("TAVO_TCP_PORT", std::to_string(peer->port()).c_str(), 1) == 0);
  connect_client();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < kHeader) return -1;  // not worth keeping in the corpus
  auto frame = std::make_unique<unsigned char[]>(TAVO_RESPONSE_FRAME_SIZE);
  std::memcpy(frame.get(), data + kHeader,
              std::min<std::size_t>(size - kHeader, TAVO_RESPONSE_FRAME_SIZE));
  unsigned which = data[0] % kCallCount;
  int api = kCalls[which].api;
  if (data[1] < 0xC0) {
    put_be32(frame.get(), static_cast<std::uint32_t>(api));  // the answer the call expects
  } else if (data[1] < 0xF0) {                               // another valid api number
    put_be32(frame.get(), static_cast<std::uint32_t>(TAVO_API_FIRST + data[1] % 15));
  }  // else: the frame's own first word, most likely no api number at all
  Input in{which, (unsigned{data[2]} << 8) | data[3], frame.get()};
  bool own = static_cast<int>(get_be32(frame.get())) == api;

  FUZZ_CHECK(tavo_test::send_all(g_daemon, frame.get(), TAVO_RESPONSE_FRAME_SIZE));
  int status = kCalls[which].make(in, own);
  std::vector<unsigned char> request(TAVO_REQUEST_FRAME_SIZE);
  FUZZ_CHECK(tavo_test::recv_all(g_daemon, request.data(), request.size()));
  FUZZ_CHECK(static_cast<int>(get_be32(request.data())) == api);

  if (!own) {
    // A frame that answers another call, or does not decode at all, is a
    // failed exchange: the client drops the connection, and a fresh one is
    // made for the next input.
    FUZZ_CHECK(status == TAVO_STATUS_FAILURE);
    FUZZ_CHECK(TAVO_exit() == TAVO_STATUS_SUCCESS);
    connect_client();
    return 0;
  }
  FUZZ_CHECK(status == own_status(frame.get(), status_offset(api)));
  return 0;
}
