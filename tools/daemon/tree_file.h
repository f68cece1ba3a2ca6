// SPDX-License-Identifier: MIT
// tree_file.h - the tree file (JSON): its loader with messages that name
// the node and the field, node definitions and templates at run time, and
// the definition of a subtree as the state file keeps it.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tree.h"

namespace tavosim {

// A loaded tree file: the tree and its fault rules (texts as for --fault).
struct TreeFile {
  Tree tree;
  std::vector<std::string> faults;
  std::map<node_tag_t, std::string> file_values;  // values as loaded, by tag
};

// Parses and checks a tree file. source names it in messages
// ("tree.json: /Port: ..."). Throws InputError.
TreeFile load_tree(std::string_view json_text, std::string_view source);

// Throws InputError when brackets in text nest deeper than kMaxJsonDepth:
// checked before a tree or state file is parsed, so that no reader of the
// JSON recurses deeper than that.
void check_nesting(std::string_view text);

// The JSON of a tree or state file, its nesting checked first. Throws
// InputError, its message prefixed with prefix, and a syntax error's with
// syntax after that ("not a state file: ").
nlohmann::json parse_file_json(std::string_view text, const std::string &prefix,
                               std::string_view syntax = "");

// The built-in tree, embedded in the program.
std::string_view builtin_tree_json();

// Node definitions at run time. how says how the definition's tags are found:
// template_fill: the definition is a template already filled with the
// parameters; it may not give tags, every node takes the next tag.
// state: the definition was written to the state file and gives every tag.
enum class Origin { template_fill, state };

// Builds the definition j (one node and its subtree) under parent and
// attaches it, returning the tags of the new nodes in creation order.
// Nothing is attached when it throws (InputError).
std::vector<node_tag_t> add_subtree(Tree &tree, node_tag_t parent, const nlohmann::json &j,
                                    Origin how);

// Fills a template: {1} .. {6} in the names, descriptions and values of the
// template's nodes become the parameter values; actions keep their own
// "params" and "run" untouched.
nlohmann::json fill_template(const nlohmann::json &tmpl, const std::vector<std::string> &params);
std::string fill_text(std::string_view text, const std::vector<std::string> &params);

// The definition of a node and its subtree in the tree-file format, tags
// included: what the state file keeps of created nodes.
nlohmann::json node_to_json(const Tree &tree, node_tag_t tag);

}  // namespace tavosim
