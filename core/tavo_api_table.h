// SPDX-License-Identifier: MIT
// tavo_api_table.h - one row per api number: the library's table of calls.
//
// Internal to libtavo and the in-tree tools, not installed. Every fact that
// belongs to one api number and is the same on both sides of a connection
// stands here once: its number, its name, the C call that makes it, the
// request and response body filters, the body sizes and where the response
// keeps its status. The envelope filters dispatch through it; tavosim, the
// benchmarks and the fuzzers extend it with rows of their own (the
// daemon's answer, a log line, a sample record) and check with
// `tavo::api::matches_table` that their rows stand in the same order.
//
// Adding an api number means a row here and, in tavosim, a handler.
#ifndef TAVO_CORE_TAVO_API_TABLE_H
#define TAVO_CORE_TAVO_API_TABLE_H

#include <cstddef>
#include <string_view>

#include "tavo_rpc.h"
#include "tavo_xdr_array.h"

namespace tavo::api {

// A body filter of either direction, on the union member of the envelope
// (every member starts at the union's address).
using BodyFilter = bool_t (*)(XDR *, void *);

// The status field of a response body.
using StatusField = TAVO_status_t *(*)(api_resp &);

struct Row {
  int number;                 // 100 .. 114, the envelope's first field
  std::string_view name;      // short name: "get_node_tag"
  std::string_view call;      // the exported call: "TAVO_get_node_tag"
  std::string_view member;    // the union member of both envelopes: "gnt"
  BodyFilter request;         // filter of the request body
  BodyFilter response;        // filter of the response body
  std::size_t request_size;   // sizeof the request body
  std::size_t response_size;  // sizeof the response body
  StatusField status;         // where the response keeps its status
};

namespace detail {

template <typename T, bool_t (*Filter)(XDR *, T *)>
bool_t body(XDR *xdrs, void *member) {
  return Filter(xdrs, static_cast<T *>(member));
}

// One row from the two body types, their filters and the response's
// status member; Resp::status names the field for every body but 100's.
#define TAVO_API_ROW(num, nm, mem, Req, Resp)                                                  \
  Row {                                                                                        \
    num, #nm, "TAVO_" #nm, #mem, detail::body<Req, xdr_##Req>, detail::body<Resp, xdr_##Resp>, \
        sizeof(Req), sizeof(Resp),                                                             \
        [](api_resp &r) -> TAVO_status_t * { return &r.api_resp_u.mem.status; }                \
  }

}  // namespace detail

inline constexpr int kFirst = TAVO_API_FIRST;
inline constexpr int kLast = TAVO_API_LAST;
inline constexpr std::size_t kCount = TAVO_API_LAST - TAVO_API_FIRST + 1;

// The handshake (100) and the last-status call (114) have bodies of their
// own shape, so their rows are written out; the rest follow one pattern.
inline constexpr Row kTable[] = {
    Row{TAVO_API_INIT, "init", "TAVO_init", "mi", detail::body<tavo_init_req, xdr_tavo_init_req>,
        detail::body<TAVO_status_t, xdr_TAVO_status_t>, sizeof(tavo_init_req),
        sizeof(TAVO_status_t), [](api_resp &r) -> TAVO_status_t * { return &r.api_resp_u.status; }},
    TAVO_API_ROW(TAVO_API_GET_NODE_TAG, get_node_tag, gnt, tavo_get_node_tag_req,
                 tavo_get_node_tag_resp),
    TAVO_API_ROW(TAVO_API_GET_NODE_NAME, get_node_name, gnn, tavo_get_node_name_req,
                 tavo_get_node_name_resp),
    TAVO_API_ROW(TAVO_API_GET_CHILD_TAGS, get_child_tags, gct, tavo_get_child_tags_req,
                 tavo_get_child_tags_resp),
    TAVO_API_ROW(TAVO_API_GET_PARAM_INFO, get_param_info, gpi, tavo_get_param_info_req,
                 tavo_get_param_info_resp),
    TAVO_API_ROW(TAVO_API_GET_PARENT_TAG, get_parent_tag, gpt, tavo_get_parent_tag_req,
                 tavo_get_parent_tag_resp),
    TAVO_API_ROW(TAVO_API_GET_PROPERTY_VAL, get_property_val, gpv, tavo_get_property_val_req,
                 tavo_get_property_val_resp),
    TAVO_API_ROW(TAVO_API_SET_PROPERTY_VAL, set_property_val, spv, tavo_set_property_val_req,
                 tavo_set_property_val_resp),
    TAVO_API_ROW(TAVO_API_GET_NODE_DESCRIPTION, get_node_description, gnd,
                 tavo_get_node_description_req, tavo_get_node_description_resp),
    TAVO_API_ROW(TAVO_API_DO_ACTION, do_action, da, tavo_do_action_req, tavo_do_action_resp),
    TAVO_API_ROW(TAVO_API_GET_VALID_INSTANCES, get_valid_instances, gvi,
                 tavo_get_valid_instances_req, tavo_get_valid_instances_resp),
    TAVO_API_ROW(TAVO_API_GET_PERSISTENT_NODES, get_persistent_nodes, gpn,
                 tavo_get_persistent_nodes_req, tavo_get_persistent_nodes_resp),
    TAVO_API_ROW(TAVO_API_GET_PERSISTENCE_INFO, get_persistence_info, gperi,
                 tavo_get_persistence_info_req, tavo_get_persistence_info_resp),
    TAVO_API_ROW(TAVO_API_REFRESH_GROUP, refresh_group, rg, tavo_refresh_group_req,
                 tavo_refresh_group_resp),
    Row{TAVO_API_GET_LAST_STATUS, "get_last_status", "TAVO_get_last_status", "gls",
        detail::body<unsigned char, tavo_xdr_char_unit>, /* no information: one char unit */
        detail::body<tavo_get_last_status_resp, xdr_tavo_get_last_status_resp>,
        sizeof(unsigned char), sizeof(tavo_get_last_status_resp),
        [](api_resp &r) -> TAVO_status_t * { return &r.api_resp_u.gls.status; }},
};

#undef TAVO_API_ROW

static_assert(sizeof kTable / sizeof kTable[0] == kCount, "one row per api number");

// The row of an api number, or nullptr outside 100 .. 114. The check is
// unsigned so that negative numbers fall outside too.
constexpr const Row *find(int number) {
  auto index = static_cast<unsigned>(number) - static_cast<unsigned>(kFirst);
  return index < kCount ? &kTable[index] : nullptr;
}

// The row's index in kTable (and in every table that extends it).
constexpr std::size_t index_of(int number) {
  return static_cast<std::size_t>(number - kFirst);
}

// True when rows[i].number is kTable[i].number for every row: a tool's table
// that extends this one checks it with a static_assert.
template <typename R, std::size_t N>
constexpr bool matches_table(const R (&rows)[N]) {
  if (N != kCount) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (rows[i].number != kTable[i].number) return false;
  return true;
}

}  // namespace tavo::api

#endif  // TAVO_CORE_TAVO_API_TABLE_H
