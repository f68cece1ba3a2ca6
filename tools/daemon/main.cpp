// SPDX-License-Identifier: MIT
// main.cpp - tavosim, a stand-in for the tavo2d daemon: serves a tree of
// nodes from a JSON file on the library's own daemon side.
#include <CLI/CLI.hpp>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

// Where the port came from, as TAVO_get_daemon_port says, in words.
const char *port_source_name(int source) {
  switch (source) {
    case TAVO_PORT_FROM_ENVIRONMENT:
      return "TAVO_TCP_PORT";
    case TAVO_PORT_FROM_FILE:
      return "/etc/tavo.conf";
    default:
      return "the default port";
  }
}

// Numbers on the command line are plain decimals: digits, and for seconds a
// fraction after a point. No sign, exponent, hexadecimal, "nan" or "inf":
// whatever strtod or CLI11 would take beyond that is refused, so that no
// option takes a value that no one meant.
bool plain_decimal(const std::string &text, bool fraction) {
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == 0) return false;
  if (i < text.size() && fraction && text[i] == '.') {
    std::size_t digits = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == digits) return false;
  }
  return i == text.size();
}

std::string number_text(double v) {
  std::string s = std::to_string(v);
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  return s;
}

// A whole number from min to max.
CLI::Validator whole_number(long long min, long long max, const std::string &unit) {
  const std::string want = unit + " from " + std::to_string(min) + " to " + std::to_string(max);
  return CLI::Validator(
      [=](std::string &text) -> std::string {
        if (!plain_decimal(text, false) || text.size() > 18 ||
            std::strtoll(text.c_str(), nullptr, 10) < min ||
            std::strtoll(text.c_str(), nullptr, 10) > max)
          return "\"" + text + "\" is not " + want;
        return "";
      },
      want);
}

// A number of seconds from min to max, a fraction allowed.
CLI::Validator seconds(double min, double max) {
  const std::string want =
      "a number of seconds from " + number_text(min) + " to " + number_text(max);
  return CLI::Validator(
      [=](std::string &text) -> std::string {
        double v = plain_decimal(text, true) ? std::strtod(text.c_str(), nullptr) : NAN;
        if (!std::isfinite(v) || v < min || v > max) return "\"" + text + "\" is not " + want;
        return "";
      },
      want);
}

}  // namespace

int main(int argc, char **argv) {
  tavosim::Options o;
  // Without --port, the port the library's clients would connect to, by
  // the library's own rules (TAVO_TCP_PORT, then "/etc/tavo.conf", then 4001).
  int port = TAVO_DEFAULT_TCP_PORT;
  int source = TAVO_PORT_FROM_DEFAULT;
  int env_passed_over = 0;
  TAVO_get_daemon_port(&port, &source, &env_passed_over);
  double frame_timeout_s = 10;
  double idle_timeout_s = 0;
  int receive_timeout_ms = 0;
  bool print_tree = false;

  CLI::App app{
      "tavosim - a stand-in for the tavo2d daemon, serving a tree of nodes from a JSON "
      "file (see docs/tavosim.md)"};
  app.set_version_flag("--version", "tavosim " TAVO_LIBRARY_VERSION);
  app.add_option("--tree", o.tree_file, "Tree file to serve (default: the built-in tree)");
  CLI::Option *port_opt =
      app.add_option("--port", port,
                     "TCP port, 0 for a free one (default: TAVO_TCP_PORT, else from "
                     "/etc/tavo.conf, else " +
                         std::to_string(TAVO_DEFAULT_TCP_PORT) + ")")
          ->check(whole_number(0, 65535, "a port"));
  app.add_option("--address", o.address, "IPv4 address to listen on (default: 127.0.0.1)");
  app.add_option("--state", o.state_file, "Keep every client change in this file");
  app.add_option("--accept-version", o.accept_version,
                 "Library version the handshake must carry (default: " TAVO_LIBRARY_VERSION ")");
  app.add_option("--fault", o.faults, "Fault rule, e.g. 'api=109,delay=200' (repeatable)")
      ->allow_extra_args(false);
  app.add_option("--frame-timeout", frame_timeout_s,
                 "Close a connection that holds a request frame open, or leaves an answer "
                 "unread, this many seconds (default: 10)")
      ->check(seconds(0.001, 3600));
  app.add_option("--receive-timeout", receive_timeout_ms,
                 "The same in milliseconds (the option's old name)")
      ->check(whole_number(1, 3600000, "a number of milliseconds"));
  app.add_option("--idle-timeout", idle_timeout_s,
                 "Close a connection that sends no request this many seconds (default: never; "
                 "the library keeps its connection between calls)")
      ->check(seconds(0.001, 86400));
  app.add_option("--control", o.control_path,
                 "Take steering commands (JSON lines) on this Unix socket, mode 0600");
  app.add_flag("--print-tree", print_tree,
               "Write the tree it would serve as a tree file on standard output, and exit");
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
  o.port_source = port_opt->count() > 0 ? "--port" : port_source_name(source);
  o.frame_timeout_ms =
      receive_timeout_ms > 0 ? receive_timeout_ms : static_cast<int>(frame_timeout_s * 1000 + 0.5);
  o.idle_timeout_ms = static_cast<int>(std::ceil(idle_timeout_s * 1000));
  if (print_tree) {
    try {
      std::fputs(tavosim::tree_file_text(o).c_str(), stdout);
    } catch (const std::exception &e) {
      return fail(e.what(), 1);
    }
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : fail("standard output", 1);
  }
  if (o.verbose) {
    std::fprintf(stderr, "tavosim: port %d from %s\n", port, o.port_source.c_str());
    if (env_passed_over && port_opt->count() == 0)
      std::fprintf(stderr, "tavosim: TAVO_TCP_PORT does not hold a port 1 to 65535; not used\n");
  }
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
