/* SPDX-License-Identifier: MIT */
/*
 * quiet_io.h - the connection objects' I/O: connect, send, receive, wait
 * and close. No line is ever printed, no watched set is touched, and every
 * failure comes back as an errno value.
 * Not installed, not exported from the shared library.
 */
#ifndef TAVO_QUIET_IO_H
#define TAVO_QUIET_IO_H

#include "deadline.h"
#include "sock_api.h"

namespace tavo::sock_internal {

/* Opens a non-blocking socket (it stays non-blocking) and starts its
 * connect to 127.0.0.1:port. 0: connected; EINPROGRESS: under way (the
 * socket becomes writable when it is decided); otherwise the errno, and
 * nothing is opened. */
int start_connect(socket_t *connection, int port);

/* The outcome of a connect that start_connect left under way, once the
 * socket is writable: 0, or its errno. */
int connect_outcome(socket_t connection);

/* One send or receive; wait: whether a blocking socket may block in it.
 * Interrupted calls resume. Bytes moved (a receive: 0 when the peer has
 * closed), or -errno (-EAGAIN: nothing can move now). Sends never raise
 * SIGPIPE. */
long send_some(socket_t connection, const char *buf, unsigned int len, bool wait);
long receive_some(socket_t connection, char *buf, unsigned int len, bool wait);

/* Waits until the socket is ready for want (TAVO_WANT_READ and/or
 * TAVO_WANT_WRITE bits: 1 read, 2 write) or the deadline passes; a signal
 * does not end the wait early. 1 ready (a closed or failed socket counts as
 * ready), 0 out of time, -errno. */
int wait_socket(socket_t connection, int want, Deadline deadline);

/* Makes the socket non-blocking; false when the system refuses. */
bool make_nonblocking(socket_t connection);

/* Sends each frame as soon as it is written (TCP_NODELAY): with requests
 * in flight, a frame must not wait for the acknowledgement of the one
 * before it. */
void send_at_once(socket_t connection);

/* Closes *connection and marks it closed; shut: shutdown() first, so that
 * the peer sees the end even while another process holds the socket
 * (never in a process that inherited it: that would end the opener's
 * connection too). */
void close_socket(socket_t *connection, bool shut);

}  // namespace tavo::sock_internal

#endif /* TAVO_QUIET_IO_H */
