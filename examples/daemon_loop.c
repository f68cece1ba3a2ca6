/* SPDX-License-Identifier: MIT */
/*
 * daemon_loop.c - the loop of a daemon built on libtavo: it listens on an
 * address and port, serves any number of clients at once, and answers every
 * request with a valid response frame of the same api number. It accepts
 * every handshake and answers every other call "not implemented".
 *
 * Usage: daemon_loop ADDRESS PORT        (e.g. daemon_loop 127.0.0.1 4001)
 *
 * It uses only the listener and its readiness checks, the two daemon-side
 * frame functions and TAVOShutdownConnection. A slot whose connection is
 * shut holds TAVO_SOCKET_CLOSED: the socket layer marks it so itself when a
 * client goes away.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tavo_api.h"

#define MAX_CLIENTS 64

static connection_t clients[MAX_CLIENTS];
static char request_frame[TAVO_REQUEST_FRAME_SIZE];
static char response_frame[TAVO_RESPONSE_FRAME_SIZE];

/* The status field of the body that answers api_number. */
/* clang-format off */
static TAVO_status_t *status_of(api_resp *r) {
  switch (r->api_number) {
    case TAVO_API_GET_NODE_TAG:         return &r->api_resp_u.gnt.status;
    case TAVO_API_GET_NODE_NAME:        return &r->api_resp_u.gnn.status;
    case TAVO_API_GET_CHILD_TAGS:       return &r->api_resp_u.gct.status;
    case TAVO_API_GET_PARAM_INFO:       return &r->api_resp_u.gpi.status;
    case TAVO_API_GET_PARENT_TAG:       return &r->api_resp_u.gpt.status;
    case TAVO_API_GET_PROPERTY_VAL:     return &r->api_resp_u.gpv.status;
    case TAVO_API_SET_PROPERTY_VAL:     return &r->api_resp_u.spv.status;
    case TAVO_API_GET_NODE_DESCRIPTION: return &r->api_resp_u.gnd.status;
    case TAVO_API_DO_ACTION:            return &r->api_resp_u.da.status;
    case TAVO_API_GET_VALID_INSTANCES:  return &r->api_resp_u.gvi.status;
    case TAVO_API_GET_PERSISTENT_NODES: return &r->api_resp_u.gpn.status;
    case TAVO_API_GET_PERSISTENCE_INFO: return &r->api_resp_u.gperi.status;
    case TAVO_API_REFRESH_GROUP:        return &r->api_resp_u.rg.status;
    case TAVO_API_GET_LAST_STATUS:      return &r->api_resp_u.gls.status;
    default:                            return &r->api_resp_u.status; /* handshake */
  }
}
/* clang-format on */

/* Reads one request from c and answers it. A client that went away, a frame
 * that does not decode (there is no api number to answer) or a failed send
 * ends the connection; shutting one already shut is harmless. */
static void serve(connection_t *c) {
  static api_req request;
  static api_resp response; /* zeroed: every count and text of the body empty */
  if (receive_request(&request, c, request_frame) != 0) {
    TAVOShutdownConnection(&c->sock);
    return;
  }
  memset(&response, 0, sizeof response);
  response.api_number = request.api_number;
  *status_of(&response) =
      request.api_number == TAVO_API_INIT ? TAVO_STATUS_SUCCESS : TAVO_STATUS_NOT_IMPLIMENTED;
  if (send_response(&response, c, response_frame) != 0) TAVOShutdownConnection(&c->sock);
}

/* Accepts the waiting connection into a free slot and watches it. */
static void admit(void) {
  socket_t s;
  int i;
  if (TAVOAcceptConnection(&s) != 0) return; /* the layer has said why */
  for (i = 0; i < MAX_CLIENTS; i++) {
    if (clients[i].sock == TAVO_SOCKET_CLOSED) {
      clients[i].sock = s;
      TAVOEnqueueConnection(&clients[i].sock);
      return;
    }
  }
  TAVOShutdownConnection(&s); /* no room: the client sees the connection closed */
}

/* Serves clients on address and port for ever; returns 1 only when it cannot
 * listen there. */
int daemon_loop(char *address, int port) {
  int i;
  for (i = 0; i < MAX_CLIENTS; i++) clients[i].sock = TAVO_SOCKET_CLOSED;
  if (TAVOSetupListener(address, port) != TAVO_STATUS_SUCCESS) return 1;
  for (;;) {
    /* Without a limit; -1 (a signal) just waits again. */
    if (TAVOCheckConnectionActivity(0) <= 0) continue;
    if (TAVOCheckForNewConnection() == TAVO_STATUS_SUCCESS) admit();
    for (i = 0; i < MAX_CLIENTS; i++)
      if (clients[i].sock != TAVO_SOCKET_CLOSED &&
          TAVOCheckForNewPacket(&clients[i].sock) == TAVO_STATUS_SUCCESS)
        serve(&clients[i]);
  }
}

#ifndef DAEMON_LOOP_NO_MAIN /* the tests run the loop in a child of their own */
int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s ADDRESS PORT\n", argv[0]);
    return 2;
  }
  if (daemon_loop(argv[1], atoi(argv[2])) != 0)
    fprintf(stderr, "%s: cannot listen on %s port %s\n", argv[0], argv[1], argv[2]);
  return 1;
}
#endif
