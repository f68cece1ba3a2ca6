// tavo_client.cpp - the client calls: lifecycle, last status, tree
// navigation, properties, actions and persistence, each on the default
// connection (the process-wide calls) and on a connection object
// (TAVO_conn_*).
//
// Every request call is one instance of the call procedure run_call()
// (tavo_conn_impl.h): check that the connection is usable, check the
// arguments, fill a request on the stack, send one 1560-byte frame,
// receive one 16396-byte frame, copy the results out and return the
// daemon's status. The calls below differ only in those checks, fields and
// copies, and each is written once for both kinds of connection.
//
// The default connection works on client_sock, buf_in and buf_out.
// client_sock is zero at load, and descriptor 0 is stdin's number, so
// whether the client holds a connection is kept apart from the number (the
// connection's state). A failed exchange shuts the connection, since part
// of a frame may be left on it; later calls then fail without touching any
// descriptor until TAVO_exit and TAVO_init make a fresh one. No descriptor
// is ever closed twice.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sock_api.h"
#include "tavo_api.h"
#include "tavo_conn_impl.h"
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

using tavo::conn::copy_text;
using tavo::conn::default_connection;
using tavo::conn::run_call;

constexpr int kNodeTypeCount = 8;  // selectors 0 .. 7 are forwarded

// Shuts the default connection if it still holds an open one.
void drop_connection() {
  TAVO_conn *d = default_connection();
  if (d->state != tavo::conn::State::kClosed) tavo::conn::drop_socket(d);
  client_sock.sock = TAVO_SOCKET_CLOSED;
  d->state = tavo::conn::State::kClosed;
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
    tavo::conn::fail(default_connection(), TAVO_REASON_NO_MEMORY, TAVO_STATUS_FAILURE,
                     "out of memory");
    return false;
  }
  release_buffers();
  buf_in = in;
  buf_out = out;
  return true;
}

bool valid_node_type(int type) {
  return type >= 0 && type < kNodeTypeCount;
}

// Leaves TAVO_init's failure paths with no buffers and no connection.
TAVO_status_t fail_init(TAVO_status_t result) {
  drop_connection();
  release_buffers();
  return result;
}

// ---- the calls, on either kind of connection -------------------------------

TAVO_status_t get_last_status(TAVO_conn *c, TAVO_status_t *status_code, char *status_string) {
  return run_call(
      c, TAVO_API_GET_LAST_STATUS,
      [&] { return status_code != nullptr && status_string != nullptr; }, [](api_req &) {},
      [=](const api_resp &r) {
        const tavo_get_last_status_resp &b = r.api_resp_u.gls;
        std::memcpy(status_string, b.last_status_string, sizeof b.last_status_string);
        *status_code = b.last_status_code;
        return b.status;
      });
}

// ---- tree navigation

TAVO_status_t get_node_tag(TAVO_conn *c, node_tag_t parent, char *name, node_tag_t *tag, int type) {
  return run_call(
      c, TAVO_API_GET_NODE_TAG,
      [&] { return name != nullptr && tag != nullptr && valid_node_type(type); },
      [&](api_req &q) {
        tavo_get_node_tag_req &b = q.api_req_u.gnt;
        b.parent = parent;
        copy_text(b.name, sizeof b.name, name);
        b.type = type;
      },
      [=](const api_resp &r) {
        *tag = r.api_resp_u.gnt.ret_node;
        return r.api_resp_u.gnt.status;
      });
}

TAVO_status_t get_node_name(TAVO_conn *c, node_tag_t tag, char *name, int type) {
  return run_call(
      c, TAVO_API_GET_NODE_NAME, [&] { return name != nullptr && valid_node_type(type); },
      [&](api_req &q) {
        q.api_req_u.gnn.tag = tag;
        q.api_req_u.gnn.type = type;
      },
      [=](const api_resp &r) {
        // The field may be full without a NUL: 34 characters and a NUL.
        copy_text(name, sizeof r.api_resp_u.gnn.name, r.api_resp_u.gnn.name);
        return r.api_resp_u.gnn.status;
      });
}

TAVO_status_t get_child_tags(TAVO_conn *c, node_tag_t tag, node_tag_t *ctags, unsigned int *count,
                             int type) {
  return run_call(
      c, TAVO_API_GET_CHILD_TAGS,
      [&] { return ctags != nullptr && count != nullptr && valid_node_type(type); },
      [&](api_req &q) {
        q.api_req_u.gct.tag = tag;
        q.api_req_u.gct.type = type;
      },
      [=](const api_resp &r) {
        const tavo_get_child_tags_resp &b = r.api_resp_u.gct;
        std::memcpy(ctags, b.tags, sizeof b.tags);
        // The caller walks the first *count entries: never more than there are.
        *count = std::min<u_int>(b.count, TAVO_MAX_CHILD_TAGS);
        return b.status;
      });
}

