// SPDX-License-Identifier: MIT
// listeners.h - tavosim's two listening sockets: the TCP port its clients
// connect to and the Unix socket of --control (a stale one replaced, and
// removed at the end only while it is still this one).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace tavosim {

// Listens on address:port (both checked by the options), non-blocking and
// close-on-exec, with as long a queue as the system allows. The
// descriptor; throws StartError.
int listen_for_clients(const std::string &address, int port);

// The control socket, listening.
struct ControlListener {
  int fd = -1;
  // The socket file bound: what is ours to remove at the end, not whatever
  // is put at the path later. None when it could not be read back.
  std::optional<std::pair<dev_t, ino_t>> file;
};

// Listens on the Unix socket at path, non-blocking and close-on-exec, made
// 0600 from the start. A socket that a killed tavosim left (nobody listens
// on it) is replaced; anything else at the path is left alone. Throws
// StartError.
ControlListener listen_for_control(const std::string &path);

// Removes the control socket's file, if the one at path is still the one
// listen_for_control bound.
void remove_control_socket(const std::string &path, const ControlListener &control);

}  // namespace tavosim
