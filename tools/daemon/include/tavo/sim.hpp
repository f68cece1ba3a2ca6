// SPDX-License-Identifier: MIT
// sim.hpp - tavosim, the stand-in daemon, started from a test suite
// (C++17; CMake target tavo::sim of the tavo package).
//
// Example:
//     tavosim::Options o;
//     o.port = 0;                               // a free port
//     tavosim::EmbeddedServer srv = tavosim::start(o);
//     srv.set("/Adapter/Temperature", "71");    // read-only values too
//     int rule = srv.add_fault("api=get_property_val,delay=200");
//     ... connect to 127.0.0.1:srv.port() (TAVO_TCP_PORT) ...
//     srv.remove_fault(rule);
//     srv.stop();                               // also done by the destructor
//
// The server runs in a forked child, so that nothing of its state is shared
// with the test's threads; the steering calls reach it over a socket pair
// and take the commands of tavosim --control (docs/tavosim.md).
#ifndef TAVO_SIM_HPP
#define TAVO_SIM_HPP

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tavo_version.h"

namespace tavosim {

struct Options {
  std::string tree_json;  // the tree as text; empty: tree_file, or the built-in tree
  std::string tree_file;
  std::string address = "127.0.0.1";
  int port = 0;  // 0: a free port, chosen by the system
  std::string state_file;
  std::string accept_version = TAVO_LIBRARY_VERSION;
  std::vector<std::string> faults;
  bool verbose = false;  // one line per request on standard error
  // A connection that holds a request frame open, or leaves an answer
  // unread, this long is closed.
  int frame_timeout_ms = 10000;
  // A connection that sends no request this long is closed; 0: never (the
  // library keeps its connection between calls).
  int idle_timeout_ms = 0;
  std::string control_path;  // a Unix socket for steering commands; empty: none
  int control_fd = -1;       // a connected stream for the same commands (start() sets it)
  std::string port_source;   // where port came from, for messages: "--port", "TAVO_TCP_PORT"...
};

// Every failure to start, bad input among them: one line, without the
// "tavosim: " prefix.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A steering command the server refused: what() is its "error" text.
class ControlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EmbeddedServer {
 public:
  EmbeddedServer() = default;
  EmbeddedServer(pid_t pid, int port, int control = -1)
      : pid_(pid), port_(port), control_(control) {}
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

  // One steering command, a JSON object on one line; returns the answer
  // line ({"ok":true,...} or {"ok":false,"error":"..."}). Throws
  // ControlError when the server cannot be reached.
  std::string command(const std::string &json_line);
  // The commands one by one; each throws ControlError when refused.
  void set(const std::string &path, const std::string &value);
  std::string get(const std::string &path);
  int add_fault(const std::string &rule);  // returns the rule's id
  void remove_fault(int id);
  std::string log();  // the "log" answer: {"ok":true,"log":[...],"dropped":N}
  void clear_log();
  void reset();  // back to the tree as loaded

 private:
  int wait_for_exit();
  // Runs a command and returns its answer, throwing ControlError unless ok.
  std::string checked(const std::string &json_line);
  pid_t pid_ = -1;
  int port_ = 0;
  int control_ = -1;  // the test's end of the socket pair
};

// Starts a server in a forked child and returns once it listens. Throws
// StartError with the child's message when it cannot start. The child ends
// (SIGTERM) when the thread that started it ends, so start it from a thread
// that outlives it, the main thread for instance.
EmbeddedServer start(const Options &options);

}  // namespace tavosim

#endif  // TAVO_SIM_HPP
