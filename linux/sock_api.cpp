// sock_api.cpp - the socket layer: the port file, the loopback connection,
// whole-buffer send and receive, and the daemon side's select() listener.
//
// Every connection function takes the caller's socket_t. A connection that
// is shut is marked TAVO_SOCKET_CLOSED there, and no function touches a
// descriptor through a closed (negative) socket_t: the number may by then
// belong to another file of the process.
//
// The daemon-side state below is process-wide and unguarded; calls that
// touch it must not overlap. select() sets hold descriptors 0 .. 1023 only,
// so every set operation goes through the guarded helpers, and a connection
// the daemon could never watch is refused when it is accepted.

#include "sock_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sock_internal.h"

namespace {

constexpr const char *kConfigPath = "/etc/tavo.conf";
constexpr const char *kPortKey = "TAVO_TCP_PORT";
constexpr int kLineBuffer = 256;  // one read: at most 255 characters and the NUL
constexpr int kBacklog = 5;       // pending connections on the listener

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

void unwatch(int fd) {
  if (in_set_range(fd)) FD_CLR(fd, &active_read_fds);
}

bool is_member(int fd, const fd_set &set) {
  return in_set_range(fd) && FD_ISSET(fd, &set);
}

bool is_closed(const socket_t *s) {
  return *s < 0;
}

// ---- port file -------------------------------------------------------------

// The value of a line that holds the key, copied into value (kLineBuffer
// bytes); false when the line has no "=" after the key or nothing but spaces
// after that "=".
bool port_value(const char *line, char *value) {
  const char *key = std::strstr(line, kPortKey);
  if (key == nullptr) return false;
  const char *eq = std::strchr(key, '=');
  if (eq == nullptr) return false;
  const char *start = eq + 1;
  while (*start == ' ') ++start;  // only blanks: a tab is left to strtol
  if (*start == '\0') return false;
  std::size_t n = std::strcspn(start, " ");
  std::memcpy(value, start, n);  // n < kLineBuffer: start lies inside the line
  value[n] = '\0';
  return true;
}

// The port a line sets, or 0 when the line does not count.
int port_of_line(char *str) {
  std::size_t n = std::strlen(str);
  if (n > 0 && str[n - 1] == '\n') str[n - 1] = '\0';
  char valid_string[kLineBuffer];
  if (!port_value(str, valid_string)) return 0;
  char *end = nullptr;
  int num = static_cast<int>(std::strtol(valid_string, &end, 0));
  if (*end != '\0' || num < 1) return 0;  // trailing characters, or not a port
  return num;
}

// ---- descriptors -------------------------------------------------------------

// Shuts and closes *s, stops watching it and marks it closed. close() is not
// retried on EINTR: Linux has released the descriptor by then, and a retry
// could close a number another thread has just been given.
void close_connection(socket_t *s) {
  if (is_closed(s)) return;
  int fd = *s;
  *s = TAVO_SOCKET_CLOSED;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  unwatch(fd);
}

// Closes the listener of a setup that failed and marks it gone, so that no
// later call uses a number that may now belong to another file.
TAVO_status_t fail_listener() {
  ::close(listener);
  listener = TAVO_SOCKET_CLOSED;
  return TAVO_STATUS_UNKNOWN_ERROR;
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

sockaddr_in ipv4_address(in_addr_t address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));  // the low 16 bits
  sa.sin_addr.s_addr = address;
  return sa;
}

}  // namespace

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
TAVO_status_t setup_listener(const char *address, int port, int backlog) {
  listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) {
    listener = TAVO_SOCKET_CLOSED;
    return TAVO_STATUS_UNKNOWN_ERROR;
  }
  int optval = 1;  // a refusal only costs a quick restart; not reported
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &optval, sizeof optval);
  FD_ZERO(&read_fds);
  // No check of the text: one that does not convert gives 255.255.255.255,
  // which no local interface has, so the bind fails.
  sockaddr_in sa = ipv4_address(inet_addr(address), port);
  if (::bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return fail_listener();
  if (::listen(listener, backlog) != 0) return fail_listener();
  // A listener the wait could not watch would leave the daemon deaf.
  if (!watch(listener)) return fail_listener();
  return TAVO_STATUS_SUCCESS;
}

}  // namespace tavo::sock_internal

extern "C" {

int listener = 0;

TAVO_status_t TAVO_get_tcp_port(int *tavo_port) {
  std::FILE *f = std::fopen(kConfigPath, "r");
  if (f == nullptr) return TAVO_STATUS_FAILURE;
  char str[kLineBuffer];
  while (std::fgets(str, sizeof str, f) != nullptr) {
    int num = port_of_line(str);
    if (num >= 1) {
      *tavo_port = num;  // the first line that counts wins
      break;
    }
  }
  std::fclose(f);
  return TAVO_STATUS_SUCCESS;
}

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

// ---- daemon side -------------------------------------------------------------

TAVO_status_t TAVOSetupListener(char *pcAddress, int nPort) {
  return tavo::sock_internal::setup_listener(pcAddress, nPort, kBacklog);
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
