// connection.cpp - the loopback connection and whole-buffer send and
// receive, for the client and for the daemon side's accepted connections.
//
// Every connection function takes the caller's socket_t. A connection that
// is shut is marked TAVO_SOCKET_CLOSED there, and no function touches a
// descriptor through a closed (negative) socket_t: the number may by then
// belong to another file of the process.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "sock_api.h"
#include "sock_internal.h"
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

// A signal that interrupts connect() does not abort the connection: it goes
// on without the caller. Waits for it to finish and tells whether it was
// made.
bool connected_after_interrupt(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0)
    if (errno != EINTR) return false;
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

}  // namespace

namespace tavo::sock_internal {

TAVO_status_t receive_counted(socket_t *socket, char *buf, unsigned int len, unsigned int *got) {
  *got = 0;
  if (is_closed(socket)) return TAVO_STATUS_UNKNOWN_ERROR;
  while (*got < len) {
    ssize_t n = ::recv(*socket, buf + *got, len - *got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;  // a signal is not a failure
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
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return TAVO_STATUS_UNKNOWN_ERROR;
  // The daemon is always on the loopback address; pcHost is not read.
  sockaddr_in sa = ipv4_address(htonl(INADDR_LOOPBACK), static_cast<std::uint16_t>(nPort));
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 &&
      (errno != EINTR || !connected_after_interrupt(fd))) {
    ::close(fd);
    return TAVO_STATUS_UNKNOWN_ERROR;
  }
  *ConnectionSocket = fd;
  return TAVO_STATUS_SUCCESS;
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
  if (is_closed(ConnectionSocket)) return TAVO_STATUS_UNKNOWN_ERROR;
  // The peer reads whole frames only, so a short send (a signal arrived
  // while waiting for buffer space) goes on with the rest. MSG_NOSIGNAL: a
  // peer that went away is an error result, not a SIGPIPE for the caller.
  unsigned int offset = 0;
  while (offset < len) {
    ssize_t sent = ::send(*ConnectionSocket, sendbuf + offset, len - offset, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return TAVO_STATUS_UNKNOWN_ERROR;
    offset += static_cast<unsigned int>(sent);
  }
  return TAVO_STATUS_SUCCESS;
}

}  // extern "C"
