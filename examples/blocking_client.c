/* SPDX-License-Identifier: MIT */
/*
 * blocking_client.c - the simplest client: open a connection, read one
 * property by its path, close. Every call waits for its answer; a failure
 * says why in words.
 *
 * Usage: blocking_client [PORT]     (no port: as configured - TAVO_TCP_PORT,
 *                                    "/etc/tavo.conf", 4001)
 */
#include <stdio.h>
#include <stdlib.h>

#include "tavo_api.h"

/* The tag of the child called name under parent, or -1. */
static node_tag_t child(TAVO_conn *c, node_tag_t parent, const char *name) {
  char text[TAVO_NAME_LEN];
  node_tag_t tag = -1;
  snprintf(text, sizeof text, "%s", name);
  if (TAVO_conn_get_node_tag(c, parent, text, &tag, TAVO_NODE_ANY) != TAVO_STATUS_SUCCESS)
    return -1;
  return tag;
}

int main(int argc, char **argv) {
  const int port = argc > 1 ? atoi(argv[1]) : TAVO_PORT_CONFIGURED;
  TAVO_conn *c = NULL;
  node_tag_t adapter, serial;
  char value[TAVO_VALUE_LEN];
  TAVO_status_t s;

  printf("libtavo %s\n", TAVO_library_version());
  /* A bound of 2 s for every call. */
  s = TAVO_conn_open(&c, port, 2000, 0);
  if (s != TAVO_STATUS_SUCCESS) {
    fprintf(stderr, "blocking_client: %s\n", c != NULL ? TAVO_conn_error(c) : "out of memory");
    TAVO_conn_close(c);
    return 1;
  }
  adapter = child(c, TAVO_ROOT_TAG, "Adapter");
  serial = adapter < 0 ? -1 : child(c, adapter, "Serial");
  if (serial < 0) {
    fprintf(stderr, "blocking_client: no /Adapter/Serial (%s)\n", TAVO_conn_error(c));
    TAVO_conn_close(c);
    return 1;
  }
  s = TAVO_conn_get_property_val(c, adapter, serial, value, sizeof value);
  if (s != TAVO_STATUS_SUCCESS) {
    /* A failed exchange has a reason; a daemon's refusal is its status. */
    fprintf(stderr, "blocking_client: %s\n",
            TAVO_conn_reason(c) != TAVO_REASON_NONE ? TAVO_conn_error(c) : tavo_error_strings[s]);
    TAVO_conn_close(c);
    return 1;
  }
  printf("/Adapter/Serial = %s\n", value);
  TAVO_conn_close(c);
  return 0;
}
