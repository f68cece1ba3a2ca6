/* SPDX-License-Identifier: MIT */
/*
 * deadline_io.h - the frame layer's connect, send and counted receive: the
 * socket layer's calls of sock_api.h with a deadline, answering in status
 * codes as those do.
 * Not installed, not exported from the shared library.
 */
#ifndef TAVO_DEADLINE_IO_H
#define TAVO_DEADLINE_IO_H

#include "deadline.h"
#include "sock_api.h"

namespace tavo::sock_internal {

/* TAVOEstablishConnection to 127.0.0.1:port, giving up at the deadline.
 * error, when not null, receives why it failed: the connect's errno, or
 * ETIMEDOUT when the deadline passed. */
TAVO_status_t connect_until(socket_t *connection, int port, Deadline deadline,
                            int *error = nullptr);

/* TAVOSendData, giving up at the deadline (nothing is printed then). */
TAVO_status_t send_until(socket_t *socket, const char *buf, unsigned int len, Deadline deadline);

/* TAVOReceiveData, telling in *got how many bytes arrived (also when it
 * fails), for the frame layer, which zeroes only what did not arrive; gives
 * up at the deadline (nothing is printed then; the connection stays open,
 * as after a failed receive). */
TAVO_status_t receive_counted(socket_t *socket, char *buf, unsigned int len, unsigned int *got,
                              Deadline deadline = Deadline::none());

}  // namespace tavo::sock_internal

#endif /* TAVO_DEADLINE_IO_H */
