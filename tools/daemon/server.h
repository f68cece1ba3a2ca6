// server.h - tavosim's server: the options, the serving loop on the
// library's daemon side, and an embedded server for test suites.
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

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "handler.h"

namespace tavosim {

struct Options {
  std::string tree_json;  // the tree as text; empty: tree_file, or the built-in tree
  std::string tree_file;
  std::string address = "127.0.0.1";
  int port = 0;  // 0: a free port, chosen by the system
  std::string state_file;
  std::string accept_version = TAVO_LIBRARY_VERSION;
  std::vector<std::string> faults;
  bool verbose = false;           // one line per request on standard error
  int receive_timeout_ms = 2000;  // a client silent this long inside a frame is dropped
};

// Every failure to start: one line, without the "tavosim: " prefix.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Loads the tree (and state file) and the fault rules the options name.
// Throws StartError.
std::unique_ptr<Handler> make_handler(const Options &options);

// Listens and serves until SIGINT or SIGTERM, then closes every connection
// and returns. ready(port, nodes) is called once the listener is up.
// Throws StartError when it cannot start.
void serve(const Options &options, const std::function<void(int port, std::size_t nodes)> &ready);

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
