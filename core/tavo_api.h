/* SPDX-License-Identifier: MIT */
/*
 * tavo_api.h - the client library of the tavo2d adapter-management daemon.
 *
 * Conventions:
 *  - Call TAVO_init first, then any number of request calls, then TAVO_exit.
 *    These calls run on one default connection per process; a call that
 *    comes in while another thread's is running on it fails with
 *    TAVO_STATUS_FAILURE and sends nothing, so calls from several threads
 *    are still the application's to serialise. Connections of the
 *    program's own, any number, each usable from its own thread, with
 *    requests in flight and a reason for every failure: tavo_conn.h
 *    (TAVO_conn_reason(NULL) tells why the last call here failed).
 *  - Every call returns a TAVO_status_t: TAVO_STATUS_NOT_INITIALIZED before
 *    TAVO_init, TAVO_STATUS_FAILURE for a bad argument (nothing is sent) or a
 *    failed exchange, otherwise the daemon's status unchanged. Out-parameters
 *    are written whenever the exchange completed, whatever that status.
 *  - Caller buffers have the sizes given at each call; the calls do not
 *    learn them, and a smaller buffer is overrun. The room each needs:
 *    status_string 600 bytes (TAVO_STATUS_STRING_LEN); a node name 35
 *    (TAVO_NAME_LEN); child tags 1070 entries (TAVO_MAX_CHILD_TAGS);
 *    instances 1024 (TAVO_MAX_INSTANCES); persistent nodes 2048 tags
 *    (TAVO_MAX_PERSISTENT); new tags of an action 4097 (TAVO_MAX_NEW_TAGS);
 *    action parameters six rows of 256 characters. No call allocates
 *    memory after TAVO_init.
 *  - Output: the library has no log. It prints three lines only: "Could
 *    not send request" on standard output, once for every failed exchange
 *    (a send, a receive, a time-out or an answer of another api number);
 *    "error: " and the system's reason on standard error (perror) when a
 *    receive fails; and "accept: " and the reason on standard error when
 *    the daemon side's accept fails. Everything else is a status code.
 *    (The TAVO_conn_* calls of tavo_conn.h print nothing at all.)
 *  - tavo_error_strings[code] is the text of a status code 0 .. 14.
 *
 * Example:
 *     if (TAVO_init() == TAVO_STATUS_SUCCESS) {
 *         TAVO_status_t code; char text[TAVO_STATUS_STRING_LEN];
 *         TAVO_get_last_status(&code, text);
 *         TAVO_exit();
 *     }
 */
#ifndef TAVO_TAVO_API_H
#define TAVO_TAVO_API_H

#include "sock_api.h"
#include "tavo_export.h"
#include "tavo_rpc.h"
#include "tavo_status.h"
#include "tavo_version.h" /* TAVO_LIBRARY_VERSION, generated */

