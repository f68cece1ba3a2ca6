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
  bool verbose = false;           // one line per request on standard error
  int receive_timeout_ms = 2000;  // a client silent this long inside a frame is dropped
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

}  // namespace tavosim
