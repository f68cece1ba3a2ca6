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
#include "format.h"
#include "walk.h"

namespace {

using namespace tavoctl;

// Opens the session; a failure becomes one line that says what happened.
std::optional<tavo::Session> open_session(const Options &o, int &rc) {
  try {
    return tavo::Session();
  } catch (const tavo::Error &e) {
    const std::string where = "tavoctl: " + o.command + ": ";
    const std::string port = o.port.describe();
    if (e.code() == TAVO_STATUS_INVALID_LO_ADDRESS) {
      std::cerr << where << "no daemon answers on 127.0.0.1 " << port << '\n';
      rc = kExitNoDaemon;
    } else if (e.code() == TAVO_STATUS_FAILURE) {
      std::cerr << where << "the daemon on 127.0.0.1 " << port
                << " closed the connection before it answered\n";
      rc = kExitLost;
    } else {
      std::cerr << where << "the daemon on 127.0.0.1 " << port
                << " refused the connection: " << printable(e.text()) << '\n';
      rc = exit_code(e);
    }
    return std::nullopt;
  }
}

// The bound of every call: --timeout, else TAVO_TIMEOUT_MS (the library
// reads it while the program sets none), else ten seconds.
void apply_timeout(const Globals &g) {
  if (g.timeout.empty() && std::getenv("TAVO_TIMEOUT_MS") != nullptr) return;
  double s = g.timeout.empty() ? kDefaultTimeoutSeconds : std::strtod(g.timeout.c_str(), nullptr);
  // Rounded up: a bound below a millisecond is still a bound, not none.
  (void)TAVO_set_timeout(static_cast<int>(std::ceil(s * 1000)));
}

}  // namespace

int main(int argc, char **argv) {
  CommandLine cli;
  int rc = cli.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (rc >= 0) return rc;
  const Globals &g = cli.globals();

  // --port goes to the library the way it reads a port first.
  if (!g.port.empty()) ::setenv("TAVO_TCP_PORT", g.port.c_str(), 1);
  apply_timeout(g);
  install_signal_handlers();
  if (g.quiet) silence_progress();

  Options o;
  o.command = cli.command();
  o.json = g.json;
  o.json_lines = g.json && cli.is("batch");
  o.quiet = g.quiet;
  o.width = g.wide ? 0 : output_width(STDOUT_FILENO);
  o.port = daemon_port(!g.port.empty());
  if (g.verbose && !g.quiet) std::cerr << "tavoctl: " << o.port.describe() << '\n';
  // The library writes "Could not send request" on standard output when an
  // exchange fails. Standard output carries tavoctl's results alone (one
  // JSON document with --json), so the library's line goes to standard
  // error and the results go out through a copy of the descriptor.
  std::fflush(stdout);
  const int results_fd = ::dup(STDOUT_FILENO);
  if (results_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::cerr << "tavoctl: " << o.command << ": " << std::strerror(errno) << '\n';
    return kExitFile;
  }
  FILE *out = ::fdopen(results_fd, "w");
  std::ostringstream results;
  o.out = &results;
  bool written = out != nullptr;
  o.flush = [&] {
    const std::string text = results.str();
    results.str({});
    if (written &&
        (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0))
      written = false;
    return written;
  };
  if (cli.is("complete-path") || cli.is("complete-arg"))
    std::cerr.setstate(std::ios::failbit);  // completion stays quiet

  std::optional<tavo::Session> session;
  if (cli.needs_daemon()) session = open_session(o, rc);
  if (session || !cli.needs_daemon()) {
    tavo::Session *s = session ? &*session : nullptr;
    rc = cli.is("batch") ? run_batch(*s, o, cli.batch_file(), cli.keep_going()) : cli.run(s, o);
  }
  // What was gathered goes out also after a failure (get with several paths).
  if (!o.flush() || (out != nullptr && std::fclose(out) != 0)) {
    std::cerr << "tavoctl: " << o.command << ": cannot write the output: " << std::strerror(errno)
              << '\n';
    return kExitFile;
  }
  return rc;
}
