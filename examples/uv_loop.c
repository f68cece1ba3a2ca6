/* SPDX-License-Identifier: MIT */
/*
 * uv_loop.c - a connection inside libuv's event loop: the connection's
 * descriptor is watched by a uv_poll_t for the events the connection wants,
 * and a uv_timer_t fires when the oldest request runs out of time, so that
 * the loop never blocks in the library and needs no thread per call.
 *
 * It reads every property of /Adapter, as poll_loop.c does: the group's
 * tag, its children, then each child's name and value, with up to 16
 * requests in flight, each answer handled by the callback that finds it
 * collected.
 *
 * Usage: uv_loop [PORT]
 */
#include <stdio.h>
#include <stdlib.h>
#include <uv.h>

#include "tavo_api.h"

#define WINDOW 16

struct reader {
  uv_poll_t watch;
  uv_timer_t timer;
  TAVO_conn *conn;
  int stage; /* 0: the group's tag asked, 1: its children asked, 2: each child */
  int failed;
  char adapter_name[8];
  node_tag_t adapter;
  unsigned count, sent, done;
  node_tag_t tags[TAVO_MAX_CHILD_TAGS];
  char names[TAVO_MAX_CHILD_TAGS][TAVO_NAME_LEN];
  char values[TAVO_MAX_CHILD_TAGS][TAVO_VALUE_LEN];
  TAVO_status_t got[TAVO_MAX_CHILD_TAGS];
};

static void on_io(uv_poll_t *watch, int status, int events);

static void stop(struct reader *r, const char *what) {
  if (what != NULL) {
    fprintf(stderr, "uv_loop: %s: %s\n", what, TAVO_conn_error(r->conn));
    r->failed = 1;
  }
  uv_close((uv_handle_t *)&r->watch, NULL);
  uv_close((uv_handle_t *)&r->timer, NULL);
}

/* Keeps the window full with the children's names and values. */
static void fill(struct reader *r) {
  while (r->sent < 2 * r->count && TAVO_conn_pending(r->conn) < WINDOW) {
    const unsigned k = r->sent / 2;
    if (r->sent % 2 == 0)
      TAVO_conn_get_node_name(r->conn, r->tags[k], r->names[k], TAVO_NODE_ANY);
    else
      TAVO_conn_get_property_val(r->conn, r->adapter, r->tags[k], r->values[k], TAVO_VALUE_LEN);
    r->sent++;
  }
}

/* One answer collected, in the order of the requests. 0, or -1 to stop. */
static int answer(struct reader *r, TAVO_status_t s) {
  switch (r->stage) {
    case 0:
      if (s != TAVO_STATUS_SUCCESS) return -1;
      r->stage = 1;
      TAVO_conn_get_child_tags(r->conn, r->adapter, r->tags, &r->count, TAVO_NODE_PROPERTY);
      return 0;
    case 1:
      if (s != TAVO_STATUS_SUCCESS) return -1;
      r->stage = 2;
      fill(r);
      return 0;
    default:
      if (r->done % 2 == 1) r->got[r->done / 2] = s;
      r->done++;
      fill(r);
      return 0;
  }
}

static void on_timer(uv_timer_t *timer);

/* After the connection did its I/O: hand out what is in, then watch for
 * what it wants next, for as long as its oldest request may wait. */
static void turn(struct reader *r) {
  TAVO_status_t s;
  int got, want, flags, ms;
  while (TAVO_conn_pending(r->conn) > 0 && (got = TAVO_conn_collect(r->conn, &s)) != 0) {
    if (got < 0 || answer(r, s) < 0) {
      stop(r, "a request");
      return;
    }
  }
  if (r->stage == 2 && r->done == 2 * r->count) {
    stop(r, NULL);
    return;
  }
  want = TAVO_conn_events(r->conn);
  flags =
      ((want & TAVO_WANT_READ) ? UV_READABLE : 0) | ((want & TAVO_WANT_WRITE) ? UV_WRITABLE : 0);
  uv_poll_start(&r->watch, flags, on_io);
  ms = TAVO_conn_wait_ms(r->conn);
  if (ms >= 0)
    uv_timer_start(&r->timer, on_timer, (uint64_t)ms, 0);
  else
    uv_timer_stop(&r->timer);
}

/* A request ran out of time: the connection fails it and every later one,
 * and they collect as failed. */
static void on_timer(uv_timer_t *timer) {
  struct reader *r = timer->data;
  (void)TAVO_conn_process(r->conn);
  turn(r);
}

static void on_io(uv_poll_t *watch, int status, int events) {
  struct reader *r = watch->data;
  (void)status;
  (void)events;
  (void)TAVO_conn_process(r->conn); /* a failure shows in the collects */
  turn(r);
}

int main(int argc, char **argv) {
  static struct reader r;
  const int port = argc > 1 ? atoi(argv[1]) : TAVO_PORT_CONFIGURED;
  uv_loop_t *loop = uv_default_loop();
  unsigned i;

  if (TAVO_conn_open(&r.conn, port, 2000, TAVO_CONN_NONBLOCK) != TAVO_STATUS_SUCCESS ||
      TAVO_conn_set_window(r.conn, WINDOW) != TAVO_STATUS_SUCCESS) {
    if (r.conn != NULL) fprintf(stderr, "uv_loop: open: %s\n", TAVO_conn_error(r.conn));
    TAVO_conn_close(r.conn);
    return 1;
  }
  uv_poll_init(loop, &r.watch, TAVO_conn_socket(r.conn));
  uv_timer_init(loop, &r.timer);
  r.watch.data = &r;
  r.timer.data = &r;

  /* The first request queues behind the handshake; the loop does the rest. */
  snprintf(r.adapter_name, sizeof r.adapter_name, "Adapter");
  TAVO_conn_get_node_tag(r.conn, TAVO_ROOT_TAG, r.adapter_name, &r.adapter, TAVO_NODE_GROUP);
  turn(&r);
  uv_run(loop, UV_RUN_DEFAULT);

  if (!r.failed)
    for (i = 0; i < r.count; i++)
      printf("/Adapter/%s = %s\n", r.names[i], r.got[i] == TAVO_STATUS_SUCCESS ? r.values[i] : "?");
  TAVO_conn_close(r.conn);
  uv_loop_close(loop);
  return r.failed;
}
