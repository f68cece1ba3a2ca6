// state_store.h - what clients change, and the state file that keeps it.
//
// The state file holds the changes made since the tree file was loaded:
// property values, deleted nodes, created subtrees (whole, tags included),
// persistent calls and the next tag. Every change is written before its
// answer goes out, by replacing the whole file (it is small): a temporary
// beside it, written, fsynced, renamed over it, and the directory fsynced.
// A crash at any point leaves either the old or the new file, never a torn
// one.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tree.h"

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
struct Model {
  Tree tree;
  std::map<node_tag_t, std::string> file_values;  // property values as loaded
  std::set<node_tag_t> file_tags;                 // nodes loaded from the tree file
  std::vector<Persistent> persistent;             // in the order they were made

  static Model from(TreeFile file);
};

// The state of m as written to the state file.
nlohmann::json state_to_json(const Model &m);

// Applies a state file over m (loaded from the tree file). Entries that no
// longer fit the tree (a node gone, a value the type refuses) are skipped
// and counted. Throws TreeError, naming source, when the text is not a
// state file.
std::size_t apply_state(Model &m, std::string_view text, std::string_view source);

struct WriteResult {
  bool ok = true;
  bool replaced = false;  // the file was renamed into place (even when !ok)
  std::string error;      // why it failed: "No space left on device"
};

class StateFile {
 public:
  explicit StateFile(std::string path) : path_(std::move(path)) {}
  const std::string &path() const { return path_; }

  // Replaces the file with text, durably (see above).
  WriteResult write(std::string_view text) const;
  // The file's text; nullopt when it does not exist. Throws
  // InputError when it exists but cannot be read.
  std::optional<std::string> read() const;

 private:
  std::string path_;
};

}  // namespace tavosim
