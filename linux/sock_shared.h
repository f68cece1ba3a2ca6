/* SPDX-License-Identifier: MIT */
/*
 * sock_shared.h - what the socket layer's sources share among themselves
 * (the connection I/O and the listener): not installed, not exported, and
 * not for use outside linux/.
 */
#ifndef TAVO_SOCK_SHARED_H
#define TAVO_SOCK_SHARED_H

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

#include "sock_api.h"

namespace tavo::sock_shared {

// Stops watching fd (listener.cpp): a connection that is shut leaves the
// daemon side's watched set. Nothing for a descriptor the set cannot hold.
void unwatch(int fd);

// A closed socket_t holds a negative number; no function touches it.
inline bool is_closed(const socket_t *s) {
  return *s < 0;
}

inline sockaddr_in ipv4_address(in_addr_t address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));  // the low 16 bits
  sa.sin_addr.s_addr = address;
  return sa;
}

}  // namespace tavo::sock_shared

#endif /* TAVO_SOCK_SHARED_H */
