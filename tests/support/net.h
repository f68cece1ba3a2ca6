// SPDX-License-Identifier: MIT
// net.h - raw loopback sockets for tests, benchmarks and fuzzers: plain
// system calls, so that the peer is independent of the code under test.
// The listening socket comes from the project's one listening helper
// (linux/listen_socket.h), which is those calls and nothing more.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace tavo_test {

// 127.0.0.1:port.
sockaddr_in loopback(std::uint16_t port);

// A listening socket on 127.0.0.1 (port 0: any free one), close-on-exec and
// with SO_REUSEADDR so that a test may listen again on a port a previous one
// left in TIME_WAIT; -1 on failure.
int listen_loopback(std::uint16_t port, int backlog = 64);
// A blocking socket connected to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port);
// Both ends of one loopback TCP connection, close-on-exec: ends[0] the
// connecting one, ends[1] the accepted one. False (nothing left open) on
// failure.
bool loopback_connection(int (&ends)[2]);
// The local or the remote port of a socket, 0 when it has none.
std::uint16_t local_port(int fd);
std::uint16_t peer_port(int fd);

// Whole-buffer transfers with plain send() and recv(), resumed after a
// signal (EINTR) and sent with MSG_NOSIGNAL; false when the peer closed or
// an error came. recv_all asks for at most `piece` bytes per call.
bool send_all(int fd, const void *data, std::size_t n);
bool recv_all(int fd, void *data, std::size_t n,
              std::size_t piece = std::numeric_limits<std::size_t>::max());

// True when the peer has closed (EOF or reset) within timeout_ms, reading
// and dropping whatever it sent before.
bool closed_by_peer(int fd, int timeout_ms);

}  // namespace tavo_test
