/*
 * tavo_conn.h - connections as objects: any number of connections to the
 * daemon in one process, each with its own socket, frame buffers, bound,
 * window of requests in flight and reason of its last failure.
 *
 * Included by tavo_api.h; the process-wide calls of tavo_api.h run on a
 * default connection of the same kind, opened by TAVO_init.
 *
 * 1. A connection's life.
 *      TAVO_conn *c;
 *      if (TAVO_conn_open(&c, TAVO_PORT_CONFIGURED, TAVO_TIMEOUT_CONFIGURED, 0)
 *          != TAVO_STATUS_SUCCESS) {
 *        fprintf(stderr, "%s\n", TAVO_conn_error(c));   (c may be null: no memory)
 *        TAVO_conn_close(c);
 *        return;
 *      }
 *      char mtu[TAVO_VALUE_LEN];
 *      TAVO_status_t s = TAVO_conn_get_property_val(c, parent, tag, mtu, sizeof mtu);
 *      TAVO_conn_close(c);
 *    Open connects to 127.0.0.1 and shakes hands; close shuts the socket and
 *    frees everything (no message goes to the daemon). Every request call
 *    takes the same arguments as the process-wide call of the same name,
 *    sends the same bytes and returns the same statuses: TAVO_STATUS_FAILURE
 *    for a bad argument or a failed exchange, otherwise the daemon's status.
 *    After a failure TAVO_conn_reason() says why and TAVO_conn_error() says
 *    it in words; a failed exchange leaves the connection failed (every
 *    later call fails at once with TAVO_REASON_FAILED_EARLIER), and a fresh
 *    connection is the way on. Nothing is ever written to standard output
 *    or standard error by these calls.
 *
 * 2. Threads. Distinct connections may be used from distinct threads at
 *    the same time; the library takes no lock of its own for them. One
 *    connection is used by one thread at a time: a call that comes in while
 *    another thread's call is running on the same connection is refused at
 *    once with TAVO_STATUS_FAILURE, and nothing of it is sent; the running
 *    call is not disturbed and keeps the connection's reason, while the
 *    refused thread's next TAVO_conn_reason on that connection answers
 *    TAVO_REASON_BUSY (kept per thread, until that thread's next call on
 *    it gets in). The calls that only read (TAVO_conn_socket, _events,
 *    _wait_ms, _pending, _reason, _error, _port, _timeout) take no turn:
 *    call them from the thread that uses the connection. TAVO_conn_close
 *    must not overlap another call on the same connection. The default
 *    connection refuses a second thread in the same way.
 *
 * 3. Fork. A connection belongs to the process that opened it. In any
 *    other process (a child after fork()) every call on it fails with
 *    TAVO_REASON_FORKED and sends and reads nothing on the inherited
 *    socket, so that parent and child never read each other's answers.
 *    TAVO_conn_close in the child frees the child's copy and closes its
 *    descriptor without shutting the parent's connection. The default
 *    connection follows the same rule (TAVO_STATUS_FAILURE and "Could not
 *    send request"); in the child TAVO_exit closes only its descriptor and
 *    TAVO_init then connects the child's own. The child opens its own.
 *
 * 4. Event loops. Open with TAVO_CONN_NONBLOCK: the call returns at once
 *    with the connect under way and the handshake queued. Then, in the
 *    loop:
 *      wait on TAVO_conn_socket(c) for TAVO_conn_events(c)
 *        (TAVO_WANT_READ, TAVO_WANT_WRITE), at most TAVO_conn_wait_ms(c);
 *      call TAVO_conn_process(c): it does whatever I/O can be done without
 *        blocking (the connect, the handshake, sending queued frames,
 *        taking in arrived answers) and fails requests past their bound;
 *      while (TAVO_conn_pending(c) > 0 && (r = TAVO_conn_collect(c, &status)) != 0)
 *        handle the request's answer (r 1) or its failure (r -1).
 *    The descriptor stays the same for the connection's life: a failed
 *    connection keeps it (shut, no longer to be waited on) until
 *    TAVO_conn_close. Request calls on a non-blocking connection never
 *    wait: they queue and send what can go at once, and never take in
 *    answers, so the descriptor turns readable when one arrives. Only a
 *    connect that fails at once (nothing listens) makes the open fail
 *    there, as a blocking open would.
 *
 * 5. Pipelining. TAVO_conn_set_window(c, n) with n >= 1 lets up to n
 *    requests be in flight. A request call then queues its frame and
 *    returns TAVO_STATUS_SUCCESS at once (TAVO_STATUS_FAILURE with
 *    TAVO_REASON_WINDOW_FULL when n are in flight, or with the reason of a
 *    bad argument or of a failed connection); its results are copied to
 *    its out-parameters, which must stay valid until then, when
 *    TAVO_conn_collect hands out its answer. Answers are collected in the
 *    order of the requests: the daemon answers every frame with one frame,
 *    in order, and every answer's api number is checked against its
 *    request's. On a blocking connection TAVO_conn_collect waits (within
 *    the bound) for the oldest answer. When the connection fails, every
 *    request still in flight is collected as failed with the reason; no
 *    answer is ever given to another request. n = 0 (the default of a
 *    blocking connection) is one request at a time: each call waits for its
 *    own answer. A non-blocking connection starts with a window of 1.
 *
 * No call allocates memory except TAVO_conn_open and TAVO_conn_set_window.
 */
