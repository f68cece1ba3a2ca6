// SPDX-License-Identifier: MIT
// tavo_client.cpp - the client calls: lifecycle, last status, tree
// navigation, properties, actions and persistence.
//
// Every request call is one exchange on the process's single connection:
// check that the library is initialised, check the arguments, fill a request
// on the stack, send one 1560-byte frame from buf_in, receive one 16396-byte
// frame into buf_out, copy the results out and return the daemon's status.
// The calls below differ only in those checks, fields and copies; the
// procedure itself is run_call().
//
// The connection: client_sock is zero at load, and descriptor 0 is stdin's
// number, so whether the client holds a connection is kept apart from the
// number. A connection that the socket layer shut by itself (the peer closed
// it during a receive) is marked TAVO_SOCKET_CLOSED in client_sock.sock. A
// failed exchange shuts the connection, since part of a frame may be left on
// it; later calls then fail without touching any descriptor until TAVO_exit
// and TAVO_init make a fresh one. No descriptor is ever closed twice.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sock_api.h"
#include "sock_internal.h"
#include "tavo_api.h"
#include "tavo_frame.h"
#include "tavo_pack.h"
#include "tavo_rpc.h"
#include "tavo_settings.h"

extern "C" {
connection_t client_sock;
char *buf_in;
char *buf_out;
char tavo_client_initialized;
}

