/* SPDX-License-Identifier: MIT */
/*
 * tavo_rpc.h - the wire records of the tavo2d protocol and their XDR filters.
 *
 * Conventions:
 *  - Every exchange is one request frame (TAVO_REQUEST_FRAME_SIZE bytes) from
 *    the client and one response frame (TAVO_RESPONSE_FRAME_SIZE bytes) back.
 *    Each frame holds an XDR envelope (api number, then the body) and zero
 *    fill up to its fixed size.
 *  - Record fields are in wire order; field widths are part of the protocol.
 *  - Text arrays are plain char; single-byte codes are unsigned char. Every
 *    char travels as an unsigned value 0..255.
 *  - Integers packed inside opaque fields are in the host's byte order.
 *  - Every filter encodes, decodes or frees according to the stream's
 *    direction and returns 1 on success, 0 on failure.
 */
#ifndef TAVO_TAVO_RPC_H
#define TAVO_TAVO_RPC_H

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "sock_api.h"
#include "tavo_export.h"
#include "tavo_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frame sizes: constants of the protocol, whatever the body. */
#define TAVO_REQUEST_FRAME_SIZE 1560
#define TAVO_RESPONSE_FRAME_SIZE 16396

/* Api numbers: the first field of every envelope. */
#define TAVO_API_INIT 100
#define TAVO_API_GET_NODE_TAG 101
#define TAVO_API_GET_NODE_NAME 102
#define TAVO_API_GET_CHILD_TAGS 103
#define TAVO_API_GET_PARAM_INFO 104
#define TAVO_API_GET_PARENT_TAG 105
#define TAVO_API_GET_PROPERTY_VAL 106
#define TAVO_API_SET_PROPERTY_VAL 107
#define TAVO_API_GET_NODE_DESCRIPTION 108
#define TAVO_API_DO_ACTION 109
#define TAVO_API_GET_VALID_INSTANCES 110
#define TAVO_API_GET_PERSISTENT_NODES 111
#define TAVO_API_GET_PERSISTENCE_INFO 112
#define TAVO_API_REFRESH_GROUP 113
#define TAVO_API_GET_LAST_STATUS 114
#define TAVO_API_FIRST TAVO_API_INIT
#define TAVO_API_LAST TAVO_API_GET_LAST_STATUS

/* The daemon's port when "/etc/tavo.conf" names none. */
#define TAVO_DEFAULT_TCP_PORT 4001

/* The root of the daemon's tree; its parent is 0. */
#define TAVO_ROOT_TAG 1

/* Node kinds: TAVO_node_info.node_type, and the selector of the navigation
 * calls (TAVO_NODE_ANY matches every kind). */
#define TAVO_NODE_ANY 0
#define TAVO_NODE_GROUP 1
#define TAVO_NODE_PROPERTY 2
#define TAVO_NODE_ACTION 3

/* Data types: TAVO_node_info.data_type and TAVO_param.datatype. */
#define TAVO_DATATYPE_NONE 0
#define TAVO_DATATYPE_STRING 1      /* minval .. maxval characters */
#define TAVO_DATATYPE_INTEGER 2     /* decimal, minval .. maxval */
#define TAVO_DATATYPE_BOOLEAN 3     /* "true" or "false" */
#define TAVO_DATATYPE_IPV4 4        /* dotted quad */
#define TAVO_DATATYPE_ENUMERATION 5 /* one of the comma-separated words of the list */

/* Field widths. */
#define TAVO_HIERARCHY_LEN 20      /* tavo_init_req.hierarchy */
#define TAVO_VERSION_LEN 100       /* tavo_init_req.libtavo_version */
#define TAVO_STATUS_STRING_LEN 600 /* last status text */
#define TAVO_NAME_LEN 35           /* node and parameter names */
#define TAVO_DESC_LEN 1698         /* node and parameter descriptions */
#define TAVO_VALUE_LEN 256         /* property values, parameter rows, lists */
#define TAVO_MAX_PARAMS 6          /* parameters of one action */
#define TAVO_PARAM_BLOCK_LEN 1542  /* packed parameter string block */
#define TAVO_PARAM_RECORD_LEN 1999 /* one packed parameter record */
#define TAVO_PARAM_INFO_LEN 11998  /* packed parameter records field */
#define TAVO_MAX_CHILD_TAGS 1070   /* tavo_get_child_tags_resp.tags */
#define TAVO_MAX_INSTANCES 1024    /* tavo_get_valid_instances_resp.instance_array */
#define TAVO_MAX_PERSISTENT 2048   /* tavo_get_persistent_nodes_resp.gtags */
#define TAVO_MAX_NEW_TAGS 4097     /* tavo_do_action_resp.tavo_new_tags */

