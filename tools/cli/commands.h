// SPDX-License-Identifier: MIT
// commands.h - the subcommands of tavoctl, each run on one session, with
// their output in plain text or JSON.
#pragma once

#include <functional>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <tavo/tavo.hpp>
#include <unordered_map>
#include <vector>

namespace tavoctl {

// Exit codes, also listed by `tavoctl --help`.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitUsage = 1;         // a command line that cannot be used
inline constexpr int kExitNoDaemon = 2;      // no daemon answers on 127.0.0.1
inline constexpr int kExitLost = 3;          // the connection failed during a call
inline constexpr int kExitFile = 4;          // an output file cannot be written
inline constexpr int kExitNoNode = 5;        // a path names no node
inline constexpr int kExitInput = 6;         // an input file cannot be read or used
inline constexpr int kExitDiffer = 1;        // diff: the trees differ
inline constexpr int kExitStatusBase = 10;   // 10 + status 1..14 the daemon answered
inline constexpr int kExitOtherStatus = 25;  // a status outside 0..14

// A failed command: the path it failed at and why. main() prints it as
// "tavoctl: <command> <path>: <status text>".
struct Failure {
  std::string path;
  tavo::Error error;
  bool unresolved = false;  // the path itself names no node
  std::string suggestion;   // unresolved: the path of a node whose names differ only in case
};

// The port tavoctl connects to and where it comes from.
struct PortInfo {
  int number = 0;
  std::string source;  // "--port", "TAVO_TCP_PORT", "/etc/tavo.conf", "the default"
  std::string note;    // a setting passed over, and why; may be empty
  // "4001 (the default; ...)"
  std::string where() const;
  std::string describe() const { return "port " + where(); }
};
// given: --port (checked already), or 0 for the configured port.
PortInfo daemon_port(int given);

struct Options {
  std::string command;      // the subcommand's name, for error lines
  bool json = false;        // one JSON document on standard output
  bool json_lines = false;  // batch --json: each document on one line (JSON Lines)
  std::ostream *out = nullptr;
  std::size_t width = 0;  // columns of plain output; 0: no limit (not a terminal, --wide)
  bool quiet = false;     // values and errors only: no headings, no progress
  PortInfo port;
  std::string origin;  // put before error lines ("line 3: " in a batch)
  int window = 1;      // requests in flight at once (--window)
  // batch: values read ahead for get lines, by path, and the failed
  // exchange that ended the reading (the next get that finds no value
  // meets it).
  struct ReadAhead {
    std::unordered_map<std::string, std::string> values;
    std::optional<tavo::Error> lost;
  };
  const ReadAhead *read_ahead = nullptr;
  // Sends what *out holds so far to standard output (watch, batch); false
  // when it cannot be written.
  std::function<bool()> flush = [] { return true; };
};

// Each returns the exit code; a failure that ends the command is thrown as
// Failure (or tavoctl::UsageError). Commands that go on after a failure
// (get with several paths) report it through report_failure and return its
// code.
int cmd_tree(tavo::Session &s, const Options &o, const std::string &path, int depth, bool brief);
// "PATH = VALUE", one line a property under path, in tree order.
int cmd_walk(tavo::Session &s, const Options &o, const std::string &path);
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
// Values of the properties and parameter names and words for the bash
// completion: for an action, "NAME=" of each parameter, and for a word
// "NAME=PART" the words of that parameter; for a property, the words of
// its type (true and false). One a line.
int cmd_complete_arg(tavo::Session &s, const Options &o, const std::string &path,
                     const std::string &word);
// Polls the properties every interval seconds, count times (0: until
// SIGINT or SIGTERM), and prints a time-stamped line for the first values
// and for every change.
int cmd_watch(tavo::Session &s, const Options &o, const std::vector<std::string> &paths,
              double interval, long count);
// Compares two snapshots (a file name, or "-" for the live tree) by path.
int cmd_diff(tavo::Session *s, const Options &o, const std::string &a, const std::string &b);
// Writes the tree in tavosim's tree format to out_path (o.out when empty)
// and, when state_path is not empty, the persistent calls as a tavosim
// state file there. Files are replaced only once the snapshot is whole.
// base_path, when not empty, is the tree file whose read-only marks, enum
// words, messages, parameter defaults and action runs the snapshot keeps.
int cmd_snapshot(tavo::Session &s, const Options &o, const std::string &out_path,
                 const std::string &state_path, const std::string &base_path);

// A JSON document as tavoctl writes it: indented (or on one line), with a
// final newline. The daemon's texts need not be valid UTF-8: what is not
// is replaced rather than failing half-way.
std::string json_text(const nlohmann::ordered_json &doc, bool one_line = false);
// A JSON document on *o.out: indented, or on one line under batch --json.
void print_json(const Options &o, const nlohmann::ordered_json &doc);

// Looks a path up; a failure is a Failure with unresolved set (a lost
// connection stays a lost connection).
tavo::NodeRef locate(tavo::Session &s, const std::string &path);

// Whether SIGINT or SIGTERM asked the run to end (watch, batch).
bool stop_requested();

// The exit code that tells an error's status.
int exit_code(const tavo::Error &e);
// Prints "tavoctl: <command> <path>: <text>" to standard error and returns
// exit_code().
int report_failure(const Options &o, const Failure &f);
// The exit code of a failure, unresolved paths included.
int exit_code(const Failure &f);

}  // namespace tavoctl
