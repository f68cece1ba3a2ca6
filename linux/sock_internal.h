/*
 * sock_internal.h - read-only views of the socket layer's private state,
 * for the tests (which link the static library), the connect, send and
 * counted receive of the frame layer with a deadline, the listener with a
 * queue length of the caller's and the rule of a port value.
 * Not installed, not exported from the shared library.
 */
#ifndef TAVO_SOCK_INTERNAL_H
#define TAVO_SOCK_INTERNAL_H

#include "sock_api.h"

namespace tavo::sock_internal {

/* The highest descriptor ever watched; 0 at load, never lowered. */
int max_fd();

/* Whether fd is in the watched set (false for any fd outside 0 .. 1023). */
bool watched(int fd);

/* Whether fd was ready in the last wait (false outside 0 .. 1023). */
bool ready(int fd);

/* The moment by which an exchange (or a connect) must be done, on the
 * monotonic clock; none() waits without limit. One deadline covers all the
 * sends and receives of an exchange, so that a peer that trickles a byte
 * now and then cannot stretch the wait. */
class Deadline {
 public:
  static Deadline none() { return Deadline(); }
  /* milliseconds from now; 0 or less: none. */
  static Deadline after(int milliseconds);
  /* at a moment of the monotonic clock in nanoseconds; -1: none. */
  static Deadline at(long long ns) {
    Deadline d;
    d.at_ns_ = ns;
    return d;
  }
  bool limited() const { return at_ns_ >= 0; }
  long long at_ns() const { return at_ns_; }
  /* The poll() timeout until it: -1 without a limit, 0 once it has passed,
   * else the milliseconds left, rounded up. */
  int poll_timeout() const;

 private:
  long long at_ns_ = -1;
};

/* The monotonic clock in nanoseconds. */
long long now_ns();

/* TAVOEstablishConnection to 127.0.0.1:port, giving up at the deadline.
 * error, when not null, receives why it failed: the connect's errno, or
 * ETIMEDOUT when the deadline passed. */
TAVO_status_t connect_until(socket_t *connection, int port, Deadline deadline,
                            int *error = nullptr);

/* ---- the connection objects' I/O: no line is ever printed, no watched set
 * is touched, and every failure comes back as an errno value. ---- */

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

/* Sends each frame as soon as it is written (TCP_NODELAY): with requests
 * in flight, a frame must not wait for the acknowledgement of the one
 * before it. */
void send_at_once(socket_t connection);

/* Closes *connection and marks it closed; shut: shutdown() first, so that
 * the peer sees the end even while another process holds the socket
 * (never in a process that inherited it: that would end the opener's
 * connection too). */
void close_socket(socket_t *connection, bool shut);

/* TAVOSendData, giving up at the deadline (nothing is printed then). */
TAVO_status_t send_until(socket_t *socket, const char *buf, unsigned int len, Deadline deadline);

/* TAVOReceiveData, telling in *got how many bytes arrived (also when it
 * fails), for the frame layer, which zeroes only what did not arrive; gives
 * up at the deadline (nothing is printed then; the connection stays open,
 * as after a failed receive). */
TAVO_status_t receive_counted(socket_t *socket, char *buf, unsigned int len, unsigned int *got,
                              Deadline deadline = Deadline::none());

/* TAVOSetupListener with a listen queue of backlog connections instead of
 * the daemon's 5: a stand-in that many clients reach at once asks for as
 * long a queue as the system allows. */
TAVO_status_t setup_listener(const char *address, int port, int backlog);

/* The value rule of a TAVO_TCP_PORT setting, the same for the environment
 * variable and the file's line (text is what follows the "="): leading
 * blanks skipped, the value runs to the next blank, converted as strtol
 * with base 0 and consumed whole, 1 .. 65535. True and *port set, or false
 * and *port untouched. */
bool port_value(const char *text, int *port);

}  // namespace tavo::sock_internal

#endif /* TAVO_SOCK_INTERNAL_H */
