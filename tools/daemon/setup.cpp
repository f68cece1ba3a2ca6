// SPDX-License-Identifier: MIT
// setup.cpp - building the handler from the options: the tree, the state
// file and the fault rules.
#include "setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace tavosim {
namespace {

// The whole text of a file that must exist.
std::string read_file(const std::string &path) {
  std::optional<std::string> text = read_file_text(path);
  if (!text) throw InputError(path + ": " + std::strerror(ENOENT));
  return *text;
}
}  // namespace

namespace {

// The model and the fault rules the options name, and in *loaded the
// model as the tree file has it (before the state file). Throws InputError.
Model load_model(const Options &o, HandlerConfig &config, Model *loaded) {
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
  TreeFile file = load_tree(text, source);
  for (std::size_t i = 0; i < file.faults.size(); ++i) {
    try {
      config.faults.push_back(parse_fault(file.faults[i]));
    } catch (const InputError &e) {
      throw e.in(source + ": /: \"faults\"[" + std::to_string(i) + "]: ");
    }
  }
  Model model = Model::from(std::move(file));
  for (const std::string &f : o.faults) {
    try {
      config.faults.push_back(parse_fault(f));
    } catch (const InputError &e) {
      throw e.in("--fault: ");
    }
  }
  // A rule for a node that is not there would never apply: a typing
  // mistake that would otherwise pass unnoticed.
  for (const FaultRule &f : config.faults)
    if (std::string why = check_fault_target(f, model.tree); !why.empty()) throw InputError(why);
  *loaded = model;
  if (!o.state_file.empty()) {
    StateFile state(o.state_file);
    state.lock();  // before reading: the file is this process's from here on
    if (auto saved = state.read()) {
      std::size_t skipped = apply_state(model, *saved, file_name(o.state_file));
      if (skipped > 0)
        std::fprintf(stderr, "tavosim: %s: skipped %zu entries that no longer fit the tree\n",
                     o.state_file.c_str(), skipped);
    }
    config.state = state;
  }
  return model;
}

// load_model for a start: what it refuses stops the start.
Model load_for_start(const Options &o, HandlerConfig &config, Model *loaded) {
  try {
    return load_model(o, config, loaded);
  } catch (const InputError &e) {
    throw StartError(e.what());
  }
}

}  // namespace

void check_listen_options(const Options &o) {
  in_addr probe{};
  if (::inet_pton(AF_INET, o.address.c_str(), &probe) != 1)
    throw InputError("--address: \"" + o.address + "\" is not an IPv4 address");
  if (o.port < 0 || o.port > 65535)
    throw InputError((o.port_source.empty() ? std::string("--port") : o.port_source) + ": " +
                     std::to_string(o.port) + " is not 0 to 65535");
  if (o.frame_timeout_ms <= 0)
    throw InputError("frame timeout: " + std::to_string(o.frame_timeout_ms) + " ms is not above 0");
  if (o.idle_timeout_ms < 0)
    throw InputError("idle timeout: " + std::to_string(o.idle_timeout_ms) + " ms is below 0");
}

std::unique_ptr<Handler> make_handler(const Options &o) {
  HandlerConfig config;
  config.accept_version = o.accept_version;
  config.log =
      o.verbose || !o.control_path.empty() || o.control_fd >= 0;  // the log needs the lines
  Model loaded;
  Model model = load_for_start(o, config, &loaded);
  auto handler = std::make_unique<Handler>(std::move(model), std::move(config));
  handler->set_loaded(std::move(loaded));
  // Written once now, so that an unwritable state file stops the start
  // instead of refusing the first change.
  if (WriteResult w = handler->save(); !w.ok)
    throw StartError(o.state_file + ": cannot be written: " + w.error);
  return handler;
}

}  // namespace tavosim

namespace tavosim {

std::string tree_file_text(const Options &o) {
  HandlerConfig config;
  Model loaded;
  const Model model = load_for_start(o, config, &loaded);
  const Tree &t = model.tree;
  nlohmann::json file = nlohmann::json::object();
  if (!t.root().description.empty()) file["description"] = t.root().description;
  nlohmann::json nodes = nlohmann::json::array();
  for (node_tag_t c : t.root().children) nodes.push_back(node_to_json(t, c));
  file["nodes"] = std::move(nodes);
  if (!config.faults.empty()) {
    nlohmann::json faults = nlohmann::json::array();
    for (const FaultRule &f : config.faults) faults.push_back(f.source);
    file["faults"] = std::move(faults);
  }
  return file.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace tavosim
