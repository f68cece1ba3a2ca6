// SPDX-License-Identifier: MIT
// fds.h - descriptor counting from /proc/self/fd, to show that a call left
// no descriptor behind.
#pragma once

namespace tavo_test {

// Descriptors open in this process (the directory's own not counted); when
// no descriptor is left to read /proc/self/fd with, found by probing.
int open_descriptors();
// Sockets of this process whose peer is 127.0.0.1:port: the client's
// connections to a daemon on that port; -1 as above.
int client_sockets_to(int port);

}  // namespace tavo_test
