// SPDX-License-Identifier: MIT
// setup.h - tavosim's options, and the handler they build: the tree (or
// the built-in one), the state file and the fault rules.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "handler.h"
#include "input_error.h"
#include "tavo/sim.hpp"  // Options, StartError

namespace tavosim {

// Checks the address and port to listen on. Throws InputError.
void check_listen_options(const Options &options);

// Loads the tree (and state file) and the fault rules the options name.
// Throws StartError.
std::unique_ptr<Handler> make_handler(const Options &options);

// The tree the options would serve (the state file applied), with their
// fault rules, as a tree file. Writes nothing. Throws StartError.
std::string tree_file_text(const Options &options);

}  // namespace tavosim
