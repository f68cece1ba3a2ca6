// SPDX-License-Identifier: MIT
// listener.cpp - the daemon side's select() listener: the listening
// socket, the watched set, the wait and the accept.
//
// The daemon-side state below is process-wide and unguarded; calls that
// touch it must not overlap. select() sets hold descriptors 0 .. 1023 only,
// so every set operation goes through the guarded helpers, and a connection
// the daemon could never watch is refused when it is accepted.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "listen_socket.h"
#include "sock_api.h"
#include "sock_shared.h"
#include "test_views.h"

namespace {

constexpr int kBacklog = 5;  // pending connections on the listener

fd_set active_read_fds;  // watched: the listener and every enqueued connection
fd_set read_fds;         // the last wait's result: the watched ones ready to read
int max_fd;              // highest descriptor ever watched; never lowered

// FD_SET, FD_CLR and FD_ISSET on a descriptor outside the set's range would
// write or read past it; these are the only ways the module touches a set.
bool in_set_range(int fd) {
  return fd >= 0 && fd < FD_SETSIZE;
}

bool watch(int fd) {
  if (!in_set_range(fd)) return false;
  FD_SET(fd, &active_read_fds);
  if (fd > max_fd) max_fd = fd;
  return true;
}

bool is_member(int fd, const fd_set &set) {
  return in_set_range(fd) && FD_ISSET(fd, &set);
}

// Closes the listener of a setup that failed and marks it gone, so that no
// later call uses a number that may now belong to another file.
TAVO_status_t fail_listener() {
  ::close(listener);
  listener = TAVO_SOCKET_CLOSED;
  return TAVO_STATUS_UNKNOWN_ERROR;
}
}  // namespace

namespace tavo::sock_shared {

void unwatch(int fd) {
  if (in_set_range(fd)) FD_CLR(fd, &active_read_fds);
}

}  // namespace tavo::sock_shared

namespace tavo::sock_internal {

int max_fd() {
  return ::max_fd;
}
bool watched(int fd) {
  return is_member(fd, active_read_fds);
}
bool ready(int fd) {
  return is_member(fd, read_fds);
}

}  // namespace tavo::sock_internal

extern "C" {

int listener = 0;

// ---- daemon side -------------------------------------------------------------

TAVO_status_t TAVOSetupListener(char *pcAddress, int nPort) {
  // No check of the text: one that does not convert gives 255.255.255.255,
  // which no local interface has, so the bind fails.
  tavo::net::ListenStep failed = tavo::net::ListenStep::socket;
  listener = tavo::net::listen_tcp(inet_addr(pcAddress), nPort,
                                   {.backlog = kBacklog, .reuse_address = true}, &failed);
  // The last wait's result goes once a socket is open (also when its bind
  // or listen then fails).
  if (listener >= 0 || failed != tavo::net::ListenStep::socket) FD_ZERO(&read_fds);
  if (listener < 0) {
    listener = TAVO_SOCKET_CLOSED;
    return TAVO_STATUS_UNKNOWN_ERROR;
  }
  // A listener the wait could not watch would leave the daemon deaf.
  if (!watch(listener)) return fail_listener();
  return TAVO_STATUS_SUCCESS;
}

int TAVOCheckConnectionActivity(int timeout) {
  read_fds = active_read_fds;
  timeval limit{};
  timeval *bound = nullptr;  // 0 or less: no limit
  if (timeout > 0) {
    limit.tv_sec = timeout / 1000;            // timeout is in milliseconds
    limit.tv_usec = (timeout % 1000) * 1000;  // the rest, in microseconds
    bound = &limit;
  }
  // max_fd < FD_SETSIZE always: only watch() raises it.
  return ::select(max_fd + 1, &read_fds, nullptr, nullptr, bound);
}

TAVO_status_t TAVOCheckForNewConnection(void) {
  return is_member(listener, read_fds) ? TAVO_STATUS_SUCCESS : TAVO_STATUS_UNKNOWN_ERROR;
}

TAVO_status_t TAVOAcceptConnection(socket_t *socket) {
  if (listener < 0) return TAVO_STATUS_UNKNOWN_ERROR;  // no listener: nothing to accept from
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  int fd = ::accept(listener, reinterpret_cast<sockaddr *>(&peer), &peer_len);
  if (fd < 0) {
    std::perror("accept");
    return TAVO_STATUS_UNKNOWN_ERROR;
  }
  if (!in_set_range(fd)) {
    // The wait could never watch this connection, and its client would hang
    // on an answer that never comes: close it at once (the client sees the
    // connection closed) and report it as the descriptor limit it is.
    ::close(fd);
    errno = EMFILE;
    std::perror("accept");
    return TAVO_STATUS_UNKNOWN_ERROR;
  }
  *socket = fd;
  return TAVO_STATUS_SUCCESS;
}

void TAVOEnqueueConnection(socket_t *socket) {
  watch(*socket);
}

TAVO_status_t TAVOCheckForNewPacket(socket_t *socket) {
  return is_member(*socket, read_fds) ? TAVO_STATUS_SUCCESS : TAVO_STATUS_UNKNOWN_ERROR;
}

TAVO_status_t TAVOCheckForException(socket_t * /*socket*/) {
  return TAVO_STATUS_UNKNOWN_ERROR;
}

}  // extern "C"