typedef int node_tag_t;   /* identifies one node of the daemon's tree */
typedef node_tag_t tag_t; /* a tag that an action created */
typedef int instance_t;   /* an instance number of a node */

/* The description of a node (api 108). */
typedef struct TAVO_node_info {
  char node_desc[TAVO_DESC_LEN]; /* description text; NUL-terminated only when
                                    shorter: the daemon may fill all of it */
  unsigned char node_type;       /* the kind of the node */
  unsigned char data_type;       /* the data type of its value */
  int minval;                    /* lower bound of the value */
  int maxval;                    /* upper bound of the value */
} TAVO_node_info;

/* The description of one parameter of an action. */
typedef struct TAVO_param {
  unsigned char mandatory;        /* mandatory flag, as the daemon reports it */
  char param_name[TAVO_NAME_LEN]; /* raw bytes of the name */
  char param_desc[TAVO_DESC_LEN]; /* raw bytes of the description */
  unsigned char datatype;         /* data-type code, as the daemon reports it */
  char list[TAVO_VALUE_LEN];      /* list text the daemon supplies */
  int minval;                     /* lower limit */
  int maxval;                     /* upper limit */
} TAVO_param;

/* The parameter descriptions of one action. */
typedef struct TAVO_param_info {
  int param_count;                    /* valid entries in params */
  TAVO_param params[TAVO_MAX_PARAMS]; /* 0 .. param_count - 1 are valid */
} TAVO_param_info;

/* ---- request bodies ---------------------------------------------------- */

typedef struct tavo_init_req {            /* api 100 */
  char hierarchy[TAVO_HIERARCHY_LEN];     /* hierarchy asked for */
  char libtavo_version[TAVO_VERSION_LEN]; /* the client's version text */
} tavo_init_req;

typedef struct tavo_get_node_tag_req { /* api 101 */
  node_tag_t parent;                   /* node under which to look */
  char name[TAVO_NAME_LEN];            /* name of the node sought */
  int type;                            /* node-type selector */
} tavo_get_node_tag_req;

typedef struct tavo_get_node_name_req { /* api 102 */
  node_tag_t tag;
  int type;
} tavo_get_node_name_req;

typedef struct tavo_get_child_tags_req { /* api 103 */
  node_tag_t tag;
  int type;
} tavo_get_child_tags_req;

typedef struct tavo_get_param_info_req { /* api 104 */
  node_tag_t node;
} tavo_get_param_info_req;

typedef struct tavo_get_parent_tag_req { /* api 105 */
  node_tag_t tag;
} tavo_get_parent_tag_req;

typedef struct tavo_get_property_val_req { /* api 106 */
  node_tag_t parent;
  node_tag_t tag;
} tavo_get_property_val_req;

typedef struct tavo_set_property_val_req { /* api 107 */
  node_tag_t parent;
  node_tag_t tag;
  char val[TAVO_VALUE_LEN]; /* new value, NUL-terminated */
  int len;                  /* the caller's length */
} tavo_set_property_val_req;

typedef struct tavo_get_node_description_req { /* api 108 */
  node_tag_t node;
} tavo_get_node_description_req;

typedef struct tavo_do_action_req {  /* api 109 */
  node_tag_t context_group_tag;      /* group the action runs in */
  node_tag_t action;                 /* the action node */
  int flag;                          /* 1: the caller takes new tags */
  char params[TAVO_PARAM_BLOCK_LEN]; /* parameter string block */
} tavo_do_action_req;

