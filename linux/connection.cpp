// SPDX-License-Identifier: MIT
// connection.cpp - the loopback connection and whole-buffer send and
// receive, for the client and for the daemon side's accepted connections.
//
// Every connection function takes the caller's socket_t. A connection that
// is shut is marked TAVO_SOCKET_CLOSED there, and no function touches a
// descriptor through a closed (negative) socket_t: the number may by then
// belong to another file of the process.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "deadline_io.h"
#include "quiet_io.h"
#include "sock_api.h"
#include "sock_shared.h"

using tavo::sock_shared::ipv4_address;
using tavo::sock_shared::is_closed;

namespace {

// Shuts and closes *s, stops watching it and marks it closed. close() is not
// retried on EINTR: Linux has released the descriptor by then, and a retry
// could close a number another thread has just been given.
void close_connection(socket_t *s) {
  if (is_closed(s)) return;
  int fd = *s;
  *s = TAVO_SOCKET_CLOSED;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  tavo::sock_shared::unwatch(fd);
}

// Waits until fd is ready for events or the deadline passes; a signal does
// not end the wait early. False on time-out or failure.
bool wait_ready(int fd, short events, tavo::sock_internal::Deadline deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, deadline.poll_timeout());
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Connects fd. Without a limit connect() blocks; a signal that interrupts
// it does not abort the connection, which goes on without the caller, so
// the wait goes on in poll(). With a limit the socket is non-blocking for
// the connect only (a full listen queue would otherwise hold it for the
// kernel's SYN retries, about two minutes) and blocking again afterwards.
// *error: why it failed (the connect's errno, ETIMEDOUT out of time).
bool connect_fd(int fd, const sockaddr_in &sa, tavo::sock_internal::Deadline deadline, int *error) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (deadline.limited() && (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) {
    *error = errno;
    return false;
  }
  bool made = ::connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0;
  *error = made ? 0 : errno;
  if (!made && (errno == EINTR || errno == EINPROGRESS)) {
    if (!wait_ready(fd, POLLOUT, deadline)) {
      *error = ETIMEDOUT;
      return false;
    }
    *error = tavo::sock_internal::connect_outcome(fd);
    made = *error == 0;
  }
  if (made && deadline.limited() && ::fcntl(fd, F_SETFL, flags) != 0) {
    *error = errno;
    return false;
  }
  return made;
}

}  // namespace

namespace tavo::sock_internal {

TAVO_status_t connect_until(socket_t *connection, int port, Deadline deadline, int *error) {
  int why = 0;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return TAVO_STATUS_UNKNOWN_ERROR;
  }
  // The daemon is always on the loopback address.
  const sockaddr_in sa = ipv4_address(htonl(INADDR_LOOPBACK), port);
  if (!connect_fd(fd, sa, deadline, &why)) {
    ::close(fd);
    if (error != nullptr) *error = why;
    return TAVO_STATUS_UNKNOWN_ERROR;
  }
  *connection = fd;
  return TAVO_STATUS_SUCCESS;
}

int start_connect(socket_t *connection, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const sockaddr_in sa = ipv4_address(htonl(INADDR_LOOPBACK), port);
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) error = errno;
  // An interrupted connect goes on by itself, as one under way.
  if (error == EINTR) error = EINPROGRESS;
  if (error != 0 && error != EINPROGRESS) {
    ::close(fd);
    return error;
  }
  *connection = fd;
  return error;
}

