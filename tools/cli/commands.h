// commands.h - the subcommands of tavoctl, each run on one session, with
// their output in plain text or JSON.
#pragma once

#include <iosfwd>
#include <string>
#include <tavo/tavo.hpp>
#include <vector>

namespace tavoctl {

// Exit codes, also listed by `tavoctl --help`.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitUsage = 1;         // a command line that cannot be used
inline constexpr int kExitNoDaemon = 2;      // no daemon answers on 127.0.0.1
inline constexpr int kExitLost = 3;          // the connection failed during a call
inline constexpr int kExitFile = 4;          // an output file cannot be written
inline constexpr int kExitStatusBase = 10;   // 10 + status 1..14 the daemon answered
inline constexpr int kExitOtherStatus = 25;  // a status outside 0..14

// A failed command: the path it failed at and why. main() prints it as
// "tavoctl: <command> <path>: <status text>".
struct Failure {
  std::string path;
  tavo::Error error;
};

struct Options {
  std::string command;  // the subcommand's name, for error lines
  bool json = false;    // one JSON document on standard output
  std::ostream *out = nullptr;
  std::size_t width = 80;  // columns of plain output
};

// Each returns the exit code; a failure that ends the command is thrown as
// Failure (or tavoctl::UsageError). Commands that go on after a failure
// (get with several paths) report it through report_failure and return its
// code.
int cmd_tree(tavo::Session &s, const Options &o, const std::string &path, int depth);
int cmd_get(tavo::Session &s, const Options &o, const std::vector<std::string> &paths);
int cmd_set(tavo::Session &s, const Options &o, const std::string &path, const std::string &value);
// context: the group the action runs in; empty for the action's parent.
int cmd_run(tavo::Session &s, const Options &o, const std::string &path, const std::string &context,
            const std::vector<std::string> &args);
int cmd_params(tavo::Session &s, const Options &o, const std::string &path);
int cmd_describe(tavo::Session &s, const Options &o, const std::string &path);
int cmd_instances(tavo::Session &s, const Options &o, const std::string &path);
int cmd_persistent(tavo::Session &s, const Options &o);
int cmd_refresh(tavo::Session &s, const Options &o, const std::string &path);
int cmd_status(tavo::Session &s, const Options &o);
// The paths that continue `word` (children of its directory part whose names
// start with its last part; groups end with "/"), one a line.
int cmd_complete_path(tavo::Session &s, const Options &o, const std::string &word);
// Writes the tree in tavosim's tree format to out_path (o.out when empty)
// and, when state_path is not empty, the persistent calls as a tavosim
// state file there. Files are replaced only once the snapshot is whole.
// base_path, when not empty, is the tree file whose read-only marks, enum
// words, messages, parameter defaults and action runs the snapshot keeps.
int cmd_snapshot(tavo::Session &s, const Options &o, const std::string &out_path,
                 const std::string &state_path, const std::string &base_path);

// The exit code that tells an error's status.
int exit_code(const tavo::Error &e);
// Prints "tavoctl: <command> <path>: <text>" to standard error and returns
// exit_code().
int report_failure(const Options &o, const Failure &f);

}  // namespace tavoctl
