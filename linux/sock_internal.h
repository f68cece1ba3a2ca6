/*
 * sock_internal.h - read-only views of the socket layer's private state,
 * for the tests (which link the static library), the counted receive of
 * the frame layer and the listener with a queue length of the caller's.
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

/* TAVOReceiveData, telling in *got how many bytes arrived (also when it
 * fails), for the frame layer, which zeroes only what did not arrive. */
TAVO_status_t receive_counted(socket_t *socket, char *buf, unsigned int len, unsigned int *got);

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