int connect_outcome(socket_t connection) {
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(connection, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  return error;
}

long send_some(socket_t connection, const char *buf, unsigned int len, bool wait) {
  const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
  for (;;) {
    const ssize_t n = ::send(connection, buf, len, flags);
    if (n >= 0) return n;
    if (errno != EINTR) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
}

long receive_some(socket_t connection, char *buf, unsigned int len, bool wait) {
  const int flags = wait ? 0 : MSG_DONTWAIT;
  for (;;) {
    const ssize_t n = ::recv(connection, buf, len, flags);
    if (n >= 0) return n;
    if (errno != EINTR) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
}

int wait_socket(socket_t connection, int want, Deadline deadline) {
  pollfd p{connection,
           static_cast<short>(((want & 1) != 0 ? POLLIN : 0) | ((want & 2) != 0 ? POLLOUT : 0)), 0};
  for (;;) {
    const int n = ::poll(&p, 1, deadline.poll_timeout());
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -errno;
  }
}

bool make_nonblocking(socket_t connection) {
  const int flags = ::fcntl(connection, F_GETFL);
  return flags >= 0 && ::fcntl(connection, F_SETFL, flags | O_NONBLOCK) == 0;
}

void send_at_once(socket_t connection) {
  const int one = 1;
  (void)::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void close_socket(socket_t *connection, bool shut) {
  if (is_closed(connection)) return;
  const int fd = *connection;
  *connection = TAVO_SOCKET_CLOSED;
  if (shut) ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// With a limit, every send and receive moves what it can without blocking
// (MSG_DONTWAIT) and waits in poll() for the time left when it cannot: a
// blocking send of a whole frame would wait for the peer to read it all,
// however long that takes. A send is tried first, since a frame nearly
// always fits the socket's buffer at once (one poll() less per exchange); a
// receive waits first, since the answer has rarely arrived the moment the
// request has gone.
TAVO_status_t send_until(socket_t *socket, const char *buf, unsigned int len, Deadline deadline) {
  if (is_closed(socket)) return TAVO_STATUS_UNKNOWN_ERROR;
  // The peer reads whole frames only, so a short send (a signal arrived
  // while waiting for buffer space) goes on with the rest. MSG_NOSIGNAL: a
  // peer that went away is an error result, not a SIGPIPE for the caller.
  const int flags = MSG_NOSIGNAL | (deadline.limited() ? MSG_DONTWAIT : 0);
  unsigned int offset = 0;
  while (offset < len) {
    ssize_t sent = ::send(*socket, buf + offset, len - offset, flags);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && deadline.limited() && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // No room: wait for it, for the time left (none left: a failure).
      if (!wait_ready(*socket, POLLOUT, deadline)) return TAVO_STATUS_UNKNOWN_ERROR;
      continue;
    }
    if (sent <= 0) return TAVO_STATUS_UNKNOWN_ERROR;
    offset += static_cast<unsigned int>(sent);
  }
  return TAVO_STATUS_SUCCESS;
}

TAVO_status_t receive_counted(socket_t *socket, char *buf, unsigned int len, unsigned int *got,
                              Deadline deadline) {
  *got = 0;
  if (is_closed(socket)) return TAVO_STATUS_UNKNOWN_ERROR;
  const int flags = deadline.limited() ? MSG_DONTWAIT : 0;
  while (*got < len) {
    if (deadline.limited() && !wait_ready(*socket, POLLIN, deadline))
      return TAVO_STATUS_UNKNOWN_ERROR;  // out of time: not a system error, no line
    ssize_t n = ::recv(*socket, buf + *got, len - *got, flags);
    if (n < 0) {
      if (errno == EINTR) continue;  // a signal is not a failure
      if (deadline.limited() && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      std::perror("error");
      return TAVO_STATUS_UNKNOWN_ERROR;  // the connection stays open
    }
    if (n == 0) {  // the peer has closed its end
      close_connection(socket);
      return TAVO_STATUS_UNKNOWN_ERROR;
    }
    *got += static_cast<unsigned int>(n);
  }
  return TAVO_STATUS_SUCCESS;
}

}  // namespace tavo::sock_internal

extern "C" {

TAVO_status_t TAVOEstablishConnection(socket_t *ConnectionSocket, char * /*pcHost*/, short nPort) {
  // pcHost is not read; the port is nPort's 16 bits read unsigned.
  return tavo::sock_internal::connect_until(ConnectionSocket, static_cast<std::uint16_t>(nPort),
                                            tavo::sock_internal::Deadline::none());
}

TAVO_status_t TAVOShutdownConnection(socket_t *ConnectionSocket) {
  close_connection(ConnectionSocket);
  return TAVO_STATUS_SUCCESS;
}

TAVO_status_t GetLastErrorMessage(const char * /*pcMessagePrefix*/) {
  return TAVO_STATUS_SUCCESS;
}

TAVO_status_t TAVOReceiveData(socket_t *socket, char *buf, unsigned int len) {
  unsigned int got = 0;
  return tavo::sock_internal::receive_counted(socket, buf, len, &got);
}

TAVO_status_t TAVOSendData(socket_t *ConnectionSocket, char *sendbuf, unsigned int len) {
  return tavo::sock_internal::send_until(ConnectionSocket, sendbuf, len,
                                         tavo::sock_internal::Deadline::none());
}

}  // extern "C"