#ifndef TAVO_TAVO_CONN_H
#define TAVO_TAVO_CONN_H

#include "tavo_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A connection to the daemon. Opaque: only these calls look inside. */
typedef struct TAVO_conn TAVO_conn;

/* TAVO_conn_open's port: the TAVO_TCP_PORT environment variable when it
 * holds a port, else the TAVO_TCP_PORT line of "/etc/tavo.conf", else 4001
 * (the rule of TAVO_init and TAVO_get_daemon_port). */
#define TAVO_PORT_CONFIGURED 0
/* TAVO_conn_open's timeout: TAVO_set_timeout's value once the program has
 * called it, else the TAVO_TIMEOUT_MS environment variable (unset: none). */
#define TAVO_TIMEOUT_CONFIGURED (-1)

/* TAVO_conn_open's flags. */
#define TAVO_CONN_NONBLOCK 1

/* TAVO_conn_events' bits. */
#define TAVO_WANT_READ 1
#define TAVO_WANT_WRITE 2

/* The largest window TAVO_conn_set_window takes. */
#define TAVO_MAX_WINDOW 4096

/* Why the last call on a connection failed. */
typedef int TAVO_reason_t;
#define TAVO_REASON_NONE 0            /* the last call did not fail */
#define TAVO_REASON_NO_DAEMON 1       /* nothing accepts on the port */
#define TAVO_REASON_TIMEOUT 2         /* no (whole) answer within the bound */
#define TAVO_REASON_CLOSED 3          /* the daemon closed the connection */
#define TAVO_REASON_WRONG_ANSWER 4    /* an answer of another api number */
#define TAVO_REASON_BAD_FRAME 5       /* an answer that does not decode */
#define TAVO_REASON_NO_MEMORY 6       /* memory could not be allocated */
#define TAVO_REASON_BAD_ARGUMENT 7    /* a null pointer, a value out of range */
#define TAVO_REASON_FORKED 8          /* used in a process other than its opener */
#define TAVO_REASON_BUSY 9            /* another thread's call is running on it */
#define TAVO_REASON_WINDOW_FULL 10    /* as many requests in flight as the window */
#define TAVO_REASON_REFUSED 11        /* the daemon answered the handshake with a non-zero status */
#define TAVO_REASON_FAILED_EARLIER 12 /* the connection failed before; open a new one */
#define TAVO_REASON_NOT_INITIALIZED 13 /* the default connection: TAVO_init not called */
#define TAVO_REASON_IO 14              /* the system refused a socket operation */
#define TAVO_REASON_COUNT 15