TAVO_status_t get_parent_tag(TAVO_conn *c, node_tag_t child, node_tag_t *parent) {
  return run_call(
      c, TAVO_API_GET_PARENT_TAG, [&] { return parent != nullptr; },
      [&](api_req &q) { q.api_req_u.gpt.tag = child; },
      [=](const api_resp &r) {
        *parent = r.api_resp_u.gpt.parent;
        return r.api_resp_u.gpt.status;
      });
}

TAVO_status_t get_node_description(TAVO_conn *c, node_tag_t node, TAVO_node_info *node_info) {
  return run_call(
      c, TAVO_API_GET_NODE_DESCRIPTION, [&] { return node_info != nullptr; },
      [&](api_req &q) { q.api_req_u.gnd.node = node; },
      [=](const api_resp &r) {
        *node_info = r.api_resp_u.gnd.node_info;
        return r.api_resp_u.gnd.status;
      });
}

TAVO_status_t get_valid_instances(TAVO_conn *c, node_tag_t parent, char *name, int *instance_array,
                                  int *count) {
  return run_call(
      c, TAVO_API_GET_VALID_INSTANCES,
      [&] { return name != nullptr && instance_array != nullptr && count != nullptr; },
      [&](api_req &q) {
        q.api_req_u.gvi.parent = parent;
        copy_text(q.api_req_u.gvi.name, sizeof q.api_req_u.gvi.name, name);
      },
      [=](const api_resp &r) {
        const tavo_get_valid_instances_resp &b = r.api_resp_u.gvi;
        std::memcpy(instance_array, b.instance_array, sizeof b.instance_array);
        // Bounded as the caller reads it: 0 .. 1024 entries.
        *count = std::clamp(b.count, 0, TAVO_MAX_INSTANCES);
        return b.status;
      });
}

// ---- properties, actions, persistence

TAVO_status_t get_property_val(TAVO_conn *c, node_tag_t parent, node_tag_t tag, char *val,
                               int len) {
  return run_call(
      c, TAVO_API_GET_PROPERTY_VAL, [&] { return val != nullptr && len >= 1; },
      [&](api_req &q) {
        q.api_req_u.gpv.parent = parent;
        q.api_req_u.gpv.tag = tag;
      },
      [=](const api_resp &r) {
        const std::size_t width =
            std::min(static_cast<std::size_t>(len), sizeof r.api_resp_u.gpv.val);
        copy_text(val, width, r.api_resp_u.gpv.val);
        return r.api_resp_u.gpv.status;
      });
}

TAVO_status_t set_property_val(TAVO_conn *c, node_tag_t parent, node_tag_t tag, char *val,
                               int len) {
  return run_call(
      c, TAVO_API_SET_PROPERTY_VAL, [&] { return val != nullptr && len >= 0; },
      [&](api_req &q) {
        tavo_set_property_val_req &b = q.api_req_u.spv;
        b.parent = parent;
        b.tag = tag;
        copy_text(b.val, sizeof b.val, val);
        b.len = len;  // the caller's statement, sent as given
      },
      [](const api_resp &r) { return r.api_resp_u.spv.status; });
}

TAVO_status_t do_action(TAVO_conn *c, node_tag_t context_group_tag, node_tag_t action,
                        char params[][TAVO_VALUE_LEN], node_tag_t *tavo_new_tags) {
  return run_call(
      c, TAVO_API_DO_ACTION, [&] { return params != nullptr; },
      [&](api_req &q) {
        tavo_do_action_req &b = q.api_req_u.da;
        b.context_group_tag = context_group_tag;
        b.action = action;
        b.flag = tavo_new_tags != nullptr ? 1 : 0;
        tavo::pack_param_block(params, b.params);
      },
      [=](const api_resp &r) {
        const tavo_do_action_resp &b = r.api_resp_u.da;
        if (tavo_new_tags != nullptr)
          std::memcpy(tavo_new_tags, b.tavo_new_tags, sizeof b.tavo_new_tags);
        return b.status;
      });
}

