// setup.cpp - building the handler from the options: the tree, the state
// file and the fault rules.
#include "setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace tavosim {
namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StartError(path + ": " + std::strerror(errno));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw StartError(path + ": " + std::strerror(EISDIR));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw StartError(path + ": cannot be read");
  return text.str();
}

std::string file_name(const std::string &path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

std::unique_ptr<Handler> make_handler(const Options &o) {
  std::string source = "tree";
  std::string text;
  if (!o.tree_json.empty()) {
    text = o.tree_json;
  } else if (!o.tree_file.empty()) {
    text = read_file(o.tree_file);
    source = file_name(o.tree_file);
  } else {
    text = std::string(builtin_tree_json());
    source = "builtin.json";
  }
  HandlerConfig config;
  config.accept_version = o.accept_version;
  config.log = o.verbose;
  std::optional<Model> model;
  try {
    TreeFile file = load_tree(text, source);
    for (std::size_t i = 0; i < file.faults.size(); ++i) {
      try {
        config.faults.push_back(parse_fault(file.faults[i]));
      } catch (const std::invalid_argument &e) {
        throw StartError(source + ": /: \"faults\"[" + std::to_string(i) + "]: " + e.what());
      }
    }
    model = Model::from(std::move(file));
  } catch (const TreeError &e) {
    throw StartError(e.what());
  }
  for (const std::string &f : o.faults) {
    try {
      config.faults.push_back(parse_fault(f));
    } catch (const std::invalid_argument &e) {
      throw StartError(std::string("--fault: ") + e.what());
    }
  }
  if (!o.state_file.empty()) {
    StateFile state(o.state_file);
    try {
      if (auto saved = state.read()) {
        std::size_t skipped = apply_state(*model, *saved, file_name(o.state_file));
        if (skipped > 0)
          std::fprintf(stderr, "tavosim: %s: skipped %zu entries that no longer fit the tree\n",
                       o.state_file.c_str(), skipped);
      }
    } catch (const TreeError &e) {
      throw StartError(e.what());
    } catch (const std::runtime_error &e) {
      throw StartError(e.what());
    }
    config.state = state;
  }
  auto handler = std::make_unique<Handler>(std::move(*model), std::move(config));
  // Written once now, so that an unwritable state file stops the start
  // instead of refusing the first change.
  if (WriteResult w = handler->save(); !w.ok)
    throw StartError(o.state_file + ": cannot be written: " + w.error);
  return handler;
}

}  // namespace tavosim
