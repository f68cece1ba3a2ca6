// embedded.h - a tavosim server in a forked child, for test suites.
//
// Example (in a test):
//     tavosim::EmbeddedServer srv = tavosim::start({.tree_json = my_tree});
//     ... connect to srv.port() ...
//     srv.stop();
//
// The library's daemon-side state is process-wide and unguarded, so the
// embedded server runs in a forked child: the caller's process keeps its own
// (client) state, and nothing is shared between threads.
#pragma once

#include <sys/types.h>

#include "setup.h"

namespace tavosim {

class EmbeddedServer {
 public:
  EmbeddedServer() = default;
  EmbeddedServer(pid_t pid, int port) : pid_(pid), port_(port) {}
  EmbeddedServer(EmbeddedServer &&other) noexcept;
  EmbeddedServer &operator=(EmbeddedServer &&other) noexcept;
  EmbeddedServer(const EmbeddedServer &) = delete;
  EmbeddedServer &operator=(const EmbeddedServer &) = delete;
  ~EmbeddedServer() { stop(); }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // SIGTERM, then waits for the child. Returns its exit status (0 after a
  // clean stop), -1 when nothing runs.
  int stop();
  // SIGKILL, then waits: a crash, for tests of the state file.
  void kill();

 private:
  int wait_for_exit();
  pid_t pid_ = -1;
  int port_ = 0;
};

// Starts a server in a forked child and returns once it listens. Throws
// StartError with the child's message when it cannot start. The child ends
// (SIGTERM) when the thread that started it ends, so start it from a thread
// that outlives it, the main thread for instance.
EmbeddedServer start(const Options &options);

}  // namespace tavosim
