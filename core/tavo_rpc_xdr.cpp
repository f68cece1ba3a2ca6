/* SPDX-License-Identifier: MIT */
/*
 * tavo_rpc_xdr.cpp - the XDR filters of every wire record: scalar types,
 * public records, the bodies of api numbers 100 to 114 and the envelopes.
 *
 * Each record filter handles its fields in declaration order and returns 0
 * at the first field that fails, else 1. Texts of the message records are
 * opaque (one byte per character, padded to 4, no length word); the texts
 * inside TAVO_node_info and TAVO_param are char vectors (4 bytes per char).
 * Large arrays go through the bulk helpers of tavo_xdr_array.h. No filter
 * checks a value, and nothing here allocates.
 */
#include <cstring>

#include "tavo_api_table.h"
#include "tavo_rpc.h"
#include "tavo_xdr_array.h"

/* ---- scalar types ------------------------------------------------------ */

namespace {

/* Fixed-length opaque: n bytes, then zero padding to a multiple of 4. */
inline bool_t opaque(XDR *xdrs, char *bytes, u_int n) {
  return xdr_opaque(xdrs, bytes, n);
}

}  // namespace

extern "C" {

bool_t xdr_TAVO_status_t(XDR *xdrs, TAVO_status_t *objp) {
  return xdr_int(xdrs, objp);
}
bool_t xdr_node_tag_t(XDR *xdrs, node_tag_t *objp) {
  return xdr_int(xdrs, objp);
}
bool_t xdr_tag_t(XDR *xdrs, tag_t *objp) {
  return xdr_node_tag_t(xdrs, objp);
}
bool_t xdr_instance_t(XDR *xdrs, instance_t *objp) {
  return xdr_int(xdrs, objp);
}

/* ---- public records ---------------------------------------------------- */

/* 6808 bytes: node_desc as 1698 char units, then four 4-byte units. */
bool_t xdr_TAVO_node_info(XDR *xdrs, TAVO_node_info *objp) {
  return tavo_xdr_char_units(xdrs, objp->node_desc, TAVO_DESC_LEN) &&
         tavo_xdr_char_unit(xdrs, &objp->node_type) && tavo_xdr_char_unit(xdrs, &objp->data_type) &&
         xdr_int(xdrs, &objp->minval) && xdr_int(xdrs, &objp->maxval);
}

/* 7972 bytes; carried by no message. */
bool_t xdr_TAVO_param(XDR *xdrs, TAVO_param *objp) {
  return tavo_xdr_char_unit(xdrs, &objp->mandatory) &&
         tavo_xdr_char_units(xdrs, objp->param_name, TAVO_NAME_LEN) &&
         tavo_xdr_char_units(xdrs, objp->param_desc, TAVO_DESC_LEN) &&
         tavo_xdr_char_unit(xdrs, &objp->datatype) &&
         tavo_xdr_char_units(xdrs, objp->list, TAVO_VALUE_LEN) && xdr_int(xdrs, &objp->minval) &&
         xdr_int(xdrs, &objp->maxval);
}

/* 47836 bytes: larger than either frame, so it never fits one. */
bool_t xdr_TAVO_param_info(XDR *xdrs, TAVO_param_info *objp) {
  if (!xdr_int(xdrs, &objp->param_count)) return FALSE;
  for (TAVO_param &p : objp->params)
    if (!xdr_TAVO_param(xdrs, &p)) return FALSE;
  return TRUE;
}

/* ---- handshake bodies (api 100 and 114) -------------------------------- */

bool_t xdr_tavo_init_req(XDR *xdrs, tavo_init_req *objp) {
  return opaque(xdrs, objp->hierarchy, TAVO_HIERARCHY_LEN) &&   /* 20, no pad */
         opaque(xdrs, objp->libtavo_version, TAVO_VERSION_LEN); /* 100, no pad */
}

bool_t xdr_tavo_get_last_status_resp(XDR *xdrs, tavo_get_last_status_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status) &&
         xdr_TAVO_status_t(xdrs, &objp->last_status_code) &&
         opaque(xdrs, objp->last_status_string, TAVO_STATUS_STRING_LEN); /* 600 */
}