typedef struct tavo_get_valid_instances_req { /* api 110 */
  node_tag_t parent;
  char name[TAVO_NAME_LEN];
} tavo_get_valid_instances_req;

typedef struct tavo_get_persistent_nodes_req { /* api 111 */
  int count;                                   /* the caller's count on entry */
} tavo_get_persistent_nodes_req;

typedef struct tavo_get_persistence_info_req { /* api 112 */
  node_tag_t node;
} tavo_get_persistence_info_req;

typedef struct tavo_refresh_group_req { /* api 113 */
  node_tag_t grp_tag;
} tavo_refresh_group_req;

/* ---- response bodies --------------------------------------------------- */

typedef struct tavo_get_node_tag_resp { /* api 101: status last */
  node_tag_t ret_node;
  TAVO_status_t status;
} tavo_get_node_tag_resp;

typedef struct tavo_get_node_name_resp { /* api 102: status last */
  char name[TAVO_NAME_LEN];
  TAVO_status_t status;
} tavo_get_node_name_resp;

typedef struct tavo_get_child_tags_resp { /* api 103: unsigned count last */
  TAVO_status_t status;
  node_tag_t tags[TAVO_MAX_CHILD_TAGS];
  u_int count;
} tavo_get_child_tags_resp;

typedef struct tavo_get_param_info_resp { /* api 104: signed count first */
  TAVO_status_t status;
  int count;
  char param_info[TAVO_PARAM_INFO_LEN]; /* packed parameter records */
} tavo_get_param_info_resp;

typedef struct tavo_get_parent_tag_resp { /* api 105 */
  TAVO_status_t status;
  node_tag_t parent;
} tavo_get_parent_tag_resp;

typedef struct tavo_get_property_val_resp { /* api 106 */
  TAVO_status_t status;
  char val[TAVO_VALUE_LEN];
  int len;
} tavo_get_property_val_resp;

typedef struct tavo_set_property_val_resp { /* api 107 */
  TAVO_status_t status;
} tavo_set_property_val_resp;

typedef struct tavo_get_node_description_resp { /* api 108 */
  TAVO_status_t status;
  TAVO_node_info node_info;
} tavo_get_node_description_resp;

typedef struct tavo_do_action_resp { /* api 109 */
  TAVO_status_t status;
  tag_t tavo_new_tags[TAVO_MAX_NEW_TAGS];
} tavo_do_action_resp;

typedef struct tavo_get_valid_instances_resp { /* api 110: signed count first */
  TAVO_status_t status;
  int count;
  instance_t instance_array[TAVO_MAX_INSTANCES];
} tavo_get_valid_instances_resp;

typedef struct tavo_get_persistent_nodes_resp { /* api 111: unsigned count last */
  TAVO_status_t status;
  node_tag_t gtags[TAVO_MAX_PERSISTENT];
  u_int count;
} tavo_get_persistent_nodes_resp;

typedef struct tavo_get_persistence_info_resp { /* api 112: context first */
  TAVO_status_t status;
  node_tag_t context;
  node_tag_t action;
  char param_info[TAVO_PARAM_BLOCK_LEN]; /* parameter string block */
} tavo_get_persistence_info_resp;

typedef struct tavo_refresh_group_resp { /* api 113 */
  TAVO_status_t status;
} tavo_refresh_group_resp;

typedef struct tavo_get_last_status_resp { /* api 114 */
  TAVO_status_t status;                    /* outcome of this request */
  TAVO_status_t last_status_code;          /* the daemon's last status */
  char last_status_string[TAVO_STATUS_STRING_LEN];
} tavo_get_last_status_resp;

/* ---- envelopes --------------------------------------------------------- */

typedef struct api_req {
  int api_number; /* 100 .. 114: selects the member of api_req_u */
  union {
    tavo_init_req mi;
    tavo_get_node_tag_req gnt;
    tavo_get_node_name_req gnn;
    tavo_get_child_tags_req gct;
    tavo_get_parent_tag_req gpt;
    tavo_get_property_val_req gpv;
    tavo_set_property_val_req spv;
    tavo_get_node_description_req gnd;
    tavo_do_action_req da;
    tavo_get_param_info_req gpi;
    tavo_get_valid_instances_req gvi;
    tavo_get_persistent_nodes_req gpn;
    tavo_get_persistence_info_req gperi;
    tavo_refresh_group_req rg;
    unsigned char placeholder; /* api 114 carries no information */
  } api_req_u;
} api_req;

