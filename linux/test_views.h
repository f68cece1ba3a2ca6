/* SPDX-License-Identifier: MIT */
/*
 * test_views.h - read-only views of the select() listener's private state
 * (listener.cpp), for the tests, which link the static library.
 * Not installed, not exported from the shared library.
 */
#ifndef TAVO_TEST_VIEWS_H
#define TAVO_TEST_VIEWS_H

namespace tavo::sock_internal {

/* The highest descriptor ever watched; 0 at load, never lowered. */
int max_fd();

/* Whether fd is in the watched set (false for any fd outside 0 .. 1023). */
bool watched(int fd);

/* Whether fd was ready in the last wait (false outside 0 .. 1023). */
bool ready(int fd);

}  // namespace tavo::sock_internal

#endif /* TAVO_TEST_VIEWS_H */
