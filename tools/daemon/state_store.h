// SPDX-License-Identifier: MIT
// state_store.h - what clients change, and the state file that keeps it.
//
// The state file holds the changes made since the tree file was loaded:
// property values, deleted nodes, created subtrees (whole, tags included),
// persistent calls and the next tag. Every entry names its node by tag and
// by path, so that a file written for another tree is recognised entry by
// entry instead of being applied to whatever nodes hold those tags now.
// Every change is written before its answer goes out, by replacing the
// whole file (it is small) through tavo::files::write_file: a crash at any
// point leaves either the old or the new file, never a torn one.
//
// One tavosim at a time may use a state file: it holds an exclusive flock
// on "FILE.lock" beside it, which also holds its pid for the message the
// next one gives. (The state file itself is replaced on every write, so a
// lock on it would be a lock on an inode that is gone after the first.)
#pragma once

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "file_write.h"
#include "tree_file.h"

namespace tavosim {

// One persistent call: the node it made persistent, the context group, the
// action and its six parameter strings as the client sent them.
struct Persistent {
  node_tag_t node = 0;
  node_tag_t context = 0;
  node_tag_t action = 0;
  std::array<std::string, TAVO_MAX_PARAMS> params;
};

// Everything a client can change, and what the tree file said.
//
// Values are set, nodes removed and subtrees added through the calls
// below, which note what they touch: writing the state then costs what
// has changed, not what the tree holds (20,000 properties compared on
// every acknowledged set made it six times slower than the fsync).
struct Model {
  Tree tree;
  std::map<node_tag_t, std::string> file_values;  // property values as loaded
  std::map<node_tag_t, std::string> file_paths;   // nodes loaded from the tree file, by tag
  std::vector<Persistent> persistent;             // in the order they were made

  static Model from(TreeFile file);

  // n.value = value, noted; returns the old value (to put back with a
  // plain assignment, should the change be refused).
  std::string set_value(Node &n, std::string value);
  // Tree::remove, noted.
  std::vector<node_tag_t> remove(node_tag_t tag);
  // tavosim::add_subtree under parent, noted. Throws InputError.
  std::vector<node_tag_t> add_subtree(node_tag_t parent, const nlohmann::json &node, Origin how);

  // What the calls above noted, in tag order: file properties that have
  // been set (perhaps back to the file's value), file nodes removed, and
  // the tops of subtrees created under file nodes.
  std::set<node_tag_t> touched;
  std::set<node_tag_t> deleted;
  std::set<node_tag_t> created;
};

// The state of m as written to the state file.
nlohmann::json state_to_json(const Model &m);

// Applies a state file over m (loaded from the tree file). Entries that do
// not fit the tree (a tag that is not the node at that path, a node gone, a
// value the type refuses) are skipped and counted; nothing is deleted that
// is not the node the entry names. Throws InputError, naming source, when the
// text is not a state file of this format, or is nested too deep.
std::size_t apply_state(Model &m, std::string_view text, std::string_view source);

using WriteResult = tavo::files::Outcome;

class StateFile {
 public:
  explicit StateFile(std::string path) : path_(std::move(path)) {}
  const std::string &path() const { return path_; }

  // Takes the file for this process (see above), until the last copy of
  // this StateFile is gone. Throws InputError naming the file and the
  // holder's pid when another process has it.
  void lock();
  // Replaces the file with text, durably (see above).
  WriteResult write(std::string_view text) const;
  // The calls write() makes that tests make fail (fsync).
  void set_seams(const tavo::files::Seams &seams) { seams_ = seams; }
  // The file's text; nullopt when it does not exist. Throws
  // InputError when it exists but cannot be read.
  std::optional<std::string> read() const;

 private:
  std::string path_;
  tavo::files::Seams seams_ = tavo::files::system_seams();
  std::shared_ptr<const int> lock_;  // the lock file's descriptor, shared by copies
};

}  // namespace tavosim
