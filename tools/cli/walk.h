// SPDX-License-Identifier: MIT
// walk.h - walking the daemon's tree for tavoctl: every node under a start
// node in pre-order, with what the output needs of it, and the progress line
// that a person sees on standard error while a long walk runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <tavo/tavo.hpp>
#include <vector>

namespace tavoctl {

// A progress line on standard error, only when it is a terminal and only
// once the work has taken about a second; it is overwritten in place and
// cleared by done() (or the destructor).
class Progress {
 public:
  explicit Progress(std::string what);
  ~Progress() { done(); }
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void tick(std::size_t count, const std::string &where);
  void done();

 private:
  std::string what_;
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

// --quiet: no progress line at all.
void silence_progress();

// SIGINT, SIGTERM and SIGHUP clear a progress line that is shown and end
// the program by the signal, or, while a StopOnSignal lives, only set the
// flag that stop_requested() reads.
void install_signal_handlers();
// The signal that asked the run to end, or 0.
int stopped_by();
class StopOnSignal {
 public:
  StopOnSignal();
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal &) = delete;
  StopOnSignal &operator=(const StopOnSignal &) = delete;
};

struct WalkedNode {
  node_tag_t tag = 0;
  node_tag_t parent = 0;
  int depth = 0;  // 0 for the start node
  std::string name;
  std::string path;
  tavo::NodeInfo info;
  std::optional<std::string> value;        // properties, when values are read
  std::optional<tavo::Error> value_error;  // a property whose value cannot be read
  std::vector<tavo::Param> params;         // actions, when parameters are read
  std::vector<int> instances;              // when instances are read: the node's valid ones
  std::vector<std::size_t> children;       // indices into the walk
  bool expanded = false;                   // groups: children listed (within the depth)
};

struct WalkOptions {
  int max_depth = -1;  // levels below the start node; -1: all
  bool values = true;
  bool params = false;
  // false: only properties and the groups that lead to them are walked,
  // each node's kind read from its parent's child lists by kind instead of
  // a description of every node (two exchanges a property instead of
  // three). info then holds the kind alone, but for the start node.
  bool descriptions = true;
  // Without descriptions: every node is walked, not only properties and
  // the groups above them; actions are known from their parent's list of
  // actions, and any other node is described.
  bool every_kind = false;
  bool instances = false;  // each node's valid instances (none where the daemon gives none)
  // Requests in flight at once; 1 is one at a time, each answer awaited
  // before the next request goes.
  int window = 1;
};

// Walks the tree from `start` (reached from `parent`, with path `path`).
// Element 0 is the start node; the nodes are in pre-order, the daemon's
// order of each group's children, whatever the window. A tag met twice is
// walked once, so a daemon whose answers form a cycle cannot make the walk
// run for ever.
// With a window, a walk whose connection ends while requests are in
// flight is walked again one request at a time on a new connection (see
// renew), so that it fails where one request at a time fails: an answer
// that request would have met first may have been lost with the
// connection.
std::vector<WalkedNode> walk(tavo::Session &s, const tavo::NodeRef &start, const std::string &path,
                             const WalkOptions &options);

// After `lost` ended s's connection with requests in flight: s on a new
// connection with the same port and bound, for the requests to be made
// again one at a time; throws lost when none can be had.
void renew(tavo::Session &s, const tavo::Error &lost);

}  // namespace tavoctl
