// SPDX-License-Identifier: MIT
// config_file.h - the --config file: `key = value` lines whose keys are the
// long option names without their dashes (web.listen-address, path,
// timeout, ...). Values are "quoted" or 'quoted' texts, bare numbers and
// words, or [lists, of, them]; '#' starts a comment. A key that is no
// option, a [section] or a line that is not `key = value` is an error that
// names the file, the line and the key. Options given on the command line
// win over the file's.
#pragma once

#include <CLI/CLI.hpp>

namespace tavo_exporter {

// Makes app read its config file that way; call after every option is added.
void use_strict_config_file(CLI::App &app);

}  // namespace tavo_exporter