/* ---- request bodies (api 101 to 113) ----------------------------------- */

bool_t xdr_tavo_get_node_tag_req(XDR *xdrs, tavo_get_node_tag_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->parent) &&
         opaque(xdrs, objp->name, TAVO_NAME_LEN) && /* 35 + 1 pad */
         xdr_int(xdrs, &objp->type);
}

bool_t xdr_tavo_get_node_name_req(XDR *xdrs, tavo_get_node_name_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->tag) && xdr_int(xdrs, &objp->type);
}

bool_t xdr_tavo_get_child_tags_req(XDR *xdrs, tavo_get_child_tags_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->tag) && xdr_int(xdrs, &objp->type);
}

bool_t xdr_tavo_get_param_info_req(XDR *xdrs, tavo_get_param_info_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->node);
}

bool_t xdr_tavo_get_parent_tag_req(XDR *xdrs, tavo_get_parent_tag_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->tag);
}

bool_t xdr_tavo_get_property_val_req(XDR *xdrs, tavo_get_property_val_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->parent) && xdr_node_tag_t(xdrs, &objp->tag);
}

bool_t xdr_tavo_set_property_val_req(XDR *xdrs, tavo_set_property_val_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->parent) && xdr_node_tag_t(xdrs, &objp->tag) &&
         opaque(xdrs, objp->val, TAVO_VALUE_LEN) && /* 256, no pad */
         xdr_int(xdrs, &objp->len);
}

bool_t xdr_tavo_get_node_description_req(XDR *xdrs, tavo_get_node_description_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->node);
}

bool_t xdr_tavo_do_action_req(XDR *xdrs, tavo_do_action_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->context_group_tag) && xdr_node_tag_t(xdrs, &objp->action) &&
         xdr_int(xdrs, &objp->flag) &&
         opaque(xdrs, objp->params, TAVO_PARAM_BLOCK_LEN); /* 1542 + 2 pad */
}

bool_t xdr_tavo_get_valid_instances_req(XDR *xdrs, tavo_get_valid_instances_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->parent) &&
         opaque(xdrs, objp->name, TAVO_NAME_LEN); /* 35 + 1 pad */
}

bool_t xdr_tavo_get_persistent_nodes_req(XDR *xdrs, tavo_get_persistent_nodes_req *objp) {
  return xdr_int(xdrs, &objp->count);
}

bool_t xdr_tavo_get_persistence_info_req(XDR *xdrs, tavo_get_persistence_info_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->node);
}

bool_t xdr_tavo_refresh_group_req(XDR *xdrs, tavo_refresh_group_req *objp) {
  return xdr_node_tag_t(xdrs, &objp->grp_tag);
}

/* ---- response bodies (api 101 to 113) ---------------------------------- */

/* 101 and 102: the status comes after the result. */
bool_t xdr_tavo_get_node_tag_resp(XDR *xdrs, tavo_get_node_tag_resp *objp) {
  return xdr_node_tag_t(xdrs, &objp->ret_node) && xdr_TAVO_status_t(xdrs, &objp->status);
}

bool_t xdr_tavo_get_node_name_resp(XDR *xdrs, tavo_get_node_name_resp *objp) {
  return opaque(xdrs, objp->name, TAVO_NAME_LEN) && /* 35 + 1 pad */
         xdr_TAVO_status_t(xdrs, &objp->status);
}

/* 103 and 111: the count follows the array and is unsigned. */
bool_t xdr_tavo_get_child_tags_resp(XDR *xdrs, tavo_get_child_tags_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status) &&
         tavo_xdr_int_array(xdrs, objp->tags, TAVO_MAX_CHILD_TAGS) && xdr_u_int(xdrs, &objp->count);
}