#ifdef __cplusplus
extern "C" {
#endif

/* The text of each status code, indexed by its value. */
TAVO_EXPORT extern const char *const tavo_error_strings[TAVO_STATUS_COUNT];

/* What the daemon keeps for one persistent node. */
typedef struct TAVO_persistency_info {
  node_tag_t action;                            /* tag of the action */
  node_tag_t context;                           /* tag of the context group */
  char params[TAVO_MAX_PARAMS][TAVO_VALUE_LEN]; /* six NUL-terminated strings */
} TAVO_persistency_info;

/* Process-wide client state, zero at load. */
TAVO_EXPORT extern connection_t client_sock;
TAVO_EXPORT extern char *buf_in;  /* the 1560-byte request frame buffer */
TAVO_EXPORT extern char *buf_out; /* the 16396-byte response frame buffer */
TAVO_EXPORT extern char tavo_client_initialized;

/* ---- lifecycle --------------------------------------------------------- */

/* Connects to the daemon and shakes hands. TAVO_STATUS_SUCCESS also when
 * already initialised. The port: the TAVO_TCP_PORT environment variable
 * when it holds a port, else the TAVO_TCP_PORT line of "/etc/tavo.conf",
 * else 4001 (TAVO_get_daemon_port tells which). */
TAVO_EXPORT TAVO_status_t TAVO_init(void);

/* Connects to the port of the TAVO_TCP_PORT environment variable when it
 * holds a port, else to 4001 ("/etc/tavo.conf" is not read), and shakes
 * hands naming hierarchy h (cut to 19 characters); returns the daemon's
 * verdict. Does not initialise the library by itself. */
TAVO_EXPORT TAVO_status_t TAVO_init_hierarchy(char *h);

/* Releases the buffers and shuts the connection. */
TAVO_EXPORT TAVO_status_t TAVO_exit(void);

/* Bounds every later call: TAVO_init and TAVO_init_hierarchy get
 * milliseconds for the connect and the handshake together, every other call
 * milliseconds for its exchange (the send and the receive together, however
 * the daemon spreads its bytes). 0 waits without limit, the default; a
 * negative value is refused with TAVO_STATUS_FAILURE and changes nothing.
 * Until the program calls it, the TAVO_TIMEOUT_MS environment variable
 * gives the bound (decimal digits; anything else counts as unset), read at
 * every call. A call that runs out of time has failed as any exchange does:
 * "Could not send request", TAVO_STATUS_FAILURE and the connection shut
 * (TAVO_exit then TAVO_init makes a fresh one); a connect that runs out of
 * time is TAVO_STATUS_INVALID_LO_ADDRESS, as when nothing listens. Nothing
 * is sent; the library need not be initialised. */
TAVO_EXPORT TAVO_status_t TAVO_set_timeout(int milliseconds);

/* ---- the daemon's port ------------------------------------------------ */

/* The port TAVO_init would connect to now, in *port, and where it comes
 * from in *source (TAVO_PORT_FROM_ENVIRONMENT, _FILE or _DEFAULT, in
 * sock_api.h); *env_passed_over is 1 when TAVO_TCP_PORT is set but does not
 * hold a port, so that the file or 4001 applies, else 0. source and
 * env_passed_over may be null. TAVO_STATUS_FAILURE only for a null port.
 * Nothing is sent; the library need not be initialised. */
TAVO_EXPORT TAVO_status_t TAVO_get_daemon_port(int *port, int *source, int *env_passed_over);

/* Whether text is a port by the rule of a TAVO_TCP_PORT value, the same for
 * the environment variable and for what follows the "=" of the file's line:
 * leading blanks skipped, the value runs to the next blank, converted as
 * strtol with base 0 does ("0x384" and "01604" are 900) and consumed whole,
 * 1 to 65535. TAVO_STATUS_SUCCESS and *port set, or TAVO_STATUS_FAILURE and
 * *port untouched. */
TAVO_EXPORT TAVO_status_t TAVO_parse_port(const char *text, int *port);

/* status_string: at least 600 bytes; receives all 600 bytes as sent. */
TAVO_EXPORT TAVO_status_t TAVO_get_last_status(TAVO_status_t *status_code, char *status_string);

/* ---- tree navigation --------------------------------------------------- */
/* type: a node-type selector 0 .. 7, forwarded to the daemon unchanged. */

/* name: at most 34 characters are sent. */
TAVO_EXPORT TAVO_status_t TAVO_get_node_tag(node_tag_t parent, char *name, node_tag_t *tag,
                                            int type);
/* name: at least 35 bytes. */
TAVO_EXPORT TAVO_status_t TAVO_get_node_name(node_tag_t tag, char *name, int type);
/* ctags: at least 1070 entries, all written. */
TAVO_EXPORT TAVO_status_t TAVO_get_child_tags(node_tag_t tag, node_tag_t *ctags,
                                              unsigned int *count, int type);
TAVO_EXPORT TAVO_status_t TAVO_get_parent_tag(node_tag_t child, node_tag_t *parent);
TAVO_EXPORT TAVO_status_t TAVO_get_node_description(node_tag_t node, TAVO_node_info *node_info);
/* instance_array: at least 1024 entries, all written. */
TAVO_EXPORT TAVO_status_t TAVO_get_valid_instances(node_tag_t parent, char *name,
                                                   int *instance_array, int *count);

/* ---- properties, actions, persistence ---------------------------------- */

/* val: len bytes; receives at most min(len, 256) - 1 characters and a NUL. */
TAVO_EXPORT TAVO_status_t TAVO_get_property_val(node_tag_t parent, node_tag_t tag, char *val,
                                                int len);
/* val: at most 255 characters are sent; len (0 or more) is sent unchanged. */
TAVO_EXPORT TAVO_status_t TAVO_set_property_val(node_tag_t parent, node_tag_t tag, char *val,
                                                int len);
/* params: six rows of 256 characters; tavo_new_tags: null, or 4097 entries. */
TAVO_EXPORT TAVO_status_t TAVO_do_action(node_tag_t context_group_tag, node_tag_t action,
                                         char params[][TAVO_VALUE_LEN], node_tag_t *tavo_new_tags);
TAVO_EXPORT TAVO_status_t TAVO_get_param_info(node_tag_t node, TAVO_param_info *param_info);
/* gtags: room for as many tags as the daemon reports, at most 2048. */
TAVO_EXPORT TAVO_status_t TAVO_get_persistent_nodes(node_tag_t *gtags, int *count);
TAVO_EXPORT TAVO_status_t TAVO_get_persistence_info(node_tag_t node, TAVO_persistency_info *pinfo);
TAVO_EXPORT TAVO_status_t TAVO_refresh_group(node_tag_t group_tag);

#ifdef __cplusplus
}
#endif

#include "tavo_conn.h" /* connections as objects */

#endif /* TAVO_TAVO_API_H */