typedef struct api_resp {
  int api_number; /* the call this response answers */
  union {
    TAVO_status_t status; /* api 100: the handshake verdict */
    tavo_get_node_tag_resp gnt;
    tavo_get_node_name_resp gnn;
    tavo_get_child_tags_resp gct;
    tavo_get_parent_tag_resp gpt;
    tavo_get_property_val_resp gpv;
    tavo_set_property_val_resp spv;
    tavo_get_node_description_resp gnd;
    tavo_do_action_resp da;
    tavo_get_param_info_resp gpi;
    tavo_get_valid_instances_resp gvi;
    tavo_get_persistent_nodes_resp gpn;
    tavo_get_persistence_info_resp gperi;
    tavo_refresh_group_resp rg;
    tavo_get_last_status_resp gls;
  } api_resp_u;
} api_resp;

/* ---- frame functions --------------------------------------------------- */

/* One end of a connection, as the client (client_sock) and the daemon side
 * keep it. The frame functions use only sock; the other fields travel with
 * the record for its users. Its layout is part of the ABI. */
typedef struct connection_t {
  int flag;                                        /* not used by the library */
  socket_t sock;                                   /* the connection's descriptor */
  char last_status_string[TAVO_STATUS_STRING_LEN]; /* not used by the library */
  TAVO_status_t last_status_code;                  /* not used by the library */
  char hierarchy[TAVO_HIERARCHY_LEN];              /* not used by the library */
  int initialisation_success;                      /* not used by the library */
} connection_t;

/* Client side (the client passes its globals: buf_in holds the request
 * frame, buf_out the response frame). send_request encodes the request
 * into the first 1560 bytes of buf, zero-filled after the envelope, and
 * sends the whole frame: 0 sent, 1 encoding failed (nothing sent), 5 the
 * send failed. receive_response receives one 16396-byte frame into buf and
 * decodes it: 0 received and decoded, 1 otherwise. */
TAVO_EXPORT TAVO_status_t send_request(api_req *request, struct connection_t *socket, char *buf);
TAVO_EXPORT TAVO_status_t receive_response(api_resp *response, struct connection_t *socket,
                                           char *buf);

/* Daemon side: the same with the directions reversed (buf: 1560 bytes for
 * a request, 16396 for a response). */
TAVO_EXPORT TAVO_status_t receive_request(api_req *request, struct connection_t *socket, char *buf);
TAVO_EXPORT TAVO_status_t send_response(api_resp *response, struct connection_t *socket, char *buf);

/* ---- XDR filters ------------------------------------------------------- */

TAVO_EXPORT bool_t xdr_api_req(XDR *xdrs, api_req *objp);
TAVO_EXPORT bool_t xdr_api_resp(XDR *xdrs, api_resp *objp);

TAVO_EXPORT bool_t xdr_TAVO_status_t(XDR *xdrs, TAVO_status_t *objp);
TAVO_EXPORT bool_t xdr_node_tag_t(XDR *xdrs, node_tag_t *objp);
TAVO_EXPORT bool_t xdr_tag_t(XDR *xdrs, tag_t *objp);
TAVO_EXPORT bool_t xdr_instance_t(XDR *xdrs, instance_t *objp);

TAVO_EXPORT bool_t xdr_TAVO_node_info(XDR *xdrs, TAVO_node_info *objp);
TAVO_EXPORT bool_t xdr_TAVO_param(XDR *xdrs, TAVO_param *objp);
TAVO_EXPORT bool_t xdr_TAVO_param_info(XDR *xdrs, TAVO_param_info *objp);

TAVO_EXPORT bool_t xdr_tavo_init_req(XDR *xdrs, tavo_init_req *objp);
TAVO_EXPORT bool_t xdr_tavo_get_last_status_resp(XDR *xdrs, tavo_get_last_status_resp *objp);