/* 104 and 110: the count precedes the data and is signed. */
bool_t xdr_tavo_get_param_info_resp(XDR *xdrs, tavo_get_param_info_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status) && xdr_int(xdrs, &objp->count) &&
         opaque(xdrs, objp->param_info, TAVO_PARAM_INFO_LEN); /* 11998 + 2 pad */
}

bool_t xdr_tavo_get_parent_tag_resp(XDR *xdrs, tavo_get_parent_tag_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status) && xdr_node_tag_t(xdrs, &objp->parent);
}

bool_t xdr_tavo_get_property_val_resp(XDR *xdrs, tavo_get_property_val_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status) &&
         opaque(xdrs, objp->val, TAVO_VALUE_LEN) && /* 256, no pad */
         xdr_int(xdrs, &objp->len);
}

bool_t xdr_tavo_set_property_val_resp(XDR *xdrs, tavo_set_property_val_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status);
}

bool_t xdr_tavo_get_node_description_resp(XDR *xdrs, tavo_get_node_description_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status) && xdr_TAVO_node_info(xdrs, &objp->node_info);
}

/* 4 + 4097 * 4 = 16392 bytes: with the api number it fills the frame. */
bool_t xdr_tavo_do_action_resp(XDR *xdrs, tavo_do_action_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status) &&
         tavo_xdr_int_array(xdrs, objp->tavo_new_tags, TAVO_MAX_NEW_TAGS);
}

bool_t xdr_tavo_get_valid_instances_resp(XDR *xdrs, tavo_get_valid_instances_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status) && xdr_int(xdrs, &objp->count) &&
         tavo_xdr_int_array(xdrs, objp->instance_array, TAVO_MAX_INSTANCES);
}

bool_t xdr_tavo_get_persistent_nodes_resp(XDR *xdrs, tavo_get_persistent_nodes_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status) &&
         tavo_xdr_int_array(xdrs, objp->gtags, TAVO_MAX_PERSISTENT) &&
         xdr_u_int(xdrs, &objp->count);
}

/* context before action: the reverse of TAVO_persistency_info. */
bool_t xdr_tavo_get_persistence_info_resp(XDR *xdrs, tavo_get_persistence_info_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status) && xdr_node_tag_t(xdrs, &objp->context) &&
         xdr_node_tag_t(xdrs, &objp->action) &&
         opaque(xdrs, objp->param_info, TAVO_PARAM_BLOCK_LEN); /* 1542 + 2 pad */
}

bool_t xdr_tavo_refresh_group_resp(XDR *xdrs, tavo_refresh_group_resp *objp) {
  return xdr_TAVO_status_t(xdrs, &objp->status);
}

}  // extern "C"

/* ---- envelopes --------------------------------------------------------- */

namespace {

using tavo::api::BodyFilter;

/* The envelope filter: the api number, then the body filter of its row in
 * the api table, for one direction. The api number is filtered first, so an
 * out-of-range one has already been written (or read) when it is refused;
 * tavo::api::find answers nullptr for it, negative numbers included. */
template <BodyFilter tavo::api::Row::*Direction>
bool_t envelope(XDR *xdrs, int *api_number, void *body_union) {
  if (xdrs->x_op == XDR_FREE) return TRUE; /* nothing to free */
  if (!xdr_int(xdrs, api_number)) return FALSE;
  const tavo::api::Row *row = tavo::api::find(*api_number);
  if (row == nullptr) return FALSE;
  return (row->*Direction)(xdrs, body_union) ? TRUE : FALSE;
}

}  // namespace

extern "C" {

bool_t xdr_api_req(XDR *xdrs, api_req *objp) {
  return envelope<&tavo::api::Row::request>(xdrs, &objp->api_number, &objp->api_req_u);
}

bool_t xdr_api_resp(XDR *xdrs, api_resp *objp) {
  return envelope<&tavo::api::Row::response>(xdrs, &objp->api_number, &objp->api_resp_u);
}

}  // extern "C"
