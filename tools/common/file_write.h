// SPDX-License-Identifier: MIT
// file_write.h - the one way tavosim and tavoctl write a file: whole or not
// at all, durably, without replacing what is not a regular file.
//
// A regular file (or a missing one) is replaced: a temporary made with
// mkstemp in the target's directory gets the text, is fsynced, takes the
// target's mode (and owner, where allowed), is renamed over the target, and
// the directory is fsynced. A crash at any point leaves the old file or the
// new one, never a torn one, and there is no fixed temporary name that a
// planted symlink could redirect. A symlink to a regular file replaces the
// file it names and stays a symlink.
//
// Anything else (a FIFO, a device such as /dev/full, a terminal) is opened
// and written in place, never replaced. A path that names a descriptor of
// the process (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N) is
// written to that descriptor as it stands, whatever it leads to. A regular
// file elsewhere under /dev (such as /dev/shm) is replaced like any other.
//
// Example:
//     tavo::files::Outcome w = tavo::files::write_file("snap.json", text);
//     if (!w.ok) std::cerr << "cannot write snap.json: " << w.error << '\n';
#pragma once

#include <string>
#include <string_view>

namespace tavo::files {

// The system calls whose failure tests must be able to provoke; each is
// called as the libc function of the same name would be.
struct Seams {
  int (*fsync)(int fd);
};
// The real calls.
Seams system_seams();

struct Outcome {
  bool ok = true;
  // The new text is under the target's name (even when !ok: the directory
  // could not be synced afterwards, so the rename may not survive a crash).
  bool replaced = false;
  std::string error;  // why it failed: "fsync: Input/output error"
};

// Writes text to path as above. Never throws for a failure of the file
// system: it is reported in the outcome, and the old file is then kept
// (unless replaced says otherwise).
Outcome write_file(const std::string &path, std::string_view text);
Outcome write_file(const std::string &path, std::string_view text, const Seams &seams);

// Writes all of text to fd, as many writes as it takes (one, where fd takes
// it whole); false with errno set where it cannot.
bool write_all(int fd, std::string_view text);

}  // namespace tavo::files
