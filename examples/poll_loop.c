/* SPDX-License-Identifier: MIT */
/*
 * poll_loop.c - a connection driven from a plain poll() loop, as an event
 * loop (a GUI's, libuv's, asyncio's) would drive it: the open does not
 * wait, request calls only queue, and the loop waits on the connection's
 * descriptor for what it wants, lets it move its bytes, and collects the
 * answers that are in. Other descriptors could share the same poll().
 *
 * It reads every property of /Adapter: the group's tag, its children, and
 * then each child's name and value, with up to 16 requests in flight.
 *
 * Usage: poll_loop [PORT]
 */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tavo_api.h"

#define WINDOW 16

/* Waits for what the connection wants and lets it do its I/O: 0, or -1
 * once the connection has failed. */
static int turn(TAVO_conn *c) {
  struct pollfd p;
  const int want = TAVO_conn_events(c);
  p.fd = TAVO_conn_socket(c);
  if (p.fd < 0) return -1; /* failed: nothing to wait for */
  p.events =
      (short)(((want & TAVO_WANT_READ) ? POLLIN : 0) | ((want & TAVO_WANT_WRITE) ? POLLOUT : 0));
  p.revents = 0;
  if (poll(&p, 1, TAVO_conn_wait_ms(c)) < 0) return -1;
  return TAVO_conn_process(c) == TAVO_STATUS_SUCCESS ? 0 : -1;
}

/* Turns the loop until the oldest request is collected: 1, or -1 when it
 * failed. */
static int next_answer(TAVO_conn *c, TAVO_status_t *status) {
  for (;;) {
    const int r = TAVO_conn_collect(c, status);
    if (r != 0) return r;
    if (turn(c) < 0) return TAVO_conn_collect(c, status); /* collects as failed */
  }
}

static int fail(TAVO_conn *c, const char *what) {
  fprintf(stderr, "poll_loop: %s: %s\n", what, TAVO_conn_error(c));
  TAVO_conn_close(c);
  return 1;
}

int main(int argc, char **argv) {
  static node_tag_t tags[TAVO_MAX_CHILD_TAGS];
  static char names[TAVO_MAX_CHILD_TAGS][TAVO_NAME_LEN];
  static char values[TAVO_MAX_CHILD_TAGS][TAVO_VALUE_LEN];
  static TAVO_status_t got[TAVO_MAX_CHILD_TAGS];
  const int port = argc > 1 ? atoi(argv[1]) : TAVO_PORT_CONFIGURED;
  char adapter_name[] = "Adapter";
  TAVO_conn *c = NULL;
  node_tag_t adapter = -1;
  unsigned count = 0, sent = 0, done = 0, i;
  TAVO_status_t s;

  if (TAVO_conn_open(&c, port, 2000, TAVO_CONN_NONBLOCK) != TAVO_STATUS_SUCCESS) {
    if (c == NULL) return 1;
    return fail(c, "open");
  }
  if (TAVO_conn_set_window(c, WINDOW) != TAVO_STATUS_SUCCESS) return fail(c, "window");

  /* One request, then its answer: the loop turns meanwhile. */
  TAVO_conn_get_node_tag(c, TAVO_ROOT_TAG, adapter_name, &adapter, TAVO_NODE_GROUP);
  if (next_answer(c, &s) < 0 || s != TAVO_STATUS_SUCCESS) return fail(c, "/Adapter");
  TAVO_conn_get_child_tags(c, adapter, tags, &count, TAVO_NODE_PROPERTY);
  if (next_answer(c, &s) < 0 || s != TAVO_STATUS_SUCCESS) return fail(c, "children");

  /* Two requests per child, WINDOW in flight: keep the window full, and
   * take whatever answers are in at each turn. */
  while (done < 2 * count) {
    int r;
    while (sent < 2 * count && TAVO_conn_pending(c) < WINDOW) {
      const unsigned k = sent / 2;
      if (sent % 2 == 0)
        TAVO_conn_get_node_name(c, tags[k], names[k], TAVO_NODE_ANY);
      else
        TAVO_conn_get_property_val(c, adapter, tags[k], values[k], TAVO_VALUE_LEN);
      sent++;
    }
    if (turn(c) < 0 && TAVO_conn_pending(c) == 0) return fail(c, "loop");
    while (TAVO_conn_pending(c) > 0 && (r = TAVO_conn_collect(c, &s)) != 0) {
      if (r < 0) return fail(c, "a request");
      if (done % 2 == 1) got[done / 2] = s;
      done++;
    }
  }
  for (i = 0; i < count; i++)
    printf("/Adapter/%s = %s\n", names[i], got[i] == TAVO_STATUS_SUCCESS ? values[i] : "?");
  TAVO_conn_close(c);
  return 0;
}
