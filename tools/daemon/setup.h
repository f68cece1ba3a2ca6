// setup.h - tavosim's options, and the handler they build: the tree (or
// the built-in one), the state file and the fault rules.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "handler.h"
#include "input_error.h"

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
  std::string control_path;  // a Unix socket for steering commands (control.h); empty: none
  int control_fd = -1;  // a connected stream that takes the same commands (the embedded server's)
  std::string port_source;  // where port came from, for -v: "--port", "TAVO_TCP_PORT", ...
};

// Every failure to start, bad input (InputError) among them: one line,
// without the "tavosim: " prefix.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks the address and port to listen on. Throws InputError.
void check_listen_options(const Options &options);

// Loads the tree (and state file) and the fault rules the options name.
// Throws StartError.
std::unique_ptr<Handler> make_handler(const Options &options);

// The tree the options would serve (the state file applied), with their
// fault rules, as a tree file. Writes nothing. Throws StartError.
std::string tree_file_text(const Options &options);

}  // namespace tavosim