namespace {

using tavo::sock_internal::Deadline;

constexpr int kNodeTypeCount = 8;  // selectors 0 .. 7 are forwarded

// Whether client_sock.sock is a connection that this library opened and has
// not shut.
bool g_holds_connection = false;

// Copies src into a text field of width bytes: at most width - 1 characters,
// always NUL-terminated, never reading src past width - 1 bytes.
void copy_text(char *dst, std::size_t width, const char *src) {
  const std::size_t n = strnlen(src, width - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

bool connection_usable() {
  return g_holds_connection && client_sock.sock != TAVO_SOCKET_CLOSED;
}

// Shuts the client's connection if it still holds an open one; the socket
// layer has already closed one that the peer shut.
TAVO_status_t drop_connection() {
  TAVO_status_t status = TAVO_STATUS_SUCCESS;
  if (connection_usable()) status = TAVOShutdownConnection(&client_sock.sock);
  client_sock.sock = TAVO_SOCKET_CLOSED;
  g_holds_connection = false;
  return status;
}

// Takes over a freshly connected descriptor, shutting the one it replaces.
void adopt_connection(socket_t fresh) {
  drop_connection();
  client_sock.sock = fresh;
  g_holds_connection = true;
}

// Connects to the daemon; false (and nothing opened) when nothing accepts
// before the deadline. The daemon is on 127.0.0.1 always.
bool connect_daemon(int port, Deadline deadline) {
  socket_t fresh = TAVO_SOCKET_CLOSED;
  if (tavo::sock_internal::connect_until(&fresh, port, deadline) != TAVO_STATUS_SUCCESS)
    return false;
  adopt_connection(fresh);
  return true;
}

void release_buffers() {
  std::free(buf_in);
  std::free(buf_out);
  buf_in = nullptr;
  buf_out = nullptr;
}

// Allocates both frame buffers, releasing the ones they replace. On failure
// nothing is allocated and the buffers in place are kept.
bool replace_buffers() {
  char *in = static_cast<char *>(std::malloc(TAVO_REQUEST_FRAME_SIZE));
  char *out = static_cast<char *>(std::malloc(TAVO_RESPONSE_FRAME_SIZE));
  if (in == nullptr || out == nullptr) {
    std::free(in);
    std::free(out);
    return false;
  }
  release_buffers();
  buf_in = in;
  buf_out = out;
  return true;
}

// One request frame out, one response frame back, both by the deadline, and
// the answer of the request's own api number: an answer to another call (a
// daemon out of step, or the stale second of a doubled answer) would have
// its body read as this call's results. On failure the line is written
// once and the connection shut: what is left of a frame on it, or a further
// answer still to come, would garble every later exchange.
bool exchange(api_req &request, api_resp &response, Deadline deadline) {
  if (connection_usable()) {
    std::memset(buf_in, 0, TAVO_REQUEST_FRAME_SIZE);
    if (tavo::frame::send_request_until(request, client_sock, buf_in, deadline) ==
            TAVO_STATUS_SUCCESS &&
        tavo::frame::receive_response_until(response, client_sock, buf_out, deadline) ==
            TAVO_STATUS_SUCCESS &&
        response.api_number == request.api_number)
      return true;
    drop_connection();
  }
  std::puts("Could not send request");
  return false;
}

// The call procedure. args_ok runs only once the library is known to be
// initialised; fill sets the request body; read copies the results out of
// the response body and returns the daemon's status. The records are zeroed
// so that unset request bytes go out as zeros; read only ever sees a
// response of the request's own api number.
template <typename ArgsOk, typename Fill, typename Read>
TAVO_status_t run_call(int api_number, ArgsOk args_ok, Fill fill, Read read) {
  if (tavo_client_initialized == 0) return TAVO_STATUS_NOT_INITIALIZED;
  if (!args_ok()) return TAVO_STATUS_FAILURE;
  api_req request{};
  request.api_number = api_number;
  fill(request);
  api_resp response{};
  if (!exchange(request, response, Deadline::after(tavo::settings::timeout_ms())))
    return TAVO_STATUS_FAILURE;
  return read(response);
}

bool valid_node_type(int type) {
  return type >= 0 && type < kNodeTypeCount;
}

// The handshake on the current connection. False when the exchange failed;
// otherwise the daemon's verdict in *verdict.
bool handshake(const char *hierarchy, TAVO_status_t *verdict, Deadline deadline) {
  api_req request{};
  request.api_number = TAVO_API_INIT;
  copy_text(request.api_req_u.mi.hierarchy, sizeof request.api_req_u.mi.hierarchy, hierarchy);
  copy_text(request.api_req_u.mi.libtavo_version, sizeof request.api_req_u.mi.libtavo_version,
            TAVO_LIBRARY_VERSION);
  api_resp response{};
  if (!exchange(request, response, deadline)) return false;
  *verdict = response.api_resp_u.status;
  return true;
}

// Leaves TAVO_init's failure paths with no buffers and no connection.
TAVO_status_t fail_init(TAVO_status_t result) {
  drop_connection();
  release_buffers();
  return result;
}

}  // namespace

extern "C" {

// ---- lifecycle ------------------------------------------------------------

TAVO_status_t TAVO_init(void) {
  if (tavo_client_initialized != 0) return TAVO_STATUS_SUCCESS;
  // Start from nothing: buffers and a connection that TAVO_init_hierarchy
  // left behind are released, not overwritten.
  drop_connection();
  release_buffers();
  if (!replace_buffers()) return TAVO_STATUS_FAILURE;
  // One bound for the connect and the handshake together.
  const Deadline deadline = Deadline::after(tavo::settings::timeout_ms());
  const int port = tavo::settings::choose_port(true).port;
  if (!connect_daemon(port, deadline)) return fail_init(TAVO_STATUS_INVALID_LO_ADDRESS);
  TAVO_status_t verdict = TAVO_STATUS_FAILURE;
  if (!handshake("", &verdict, deadline)) return fail_init(TAVO_STATUS_FAILURE);
  if (verdict != TAVO_STATUS_SUCCESS) return fail_init(verdict);
  tavo_client_initialized = 1;
  return TAVO_STATUS_SUCCESS;
}

TAVO_status_t TAVO_init_hierarchy(char *h) {
  if (h == nullptr) return TAVO_STATUS_FAILURE;
  if (!replace_buffers()) return TAVO_STATUS_FAILURE;
  // The variable's port or the default: a named hierarchy is served there,
  // whatever port the file names for TAVO_init.
  const Deadline deadline = Deadline::after(tavo::settings::timeout_ms());
  if (!connect_daemon(tavo::settings::choose_port(false).port, deadline))
    return TAVO_STATUS_INVALID_LO_ADDRESS;
  TAVO_status_t verdict = TAVO_STATUS_FAILURE;
  if (!handshake(h, &verdict, deadline)) return TAVO_STATUS_FAILURE;
  return verdict;
}

TAVO_status_t TAVO_exit(void) {
  if (tavo_client_initialized == 0) return TAVO_STATUS_NOT_INITIALIZED;
  release_buffers();
  tavo_client_initialized = 0;
  return drop_connection();
}

TAVO_status_t TAVO_get_last_status(TAVO_status_t *status_code, char *status_string) {
  return run_call(
      TAVO_API_GET_LAST_STATUS, [&] { return status_code != nullptr && status_string != nullptr; },
      [](api_req &) {},
      [&](const api_resp &r) {
        const tavo_get_last_status_resp &b = r.api_resp_u.gls;
        std::memcpy(status_string, b.last_status_string, sizeof b.last_status_string);
        *status_code = b.last_status_code;
        return b.status;
      });
}

// ---- tree navigation ------------------------------------------------------

TAVO_status_t TAVO_get_node_tag(node_tag_t parent, char *name, node_tag_t *tag, int type) {
  return run_call(
      TAVO_API_GET_NODE_TAG,
      [&] { return name != nullptr && tag != nullptr && valid_node_type(type); },
      [&](api_req &q) {
        tavo_get_node_tag_req &b = q.api_req_u.gnt;
        b.parent = parent;
        copy_text(b.name, sizeof b.name, name);
        b.type = type;
      },
      [&](const api_resp &r) {
        *tag = r.api_resp_u.gnt.ret_node;
        return r.api_resp_u.gnt.status;
      });
}

TAVO_status_t TAVO_get_node_name(node_tag_t tag, char *name, int type) {
  return run_call(
      TAVO_API_GET_NODE_NAME, [&] { return name != nullptr && valid_node_type(type); },
      [&](api_req &q) {
        q.api_req_u.gnn.tag = tag;
        q.api_req_u.gnn.type = type;
      },
      [&](const api_resp &r) {
        // The field may be full without a NUL: 34 characters and a NUL.
        copy_text(name, sizeof r.api_resp_u.gnn.name, r.api_resp_u.gnn.name);
        return r.api_resp_u.gnn.status;
      });
}

TAVO_status_t TAVO_get_child_tags(node_tag_t tag, node_tag_t *ctags, unsigned int *count,
                                  int type) {
  return run_call(
      TAVO_API_GET_CHILD_TAGS,
      [&] { return ctags != nullptr && count != nullptr && valid_node_type(type); },
      [&](api_req &q) {
        q.api_req_u.gct.tag = tag;
        q.api_req_u.gct.type = type;
      },
      [&](const api_resp &r) {
        const tavo_get_child_tags_resp &b = r.api_resp_u.gct;
        std::memcpy(ctags, b.tags, sizeof b.tags);
        // The caller walks the first *count entries: never more than there are.
        *count = std::min<u_int>(b.count, TAVO_MAX_CHILD_TAGS);
        return b.status;
      });
}

TAVO_status_t TAVO_get_parent_tag(node_tag_t child, node_tag_t *parent) {
  return run_call(
      TAVO_API_GET_PARENT_TAG, [&] { return parent != nullptr; },
      [&](api_req &q) { q.api_req_u.gpt.tag = child; },
      [&](const api_resp &r) {
        *parent = r.api_resp_u.gpt.parent;
        return r.api_resp_u.gpt.status;
      });
}

TAVO_status_t TAVO_get_node_description(node_tag_t node, TAVO_node_info *node_info) {
  return run_call(
      TAVO_API_GET_NODE_DESCRIPTION, [&] { return node_info != nullptr; },
      [&](api_req &q) { q.api_req_u.gnd.node = node; },
      [&](const api_resp &r) {
        *node_info = r.api_resp_u.gnd.node_info;
        return r.api_resp_u.gnd.status;
      });
}

TAVO_status_t TAVO_get_valid_instances(node_tag_t parent, char *name, int *instance_array,
                                       int *count) {
  return run_call(
      TAVO_API_GET_VALID_INSTANCES,
      [&] { return name != nullptr && instance_array != nullptr && count != nullptr; },
      [&](api_req &q) {
        q.api_req_u.gvi.parent = parent;
        copy_text(q.api_req_u.gvi.name, sizeof q.api_req_u.gvi.name, name);
      },
      [&](const api_resp &r) {
        const tavo_get_valid_instances_resp &b = r.api_resp_u.gvi;
        std::memcpy(instance_array, b.instance_array, sizeof b.instance_array);
        // Bounded as the caller reads it: 0 .. 1024 entries.
        *count = std::clamp(b.count, 0, TAVO_MAX_INSTANCES);
        return b.status;
      });
}

// ---- properties, actions, persistence -------------------------------------

TAVO_status_t TAVO_get_property_val(node_tag_t parent, node_tag_t tag, char *val, int len) {
  return run_call(
      TAVO_API_GET_PROPERTY_VAL, [&] { return val != nullptr && len >= 1; },
      [&](api_req &q) {
        q.api_req_u.gpv.parent = parent;
        q.api_req_u.gpv.tag = tag;
      },
      [&](const api_resp &r) {
        const std::size_t width =
            std::min(static_cast<std::size_t>(len), sizeof r.api_resp_u.gpv.val);
        copy_text(val, width, r.api_resp_u.gpv.val);
        return r.api_resp_u.gpv.status;
      });
}

TAVO_status_t TAVO_set_property_val(node_tag_t parent, node_tag_t tag, char *val, int len) {
  return run_call(
      TAVO_API_SET_PROPERTY_VAL, [&] { return val != nullptr && len >= 0; },
      [&](api_req &q) {
        tavo_set_property_val_req &b = q.api_req_u.spv;
        b.parent = parent;
        b.tag = tag;
        copy_text(b.val, sizeof b.val, val);
        b.len = len;  // the caller's statement, sent as given
      },
      [](const api_resp &r) { return r.api_resp_u.spv.status; });
}

TAVO_status_t TAVO_do_action(node_tag_t context_group_tag, node_tag_t action,
                             char params[][TAVO_VALUE_LEN], node_tag_t *tavo_new_tags) {
  return run_call(
      TAVO_API_DO_ACTION, [&] { return params != nullptr; },
      [&](api_req &q) {
        tavo_do_action_req &b = q.api_req_u.da;
        b.context_group_tag = context_group_tag;
        b.action = action;
        b.flag = tavo_new_tags != nullptr ? 1 : 0;
        tavo::pack_param_block(params, b.params);
      },
      [&](const api_resp &r) {
        const tavo_do_action_resp &b = r.api_resp_u.da;
        if (tavo_new_tags != nullptr)
          std::memcpy(tavo_new_tags, b.tavo_new_tags, sizeof b.tavo_new_tags);
        return b.status;
      });
}

TAVO_status_t TAVO_get_param_info(node_tag_t node, TAVO_param_info *param_info) {
  return run_call(
      TAVO_API_GET_PARAM_INFO, [&] { return param_info != nullptr; },
      [&](api_req &q) { q.api_req_u.gpi.node = node; },
      [&](const api_resp &r) {
        const tavo_get_param_info_resp &b = r.api_resp_u.gpi;
        tavo::unpack_param_records(b.count, b.param_info, *param_info);
        return b.status;
      });
}

TAVO_status_t TAVO_get_persistent_nodes(node_tag_t *gtags, int *count) {
  return run_call(
      TAVO_API_GET_PERSISTENT_NODES, [&] { return gtags != nullptr && count != nullptr; },
      [&](api_req &q) { q.api_req_u.gpn.count = *count; },
      [&](const api_resp &r) {
        const tavo_get_persistent_nodes_resp &b = r.api_resp_u.gpn;
        const u_int n = std::min<u_int>(b.count, TAVO_MAX_PERSISTENT);
        std::memcpy(gtags, b.gtags, n * sizeof b.gtags[0]);
        *count = static_cast<int>(n);
        return b.status;
      });
}

TAVO_status_t TAVO_get_persistence_info(node_tag_t node, TAVO_persistency_info *pinfo) {
  return run_call(
      TAVO_API_GET_PERSISTENCE_INFO, [&] { return pinfo != nullptr; },
      [&](api_req &q) { q.api_req_u.gperi.node = node; },
      [&](const api_resp &r) {
        const tavo_get_persistence_info_resp &b = r.api_resp_u.gperi;
        // The body carries context first, the record action first: by name.
        pinfo->action = b.action;
        pinfo->context = b.context;
        tavo::unpack_param_block(b.param_info, pinfo->params);
        return b.status;
      });
}

TAVO_status_t TAVO_refresh_group(node_tag_t group_tag) {
  return run_call(
      TAVO_API_REFRESH_GROUP, [] { return true; },
      [&](api_req &q) { q.api_req_u.rg.grp_tag = group_tag; },
      [](const api_resp &r) { return r.api_resp_u.rg.status; });
}

}  // extern "C"