/* ---- life ---------------------------------------------------------------- */

/* Opens a connection to 127.0.0.1 at port (1 .. 65535, or
 * TAVO_PORT_CONFIGURED) with a bound of timeout_ms milliseconds for every
 * call (0 none, or TAVO_TIMEOUT_CONFIGURED), and shakes hands (the same
 * handshake as TAVO_init). flags: 0, or TAVO_CONN_NONBLOCK. *conn is set in
 * every case but out of memory (then null), so that TAVO_conn_error can say
 * why it failed; the caller closes it in every case. Results:
 * TAVO_STATUS_SUCCESS; TAVO_STATUS_INVALID_LO_ADDRESS when nothing accepts;
 * the daemon's status when it refuses the handshake; TAVO_STATUS_FAILURE
 * otherwise. A non-blocking open returns TAVO_STATUS_SUCCESS with the
 * connect under way; its outcome shows in TAVO_conn_process. */
TAVO_EXPORT TAVO_status_t TAVO_conn_open(TAVO_conn **conn, int port, int timeout_ms, int flags);

/* Shuts the socket and frees the connection. Requests in flight are
 * dropped; nothing is written to their out-parameters. A null conn is
 * nothing. Never fails. */
TAVO_EXPORT void TAVO_conn_close(TAVO_conn *conn);

/* The port and the bound in milliseconds (0: none) the connection uses,
 * after "as configured" was resolved. */
TAVO_EXPORT int TAVO_conn_port(const TAVO_conn *conn);
TAVO_EXPORT int TAVO_conn_timeout(const TAVO_conn *conn);

/* ---- why a call failed ----------------------------------------------------- */

/* The reason of the last failed call on conn, TAVO_REASON_NONE after a
 * call that did not fail. conn null: the default connection of TAVO_init
 * and the process-wide calls (whose status codes stay as they were). */
TAVO_EXPORT TAVO_reason_t TAVO_conn_reason(const TAVO_conn *conn);

/* The same in words, naming the port or the bound where they matter:
 * "no daemon answers on 127.0.0.1 port 4601", "no answer within 1.5 s",
 * "the daemon closed the connection". "" after a call that did not fail.
 * Valid until the next call on conn. conn null: the default connection. */
TAVO_EXPORT const char *TAVO_conn_error(const TAVO_conn *conn);

/* The fixed text of a reason ("no daemon answers"), for any value. */
TAVO_EXPORT const char *TAVO_reason_text(TAVO_reason_t reason);

/* ---- event loops and pipelining ---------------------------------------------- */

/* The connection's descriptor, to wait on; -1 once it has failed. */
TAVO_EXPORT int TAVO_conn_socket(const TAVO_conn *conn);

/* What the connection waits for now: TAVO_WANT_READ, TAVO_WANT_WRITE,
 * both, or 0 (nothing in flight, or failed). */
TAVO_EXPORT int TAVO_conn_events(const TAVO_conn *conn);

/* Milliseconds until the oldest request in flight runs out of time, for
 * the wait's timeout; 0 when its answer is in and waits to be collected;
 * -1 when nothing is bounded, nothing is in flight, or the connection has
 * failed. */
TAVO_EXPORT int TAVO_conn_wait_ms(const TAVO_conn *conn);

/* Does the I/O that can be done without blocking, and fails what has run
 * out of time. TAVO_STATUS_SUCCESS, or TAVO_STATUS_FAILURE with the reason
 * once the connection has failed (requests in flight then collect as
 * failed). A non-blocking open whose handshake is refused fails here with
 * TAVO_REASON_REFUSED. */
TAVO_EXPORT TAVO_status_t TAVO_conn_process(TAVO_conn *conn);

/* Up to n requests in flight (0 .. TAVO_MAX_WINDOW; 0: each call waits for
 * its answer, blocking connections only). Only while no request of the
 * caller's is in flight (the handshake of a non-blocking open may be).
 * TAVO_STATUS_FAILURE with the reason otherwise (TAVO_REASON_BAD_ARGUMENT),
 * or when the room for n frames cannot be allocated. */
