/* SPDX-License-Identifier: MIT */
/*
 * listen_socket.h - the one way the project opens a listening TCP socket:
 * socket, SO_REUSEADDR, bind and listen, with the descriptor flags the
 * caller asks for. The daemon side's TAVOSetupListener, tavosim and the
 * test and benchmark peers all listen through it.
 * Not installed, not exported from the shared library.
 */
#ifndef TAVO_LISTEN_SOCKET_H
#define TAVO_LISTEN_SOCKET_H

#include <netinet/in.h>

namespace tavo::net {

struct ListenOptions {
  int backlog = 5;            /* the listen queue */
  bool nonblocking = false;   /* accept() answers EAGAIN instead of waiting */
  bool close_on_exec = false; /* a program started from this one does not inherit it */
  bool reuse_address = false; /* SO_REUSEADDR: a port left in TIME_WAIT is taken again at
                                 once; a refusal is not reported (it only costs a quick
                                 restart) */
};

/* The call that failed, for callers that tell their failures apart. */
enum class ListenStep { socket, bind, listen };

/* A TCP socket listening on address (network byte order) at port (its low
 * 16 bits; 0: any free one). The descriptor, or -1 with errno the failed
 * call's, *failed (when not null) naming that call and nothing left open. */
int listen_tcp(in_addr_t address, int port, const ListenOptions &options,
               ListenStep *failed = nullptr);

/* The port a socket is bound to, 0 when it has none. */
int bound_port(int fd);

}  // namespace tavo::net

#endif /* TAVO_LISTEN_SOCKET_H */
