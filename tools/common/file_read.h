// SPDX-License-Identifier: MIT
// file_read.h - the one way tavosim, tavoctl and tavo-exporter read a whole
// file (a tree, a state file, a snapshot, a base, a YAML file). Each says
// what went wrong in its own words; this says only which system call's
// error it was.
//
// Example:
//     tavo::files::ReadOutcome r = tavo::files::read_file("snap.json");
//     if (!r.text) std::cerr << "snap.json: " << std::strerror(r.error) << '\n';
#pragma once

#include <optional>
#include <string>

namespace tavo::files {

struct ReadOutcome {
  std::optional<std::string> text;  // the whole file; nullopt when it failed
  int error = 0;                    // errno of the failure
  // It failed after the file was opened: reading it, not finding it or
  // being let in. A directory fails before (EISDIR), as it has no text.
  bool opened = false;
};

// Never throws for a failure of the file system: it is in the outcome.
ReadOutcome read_file(const std::string &path);

}  // namespace tavo::files
