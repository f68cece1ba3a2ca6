// SPDX-License-Identifier: MIT
// batch: tavoctl commands from a file, one a line, run over the one session
// main() opened, so that a thousand commands cost one handshake.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli.h"
#include "format.h"
#include "params.h"
#include "walk.h"

namespace tavoctl {
namespace {

constexpr std::streamoff kFlushAt = 64 * 1024;

}  // namespace

int run_batch(tavo::Session &s, const Options &o, const std::string &file, bool keep_going) {
  StopOnSignal stop;
  std::ifstream f;
  if (file != "-") {
    f.open(file);
    if (!f) {
      std::cerr << "tavoctl: batch: cannot read " << printable(file) << ": " << std::strerror(errno)
                << '\n';
      return kExitInput;
    }
  }
  std::istream &in = file == "-" ? std::cin : f;
  int first = kExitSuccess;
  long number = 0;
  CommandLine cli(true);
  const bool interactive = file == "-" && ::isatty(STDIN_FILENO) != 0;
  auto &results = dynamic_cast<std::ostringstream &>(*o.out);
  for (std::string line; !stop_requested() && std::getline(in, line);) {
    const std::string origin = "line " + std::to_string(++number) + ": ";
    int rc = -1;
    std::vector<std::string> words;
    try {
      words = split_words(line);
    } catch (const UsageError &e) {
      std::cerr << "tavoctl: batch: " << origin << e.what() << '\n';
      rc = kExitUsage;
    }
    if (rc < 0 && words.empty()) continue;
    cli.set_origin(origin);
    if (rc < 0) rc = cli.parse(words);
    if (rc < 0) {
      Options lo = o;
      lo.command = cli.command();
      lo.json = o.json || cli.globals().json;
      lo.quiet = o.quiet || cli.globals().quiet;
      if (cli.globals().wide) lo.width = 0;
      lo.origin = o.origin + origin;
      rc = cli.run(&s, lo);
    }
    // A person typing commands sees each answer at once; a file's answers
    // go out in large writes (a write a line would cost more than a get).
    if ((interactive || results.tellp() >= kFlushAt) && !o.flush()) return kExitFile;
    if (rc == kExitSuccess) continue;
    if (first == kExitSuccess) first = rc;
    if (!keep_going || rc == kExitLost) break;  // nothing goes on over a lost connection
  }
  if (first == kExitSuccess && stop_requested()) return 128 + stopped_by();
  return first;
}

}  // namespace tavoctl