TAVO_EXPORT TAVO_status_t TAVO_conn_set_window(TAVO_conn *conn, int n);

/* Requests in flight: queued and not yet collected. */
TAVO_EXPORT int TAVO_conn_pending(const TAVO_conn *conn);

/* Hands out the oldest request's answer: copies its results to the
 * out-parameters given to its call and sets *status to the daemon's
 * status. 1: collected. 0: its answer has not arrived yet (non-blocking
 * connections; a blocking one waits for it within the bound). -1: the
 * request failed (*status is TAVO_STATUS_FAILURE and the reason says why),
 * or nothing is in flight (TAVO_REASON_BAD_ARGUMENT). status may be null. */
TAVO_EXPORT int TAVO_conn_collect(TAVO_conn *conn, TAVO_status_t *status);

/* ---- the request calls on a connection ------------------------------------------ */
/* Arguments, results and wire bytes as the process-wide call of the same
 * name (tavo_api.h). */

TAVO_EXPORT TAVO_status_t TAVO_conn_get_last_status(TAVO_conn *conn, TAVO_status_t *status_code,
                                                    char *status_string);
TAVO_EXPORT TAVO_status_t TAVO_conn_get_node_tag(TAVO_conn *conn, node_tag_t parent, char *name,
                                                 node_tag_t *tag, int type);
TAVO_EXPORT TAVO_status_t TAVO_conn_get_node_name(TAVO_conn *conn, node_tag_t tag, char *name,
                                                  int type);
TAVO_EXPORT TAVO_status_t TAVO_conn_get_child_tags(TAVO_conn *conn, node_tag_t tag,
                                                   node_tag_t *ctags, unsigned int *count,
                                                   int type);
TAVO_EXPORT TAVO_status_t TAVO_conn_get_parent_tag(TAVO_conn *conn, node_tag_t child,
                                                   node_tag_t *parent);
TAVO_EXPORT TAVO_status_t TAVO_conn_get_node_description(TAVO_conn *conn, node_tag_t node,
                                                         TAVO_node_info *node_info);
TAVO_EXPORT TAVO_status_t TAVO_conn_get_valid_instances(TAVO_conn *conn, node_tag_t parent,
                                                        char *name, int *instance_array,
                                                        int *count);
TAVO_EXPORT TAVO_status_t TAVO_conn_get_property_val(TAVO_conn *conn, node_tag_t parent,
                                                     node_tag_t tag, char *val, int len);
TAVO_EXPORT TAVO_status_t TAVO_conn_set_property_val(TAVO_conn *conn, node_tag_t parent,
                                                     node_tag_t tag, char *val, int len);
TAVO_EXPORT TAVO_status_t TAVO_conn_do_action(TAVO_conn *conn, node_tag_t context_group_tag,
                                              node_tag_t action, char params[][TAVO_VALUE_LEN],
                                              node_tag_t *tavo_new_tags);
TAVO_EXPORT TAVO_status_t TAVO_conn_get_param_info(TAVO_conn *conn, node_tag_t node,
                                                   TAVO_param_info *param_info);
TAVO_EXPORT TAVO_status_t TAVO_conn_get_persistent_nodes(TAVO_conn *conn, node_tag_t *gtags,
                                                         int *count);
TAVO_EXPORT TAVO_status_t TAVO_conn_get_persistence_info(TAVO_conn *conn, node_tag_t node,
                                                         TAVO_persistency_info *pinfo);
TAVO_EXPORT TAVO_status_t TAVO_conn_refresh_group(TAVO_conn *conn, node_tag_t group_tag);

/* ---- the library ------------------------------------------------------------ */

/* The loaded library's version text, "10.0.727.65" for this one (the
 * handshake's text; TAVO_LIBRARY_VERSION is the headers'). */
TAVO_EXPORT const char *TAVO_library_version(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVO_TAVO_CONN_H */
