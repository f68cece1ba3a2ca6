/* SPDX-License-Identifier: MIT */
/*
 * sock_api.h - the socket layer: the port file, the loopback connection,
 * whole-buffer send and receive, and the daemon's select() listener.
 *
 * Conventions:
 *  - Every function takes a pointer to the caller's socket_t; the
 *    descriptor lives there and nowhere else.
 *  - Results are status codes: 0 success, 5 (TAVO_STATUS_UNKNOWN_ERROR) on
 *    any socket failure; the readiness checks answer 0 for yes, 5 for no.
 *  - A connection that is shut (by TAVOShutdownConnection, or by
 *    TAVOReceiveData when the peer closed it) is marked closed in the
 *    caller's socket_t (TAVO_SOCKET_CLOSED); no function touches a
 *    descriptor through a closed socket_t.
 *  - Sends never raise SIGPIPE; interrupted sends and receives resume.
 *  - The daemon-side state (watched set, last wait's ready set, highest
 *    descriptor, listener) is process-wide and unguarded: calls that touch
 *    it must not overlap.
 */
#ifndef TAVO_SOCK_API_H
#define TAVO_SOCK_API_H

#include "tavo_export.h"
#include "tavo_status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int socket_t; /* a socket descriptor */

/* The value a socket_t holds once its connection has been shut. */
#define TAVO_SOCKET_CLOSED (-1)

/* Where the daemon's port came from (TAVO_get_daemon_port, tavo_api.h). */
#define TAVO_PORT_FROM_DEFAULT 0     /* 4001: no variable, no line that counts */
#define TAVO_PORT_FROM_FILE 1        /* the TAVO_TCP_PORT line of "/etc/tavo.conf" */
#define TAVO_PORT_FROM_ENVIRONMENT 2 /* the TAVO_TCP_PORT environment variable */

/* The listening socket of the daemon side; 0 at load, TAVO_SOCKET_CLOSED
 * after a failed TAVOSetupListener. */
TAVO_EXPORT extern int listener;

/* Reads TAVO_TCP_PORT from "/etc/tavo.conf" into *tavo_port (left as the
 * caller set it when no line counts). 0 when the file was opened, 1 when
 * it cannot be. A line counts when its value is a port by the rule of
 * TAVO_parse_port (tavo_api.h): a value outside 1 .. 65535 does not. */
TAVO_EXPORT TAVO_status_t TAVO_get_tcp_port(int *tavo_port);

/* Connects to 127.0.0.1 at nPort (read as unsigned 16 bits); pcHost is not
 * read. 0 and the descriptor in *ConnectionSocket, or 5 and it untouched. */
TAVO_EXPORT TAVO_status_t TAVOEstablishConnection(socket_t *ConnectionSocket, char *pcHost,
                                                  short nPort);

/* Shuts and closes the connection, stops watching it and marks
 * *ConnectionSocket closed. Always 0; a closed socket_t is left alone. */
TAVO_EXPORT TAVO_status_t TAVOShutdownConnection(socket_t *ConnectionSocket);

/* Does nothing; always 0. */
TAVO_EXPORT TAVO_status_t GetLastErrorMessage(const char *pcMessagePrefix);

/* Receives exactly len bytes into buf: 0, or 5 when a receive failed (the
 * "error" line on standard error) or the peer closed (the connection is then
 * shut as by TAVOShutdownConnection). */
TAVO_EXPORT TAVO_status_t TAVOReceiveData(socket_t *socket, char *buf, unsigned int len);

/* Sends all len bytes of sendbuf: 0, or 5 when the send failed. */
TAVO_EXPORT TAVO_status_t TAVOSendData(socket_t *ConnectionSocket, char *sendbuf, unsigned int len);

/* ---- daemon side ------------------------------------------------------- */

/* Creates, binds (address as inet_addr converts it, port's low 16 bits) and
 * listens on `listener`, and watches it. 0, or 5. */
TAVO_EXPORT TAVO_status_t TAVOSetupListener(char *pcAddress, int nPort);

/* Waits with select() on every watched descriptor; timeout 0 or less waits
 * without limit, more than 0 is a limit in milliseconds. Returns select()'s
 * result: ready count, 0 on time-out, -1 on failure. */
TAVO_EXPORT int TAVOCheckConnectionActivity(int timeout);

/* 0 when the last wait found the listener ready; 5 otherwise. */
TAVO_EXPORT TAVO_status_t TAVOCheckForNewConnection(void);

/* Accepts a connection: 0 and its descriptor in *socket, or 5 ("accept"
 * line on standard error). Not watched until TAVOEnqueueConnection. */
TAVO_EXPORT TAVO_status_t TAVOAcceptConnection(socket_t *socket);

/* Watches *socket from now on. */
TAVO_EXPORT void TAVOEnqueueConnection(socket_t *socket);

/* 0 when the last wait found *socket ready; 5 otherwise. */
TAVO_EXPORT TAVO_status_t TAVOCheckForNewPacket(socket_t *socket);

/* Always 5: no exceptional condition is ever reported. */
TAVO_EXPORT TAVO_status_t TAVOCheckForException(socket_t *socket);

#ifdef __cplusplus
}
#endif

#endif /* TAVO_SOCK_API_H */