TAVO_EXPORT bool_t xdr_tavo_get_node_tag_req(XDR *xdrs, tavo_get_node_tag_req *objp);
TAVO_EXPORT bool_t xdr_tavo_get_node_tag_resp(XDR *xdrs, tavo_get_node_tag_resp *objp);
TAVO_EXPORT bool_t xdr_tavo_get_node_name_req(XDR *xdrs, tavo_get_node_name_req *objp);
TAVO_EXPORT bool_t xdr_tavo_get_node_name_resp(XDR *xdrs, tavo_get_node_name_resp *objp);
TAVO_EXPORT bool_t xdr_tavo_get_child_tags_req(XDR *xdrs, tavo_get_child_tags_req *objp);
TAVO_EXPORT bool_t xdr_tavo_get_child_tags_resp(XDR *xdrs, tavo_get_child_tags_resp *objp);
TAVO_EXPORT bool_t xdr_tavo_get_param_info_req(XDR *xdrs, tavo_get_param_info_req *objp);
TAVO_EXPORT bool_t xdr_tavo_get_param_info_resp(XDR *xdrs, tavo_get_param_info_resp *objp);
TAVO_EXPORT bool_t xdr_tavo_get_parent_tag_req(XDR *xdrs, tavo_get_parent_tag_req *objp);
TAVO_EXPORT bool_t xdr_tavo_get_parent_tag_resp(XDR *xdrs, tavo_get_parent_tag_resp *objp);
TAVO_EXPORT bool_t xdr_tavo_get_property_val_req(XDR *xdrs, tavo_get_property_val_req *objp);
TAVO_EXPORT bool_t xdr_tavo_get_property_val_resp(XDR *xdrs, tavo_get_property_val_resp *objp);
TAVO_EXPORT bool_t xdr_tavo_set_property_val_req(XDR *xdrs, tavo_set_property_val_req *objp);
TAVO_EXPORT bool_t xdr_tavo_set_property_val_resp(XDR *xdrs, tavo_set_property_val_resp *objp);
TAVO_EXPORT bool_t xdr_tavo_get_node_description_req(XDR *xdrs,
                                                     tavo_get_node_description_req *objp);
TAVO_EXPORT bool_t xdr_tavo_get_node_description_resp(XDR *xdrs,
                                                      tavo_get_node_description_resp *objp);
TAVO_EXPORT bool_t xdr_tavo_do_action_req(XDR *xdrs, tavo_do_action_req *objp);
TAVO_EXPORT bool_t xdr_tavo_do_action_resp(XDR *xdrs, tavo_do_action_resp *objp);
TAVO_EXPORT bool_t xdr_tavo_get_valid_instances_req(XDR *xdrs, tavo_get_valid_instances_req *objp);
TAVO_EXPORT bool_t xdr_tavo_get_valid_instances_resp(XDR *xdrs,
                                                     tavo_get_valid_instances_resp *objp);
TAVO_EXPORT bool_t xdr_tavo_get_persistent_nodes_req(XDR *xdrs,
                                                     tavo_get_persistent_nodes_req *objp);
TAVO_EXPORT bool_t xdr_tavo_get_persistent_nodes_resp(XDR *xdrs,
                                                      tavo_get_persistent_nodes_resp *objp);
TAVO_EXPORT bool_t xdr_tavo_get_persistence_info_req(XDR *xdrs,
                                                     tavo_get_persistence_info_req *objp);
TAVO_EXPORT bool_t xdr_tavo_get_persistence_info_resp(XDR *xdrs,
                                                      tavo_get_persistence_info_resp *objp);
TAVO_EXPORT bool_t xdr_tavo_refresh_group_req(XDR *xdrs, tavo_refresh_group_req *objp);
TAVO_EXPORT bool_t xdr_tavo_refresh_group_resp(XDR *xdrs, tavo_refresh_group_resp *objp);

#ifdef __cplusplus
}
#endif

#endif /* TAVO_TAVO_RPC_H */
