// main.cpp - tavosim, a stand-in for the tavo2d daemon: serves a tree of
// nodes from a JSON file on the library's own daemon side.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "server.h"

namespace {

// Every failure is one line on standard error.
int fail(const std::string &what, int code) {
  std::string line = what;
  for (char &c : line)
    if (c == '\n') c = ' ';
  std::fprintf(stderr, "tavosim: %s\n", line.c_str());
  return code;
}

}  // namespace

int main(int argc, char **argv) {
  tavosim::Options o;
  int port = TAVO_DEFAULT_TCP_PORT;  // the port clients use unless "/etc/tavo.conf" names another
  TAVO_get_tcp_port(&port);

  CLI::App app{
      "tavosim - a stand-in for the tavo2d daemon, serving a tree of nodes from a JSON "
      "file (see docs/tavosim.md)"};
  app.set_version_flag("--version", "tavosim " TAVO_LIBRARY_VERSION);
  app.add_option("--tree", o.tree_file, "Tree file to serve (default: the built-in tree)");
  app.add_option("--port", port,
                 "TCP port, 0 for a free one (default: from /etc/tavo.conf, " +
                     std::to_string(TAVO_DEFAULT_TCP_PORT) + ")")
      ->check(CLI::Range(0, 65535));
  app.add_option("--address", o.address, "IPv4 address to listen on (default: 127.0.0.1)");
  app.add_option("--state", o.state_file, "Keep every client change in this file");
  app.add_option("--accept-version", o.accept_version,
                 "Library version the handshake must carry (default: " TAVO_LIBRARY_VERSION ")");
  app.add_option("--fault", o.faults, "Fault rule, e.g. 'api=109,delay=200' (repeatable)")
      ->allow_extra_args(false);
  app.add_option("--receive-timeout", o.receive_timeout_ms,
                 "Drop a client silent this many ms inside a frame (default: 2000)")
      ->check(CLI::Range(1, 3600000));
  app.add_flag("-v,--verbose", o.verbose, "Log each request and its answer on standard error");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    return fail(std::string(e.what()) + " (see --help)", 2);
  }
  o.port = port;
  // A log reader that goes away (tavosim -v 2>&1 | grep -m1 ...) must not
  // end the daemon; writes to it just fail.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    tavosim::serve(o, [&](int bound, std::size_t nodes) {
      std::printf("tavosim: serving %zu nodes on %s:%d\n", nodes, o.address.c_str(), bound);
      std::fflush(stdout);
    });
  } catch (const std::exception &e) {
    return fail(e.what(), 1);
  }
  return 0;
}