TAVO_status_t get_param_info(TAVO_conn *c, node_tag_t node, TAVO_param_info *param_info) {
  return run_call(
      c, TAVO_API_GET_PARAM_INFO, [&] { return param_info != nullptr; },
      [&](api_req &q) { q.api_req_u.gpi.node = node; },
      [=](const api_resp &r) {
        const tavo_get_param_info_resp &b = r.api_resp_u.gpi;
        tavo::unpack_param_records(b.count, b.param_info, *param_info);
        return b.status;
      });
}

TAVO_status_t get_persistent_nodes(TAVO_conn *c, node_tag_t *gtags, int *count) {
  return run_call(
      c, TAVO_API_GET_PERSISTENT_NODES, [&] { return gtags != nullptr && count != nullptr; },
      [&](api_req &q) { q.api_req_u.gpn.count = *count; },
      [=](const api_resp &r) {
        const tavo_get_persistent_nodes_resp &b = r.api_resp_u.gpn;
        const u_int n = std::min<u_int>(b.count, TAVO_MAX_PERSISTENT);
        std::memcpy(gtags, b.gtags, n * sizeof b.gtags[0]);
        *count = static_cast<int>(n);
        return b.status;
      });
}

TAVO_status_t get_persistence_info(TAVO_conn *c, node_tag_t node, TAVO_persistency_info *pinfo) {
  return run_call(
      c, TAVO_API_GET_PERSISTENCE_INFO, [&] { return pinfo != nullptr; },
      [&](api_req &q) { q.api_req_u.gperi.node = node; },
      [=](const api_resp &r) {
        const tavo_get_persistence_info_resp &b = r.api_resp_u.gperi;
        // The body carries context first, the record action first: by name.
        pinfo->action = b.action;
        pinfo->context = b.context;
        tavo::unpack_param_block(b.param_info, pinfo->params);
        return b.status;
      });
}

TAVO_status_t refresh_group(TAVO_conn *c, node_tag_t group_tag) {
  return run_call(
      c, TAVO_API_REFRESH_GROUP, [] { return true; },
      [&](api_req &q) { q.api_req_u.rg.grp_tag = group_tag; },
      [](const api_resp &r) { return r.api_resp_u.rg.status; });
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
  TAVO_conn *d = default_connection();
  // One bound for the connect and the handshake together.
  d->port = tavo::settings::choose_port(true).port;
  const TAVO_status_t status = tavo::conn::connect_and_greet(d, "");
  if (status != TAVO_STATUS_SUCCESS) return fail_init(status);
  tavo_client_initialized = 1;
  return TAVO_STATUS_SUCCESS;
}

TAVO_status_t TAVO_init_hierarchy(char *h) {
  if (h == nullptr)
    return tavo::conn::fail(default_connection(), TAVO_REASON_BAD_ARGUMENT, TAVO_STATUS_FAILURE,
                            "a bad argument (a null hierarchy)");
  if (!replace_buffers()) return TAVO_STATUS_FAILURE;
  TAVO_conn *d = default_connection();
  // The variable's port or the default: a named hierarchy is served there,
  // whatever port the file names for TAVO_init.
  d->port = tavo::settings::choose_port(false).port;
  return tavo::conn::connect_and_greet(d, h);
}

TAVO_status_t TAVO_exit(void) {
  if (tavo_client_initialized == 0)
    return tavo::conn::fail(default_connection(), TAVO_REASON_NOT_INITIALIZED,
                            TAVO_STATUS_NOT_INITIALIZED,
                            "the library is not initialised (TAVO_init)");
  release_buffers();
  tavo_client_initialized = 0;
  drop_connection();
  tavo::conn::ok(default_connection());
  return TAVO_STATUS_SUCCESS;
}

// ---- the calls' two faces ------------------------------------------------

TAVO_status_t TAVO_get_last_status(TAVO_status_t *status_code, char *status_string) {
  return get_last_status(default_connection(), status_code, status_string);
}

TAVO_status_t TAVO_conn_get_last_status(TAVO_conn *conn, TAVO_status_t *status_code,
                                        char *status_string) {
  return get_last_status(conn, status_code, status_string);
}

TAVO_status_t TAVO_get_node_tag(node_tag_t parent, char *name, node_tag_t *tag, int type) {
  return get_node_tag(default_connection(), parent, name, tag, type);
}

TAVO_status_t TAVO_conn_get_node_tag(TAVO_conn *conn, node_tag_t parent, char *name,
                                     node_tag_t *tag, int type) {
  return get_node_tag(conn, parent, name, tag, type);
}

TAVO_status_t TAVO_get_node_name(node_tag_t tag, char *name, int type) {
  return get_node_name(default_connection(), tag, name, type);
}

TAVO_status_t TAVO_conn_get_node_name(TAVO_conn *conn, node_tag_t tag, char *name, int type) {
  return get_node_name(conn, tag, name, type);
}

