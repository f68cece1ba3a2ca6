/* SPDX-License-Identifier: MIT */
/*
 * pipelined_walk.c - a walk of the daemon's whole tree with many requests
 * in flight on one blocking connection: each request call queues its frame
 * and returns, TAVO_conn_collect hands the answers out in order (waiting
 * for the oldest when it has not come yet), and the results land in the
 * out-parameters given to each call. A walk one request at a time pays a
 * round trip per request; here the daemon always has the next ones.
 *
 * It prints every node's path, a level of the tree at a time: groups as
 * they are, properties with their values, actions with "()".
 *
 * Usage: pipelined_walk [PORT [WINDOW]]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tavo_api.h"

struct node {
  node_tag_t tag;
  size_t parent; /* index of the parent group */
  TAVO_node_info info;
  char name[TAVO_NAME_LEN];
  char value[TAVO_VALUE_LEN];
  char path[1024];
};

struct walk {
  struct node *nodes;
  size_t count, room;
  size_t *ask;                                 /* the nodes a stage asks about */
  node_tag_t (*children)[TAVO_MAX_CHILD_TAGS]; /* one row per group asked */
  unsigned *child_count;
};

/* A stage: the request about node w->ask[i]. */
typedef TAVO_status_t (*request_fn)(TAVO_conn *c, struct walk *w, size_t i);

/* Requests 0 .. n-1, with up to `window` in flight, each answer collected
 * in order. 0, or -1 when a request failed (the reason is the
 * connection's). */
static int pipeline(TAVO_conn *c, int window, size_t n, request_fn request, struct walk *w) {
  size_t sent = 0, done;
  for (done = 0; done < n; done++) {
    TAVO_status_t status;
    while (sent < n && TAVO_conn_pending(c) < window) {
      if (request(c, w, sent) != TAVO_STATUS_SUCCESS) return -1;
      sent++;
    }
    if (TAVO_conn_collect(c, &status) < 0) return -1;
  }
  return 0;
}

static TAVO_status_t children_of(TAVO_conn *c, struct walk *w, size_t i) {
  return TAVO_conn_get_child_tags(c, w->nodes[w->ask[i]].tag, w->children[i], &w->child_count[i],
                                  TAVO_NODE_ANY);
}
static TAVO_status_t name_of(TAVO_conn *c, struct walk *w, size_t i) {
  struct node *n = &w->nodes[w->ask[i]];
  return TAVO_conn_get_node_name(c, n->tag, n->name, TAVO_NODE_ANY);
}
static TAVO_status_t kind_of(TAVO_conn *c, struct walk *w, size_t i) {
  return TAVO_conn_get_node_description(c, w->nodes[w->ask[i]].tag, &w->nodes[w->ask[i]].info);
}
static TAVO_status_t value_of(TAVO_conn *c, struct walk *w, size_t i) {
  struct node *n = &w->nodes[w->ask[i]];
  return TAVO_conn_get_property_val(c, w->nodes[n->parent].tag, n->tag, n->value, sizeof n->value);
}

/* Adds the children of the groups of nodes [first, end) and learns what
 * they are; end of the new level in *next. 0, or -1. */
static int next_level(TAVO_conn *c, int window, struct walk *w, size_t first, size_t end,
                      size_t *next) {
  size_t groups = 0, i, added = 0, values = 0;
  unsigned j;
  int failed;
  w->ask = malloc((end - first) * sizeof *w->ask);
  w->children = malloc((end - first) * sizeof *w->children);
  w->child_count = calloc(end - first, sizeof *w->child_count);
  failed = w->ask == NULL || w->children == NULL || w->child_count == NULL;
  for (i = first; i < end && !failed; i++)
    if (w->nodes[i].info.node_type == TAVO_NODE_GROUP) w->ask[groups++] = i;
  if (!failed) failed = pipeline(c, window, groups, children_of, w);
  for (i = 0; i < groups && !failed; i++) {
    for (j = 0; j < w->child_count[i]; j++) {
      if (w->count == w->room) {
        struct node *more = realloc(w->nodes, 2 * w->room * sizeof *more);
        if (more == NULL) return -1;
        w->nodes = more;
        w->room *= 2;
      }
      memset(&w->nodes[w->count], 0, sizeof w->nodes[0]);
      w->nodes[w->count].tag = w->children[i][j];
      w->nodes[w->count].parent = w->ask[i];
      w->count++;
      added++;
    }
  }
  free(w->ask);
  w->ask = failed ? NULL : malloc((added + 1) * sizeof *w->ask);
  failed = failed || w->ask == NULL;
  for (i = 0; i < added && !failed; i++) w->ask[i] = end + i;
  if (!failed) failed = pipeline(c, window, added, name_of, w);
  if (!failed) failed = pipeline(c, window, added, kind_of, w);
  for (i = 0; i < added && !failed; i++) {
    struct node *n = &w->nodes[end + i];
    snprintf(n->path, sizeof n->path, "%.900s/%s", w->nodes[n->parent].path, n->name);
    if (n->info.node_type == TAVO_NODE_PROPERTY) w->ask[values++] = end + i;
  }
  if (!failed) failed = pipeline(c, window, values, value_of, w);
  free(w->ask);
  free(w->children);
  free(w->child_count);
  *next = end + added;
  return failed ? -1 : 0;
}

int main(int argc, char **argv) {
  const int port = argc > 1 ? atoi(argv[1]) : TAVO_PORT_CONFIGURED;
  const int window = argc > 2 ? atoi(argv[2]) : 64;
  struct walk w;
  size_t first = 0, end = 1, next = 1, i;
  TAVO_conn *c = NULL;
  int failed = 0;

  memset(&w, 0, sizeof w);
  w.room = 64;
  w.nodes = calloc(w.room, sizeof *w.nodes);
  if (w.nodes == NULL || TAVO_conn_open(&c, port, 5000, 0) != TAVO_STATUS_SUCCESS ||
      TAVO_conn_set_window(c, window) != TAVO_STATUS_SUCCESS) {
    fprintf(stderr, "pipelined_walk: %s\n", c != NULL ? TAVO_conn_error(c) : "out of memory");
    TAVO_conn_close(c);
    free(w.nodes);
    return 1;
  }
  w.nodes[0].tag = TAVO_ROOT_TAG; /* the root: a group with an empty path */
  w.nodes[0].info.node_type = TAVO_NODE_GROUP;
  w.count = 1;
  while (first < end && !failed) {
    failed = next_level(c, window, &w, first, end, &next) != 0;
    for (i = end; i < next && !failed; i++) {
      const struct node *n = &w.nodes[i];
      if (n->info.node_type == TAVO_NODE_PROPERTY)
        printf("%s = %s\n", n->path, n->value);
      else if (n->info.node_type == TAVO_NODE_ACTION)
        printf("%s ()\n", n->path);
      else
        printf("%s\n", n->path);
    }
    first = end;
    end = next;
  }
  if (failed) fprintf(stderr, "pipelined_walk: %s\n", TAVO_conn_error(c));
  TAVO_conn_close(c);
  free(w.nodes);
  return failed;
}
