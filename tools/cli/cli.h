// SPDX-License-Identifier: MIT
// cli.h - tavoctl's command line: the global options, the subcommands and
// their arguments, parsed with messages a person reads at once, and the
// dispatch of one parsed command to its function. main() parses the
// program's arguments with it, batch every line of its file.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <tavo/tavo.hpp>
#include <vector>

#include "commands.h"

namespace tavoctl {

inline constexpr int kDefaultTimeoutSeconds = 10;

// Options that apply to the whole run, accepted before or after the
// subcommand.
struct Globals {
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  bool wide = false;
  std::string port;                                 // --port as given; empty when not given
  std::string timeout;                              // --timeout as given; empty when not given
  int port_number = 0;                              // --port read and checked; 0 when not given
  double timeout_seconds = kDefaultTimeoutSeconds;  // --timeout read and checked
  int window = 64;                                  // --window: requests in flight at once in walks
};

class CommandLine {
 public:
  // in_batch: a line of a batch file (no --port, --timeout or nested batch).
  explicit CommandLine(bool in_batch = false);
  // Put before error lines ("line 3: ").
  void set_origin(std::string origin) { origin_ = std::move(origin); }

  // Parses the arguments (without the program's name). Returns -1 when a
  // command is ready to run; else the exit code, the message (or the help)
  // printed already. May be called again for another command line (batch:
  // building the parser costs more than a get).
  int parse(const std::vector<std::string> &args);

  const Globals &globals() const { return g_; }
  const std::string &command() const { return command_; }
  bool is(const char *name) const { return command_ == name; }
  // The path the command names, for error lines ("" when it names none).
  const std::string &path() const { return path_; }
  // The paths of get and watch.
  const std::vector<std::string> &paths() const { return paths_; }
  // The batch file of `batch`.
  const std::string &batch_file() const { return file_; }
  bool keep_going() const { return keep_going_; }
  // diff of two files is the one command that needs no daemon.
  bool needs_daemon() const { return !is("diff") || diff_a_ == "-" || diff_b_ == "-"; }

  // Runs the parsed command on the session. Failures are reported and
  // become the exit code; a lost connection is kExitLost.
  // s may be null only when needs_daemon() is false.
  int run(tavo::Session *s, const Options &o);

 private:
  friend struct Subcommand;  // the table of subcommands (cli.cpp)

  void reset();
  int usage(const std::string &message) const;
  void check_numbers();

  std::string origin_;
  bool in_batch_;
  std::unique_ptr<CLI::App> app_;
  Globals g_;
  std::string command_;
  std::string path_ = "/", value_, context_, out_file_, state_file_, base_file_, file_;
  std::string depth_text_, interval_text_ = "1", count_text_ = "0", window_text_;
  std::vector<std::string> paths_, args_;
  std::string diff_a_, diff_b_;
  int depth_ = -1;
  double interval_ = 1;
  long count_ = 0;
  bool keep_going_ = false;
  bool brief_ = false;
};

// Runs the commands of file ("-": standard input), one a line, on the
// session; see `tavoctl batch --help`.
int run_batch(tavo::Session &s, const Options &o, const std::string &file, bool keep_going);

// The words of one batch line: blanks separate them, '...' and "..." quote,
// a backslash escapes the next character. A line that starts with '#' is a
// comment (no command starts so; "#12" later on the line is a tag). Throws
// UsageError for an open quote.
std::vector<std::string> split_words(const std::string &line);

}  // namespace tavoctl