TAVO_status_t TAVO_get_child_tags(node_tag_t tag, node_tag_t *ctags, unsigned int *count,
                                  int type) {
  return get_child_tags(default_connection(), tag, ctags, count, type);
}

TAVO_status_t TAVO_conn_get_child_tags(TAVO_conn *conn, node_tag_t tag, node_tag_t *ctags,
                                       unsigned int *count, int type) {
  return get_child_tags(conn, tag, ctags, count, type);
}

TAVO_status_t TAVO_get_parent_tag(node_tag_t child, node_tag_t *parent) {
  return get_parent_tag(default_connection(), child, parent);
}

TAVO_status_t TAVO_conn_get_parent_tag(TAVO_conn *conn, node_tag_t child, node_tag_t *parent) {
  return get_parent_tag(conn, child, parent);
}

TAVO_status_t TAVO_get_node_description(node_tag_t node, TAVO_node_info *node_info) {
  return get_node_description(default_connection(), node, node_info);
}

TAVO_status_t TAVO_conn_get_node_description(TAVO_conn *conn, node_tag_t node,
                                             TAVO_node_info *node_info) {
  return get_node_description(conn, node, node_info);
}

TAVO_status_t TAVO_get_valid_instances(node_tag_t parent, char *name, int *instance_array,
                                       int *count) {
  return get_valid_instances(default_connection(), parent, name, instance_array, count);
}

TAVO_status_t TAVO_conn_get_valid_instances(TAVO_conn *conn, node_tag_t parent, char *name,
                                            int *instance_array, int *count) {
  return get_valid_instances(conn, parent, name, instance_array, count);
}

TAVO_status_t TAVO_get_property_val(node_tag_t parent, node_tag_t tag, char *val, int len) {
  return get_property_val(default_connection(), parent, tag, val, len);
}

TAVO_status_t TAVO_conn_get_property_val(TAVO_conn *conn, node_tag_t parent, node_tag_t tag,
                                         char *val, int len) {
  return get_property_val(conn, parent, tag, val, len);
}

TAVO_status_t TAVO_set_property_val(node_tag_t parent, node_tag_t tag, char *val, int len) {
  return set_property_val(default_connection(), parent, tag, val, len);
}

TAVO_status_t TAVO_conn_set_property_val(TAVO_conn *conn, node_tag_t parent, node_tag_t tag,
                                         char *val, int len) {
  return set_property_val(conn, parent, tag, val, len);
}

TAVO_status_t TAVO_do_action(node_tag_t context_group_tag, node_tag_t action,
                             char params[][TAVO_VALUE_LEN], node_tag_t *tavo_new_tags) {
  return do_action(default_connection(), context_group_tag, action, params, tavo_new_tags);
}

TAVO_status_t TAVO_conn_do_action(TAVO_conn *conn, node_tag_t context_group_tag, node_tag_t action,
                                  char params[][TAVO_VALUE_LEN], node_tag_t *tavo_new_tags) {
  return do_action(conn, context_group_tag, action, params, tavo_new_tags);
}

TAVO_status_t TAVO_get_param_info(node_tag_t node, TAVO_param_info *param_info) {
  return get_param_info(default_connection(), node, param_info);
}

TAVO_status_t TAVO_conn_get_param_info(TAVO_conn *conn, node_tag_t node,
                                       TAVO_param_info *param_info) {
  return get_param_info(conn, node, param_info);
}

TAVO_status_t TAVO_get_persistent_nodes(node_tag_t *gtags, int *count) {
  return get_persistent_nodes(default_connection(), gtags, count);
}

TAVO_status_t TAVO_conn_get_persistent_nodes(TAVO_conn *conn, node_tag_t *gtags, int *count) {
  return get_persistent_nodes(conn, gtags, count);
}

TAVO_status_t TAVO_get_persistence_info(node_tag_t node, TAVO_persistency_info *pinfo) {
  return get_persistence_info(default_connection(), node, pinfo);
}

TAVO_status_t TAVO_conn_get_persistence_info(TAVO_conn *conn, node_tag_t node,
                                             TAVO_persistency_info *pinfo) {
  return get_persistence_info(conn, node, pinfo);
}

TAVO_status_t TAVO_refresh_group(node_tag_t group_tag) {
  return refresh_group(default_connection(), group_tag);
}

TAVO_status_t TAVO_conn_refresh_group(TAVO_conn *conn, node_tag_t group_tag) {
  return refresh_group(conn, group_tag);
}

}  // extern "C"
