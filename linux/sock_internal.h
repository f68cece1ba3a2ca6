/*
 * sock_internal.h - read-only views of the socket layer's private state,
 * for the tests (which link the static library). Not installed, not
 * exported from the shared library.
 */
#ifndef TAVO_SOCK_INTERNAL_H
#define TAVO_SOCK_INTERNAL_H

namespace tavo::sock_internal {

/* The highest descriptor ever watched; 0 at load, never lowered. */
int max_fd();

/* Whether fd is in the watched set (false for any fd outside 0 .. 1023). */
bool watched(int fd);

/* Whether fd was ready in the last wait (false outside 0 .. 1023). */
bool ready(int fd);

}  // namespace tavo::sock_internal

#endif /* TAVO_SOCK_INTERNAL_H */
