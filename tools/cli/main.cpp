// SPDX-License-Identifier: MIT
// tavoctl - the daemon's tree at the command line: walk it, read and set
// properties, run actions, list persistent nodes, take and compare
// snapshots, watch values, run many commands over one connection.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <tavo/tavo.hpp>

#include "cli.h"
#include "commands.h"
#include "file_write.h"
#include "format.h"
#include "walk.h"

namespace {

using namespace tavoctl;

// The bound of every call: --timeout, else TAVO_TIMEOUT_MS ("as
// configured": the library reads it), else ten seconds.
std::optional<std::chrono::milliseconds> bound(const Globals &g) {
  if (g.timeout.empty() && std::getenv("TAVO_TIMEOUT_MS") != nullptr) return std::nullopt;
  // Rounded up: a bound below a millisecond is still a bound, not none.
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(g.timeout_seconds * 1000)));
}

// Opens the session on the port and with the bound given; a failure
// becomes one line that says what happened.
std::optional<tavo::Session> open_session(const Options &o, const Globals &g, int &rc) {
  try {
    return tavo::Session(g.port.empty() ? tavo::port_configured : o.port.number, bound(g));
  } catch (const tavo::Error &e) {
    const std::string where = "tavoctl: " + o.command + ": ";
    const std::string daemon = "the daemon on 127.0.0.1 " + o.port.describe();
    switch (e.reason()) {
      case TAVO_REASON_NO_DAEMON:
        std::cerr << where << "no daemon answers on 127.0.0.1 " << o.port.describe() << '\n';
        rc = kExitNoDaemon;
        break;
      case TAVO_REASON_CLOSED:
        std::cerr << where << daemon << " closed the connection before it answered\n";
        rc = kExitLost;
        break;
      case TAVO_REASON_REFUSED:
        std::cerr << where << daemon << " refused the connection: " << printable(e.text()) << '\n';
        rc = exit_code(e);
        break;
      default:  // "no answer within 0.3 s" and the like
        std::cerr << where << "127.0.0.1 " << o.port.describe() << ": "
                  << printable(e.reason_text()) << '\n';
        rc = e.code() == TAVO_STATUS_INVALID_LO_ADDRESS ? kExitNoDaemon : kExitLost;
        break;
    }
    return std::nullopt;
  }
}

}  // namespace

int main(int argc, char **argv) {
  CommandLine cli;
  int rc = cli.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (rc >= 0) return rc;
  const Globals &g = cli.globals();

  install_signal_handlers();
  if (g.quiet) silence_progress();

  Options o;
  o.command = cli.command();
  o.json = g.json;
  o.json_lines = g.json && cli.is("batch");
  o.window = g.window;
  o.quiet = g.quiet;
  o.width = g.wide ? 0 : output_width(STDOUT_FILENO);
  o.port = daemon_port(g.port_number);
  if (g.verbose && !g.quiet) std::cerr << "tavoctl: " << o.port.describe() << '\n';
  // Standard output carries tavoctl's results alone (one JSON document
  // with --json), gathered and written in large pieces: each in one write,
  // not in the pieces of the stdio buffer, so that a program reading a
  // pipe (batch's answers, read by the web console's bridge) gets what was
  // gathered at once and whole. Anything a library wrote to standard
  // output through stdio goes first.
  FILE *out = stdout;
  std::ostringstream results;
  o.out = &results;
  bool written = true;
  o.flush = [&] {
    const std::string text = results.str();
    results.str({});
    if (written && (std::fflush(out) != 0 || !tavo::files::write_all(STDOUT_FILENO, text)))
      written = false;
    return written;
  };
  if (cli.is("complete-path") || cli.is("complete-arg"))
    std::cerr.setstate(std::ios::failbit);  // completion stays quiet

  std::optional<tavo::Session> session;
  if (cli.needs_daemon()) session = open_session(o, g, rc);
  if (session || !cli.needs_daemon()) {
    tavo::Session *s = session ? &*session : nullptr;
    rc = cli.is("batch") ? run_batch(*s, o, cli.batch_file(), cli.keep_going()) : cli.run(s, o);
  }
  // What was gathered goes out also after a failure (get with several paths).
  if (!o.flush() || std::fclose(out) != 0) {
    std::cerr << "tavoctl: " << o.command << ": cannot write the output: " << std::strerror(errno)
              << '\n';
    return kExitFile;
  }
  return rc;
}
