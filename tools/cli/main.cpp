// tavoctl - the daemon's tree at the command line: walk it, read and set
// properties, run actions, list persistent nodes, take a snapshot.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <tavo/tavo.hpp>

#include "commands.h"
#include "format.h"
#include "params.h"

namespace {

using namespace tavoctl;

constexpr const char *kPaths =
    "Paths name a node from the root, name by name (/Port/Network/IPAddress);\n"
    "#TAG names a node by its tag (#12), and #TAG/Name walks on from it.\n";

const std::string kExitCodes =
    "Exit codes:\n"
    "  0        success\n"
    "  1        usage error (the command line cannot be used)\n"
    "  2        no daemon answers on 127.0.0.1 at the configured port\n"
    "  3        the connection to the daemon failed during a call\n"
    "  4        the output file cannot be written\n"
    "  10 + N   status N (1..14) from the daemon, or found before sending:\n"
    "           16 invalid value, 17 out of range, 18 invalid number of\n"
    "           characters, 19 parameter missing, 20 read-only property, ...\n"
    "  25       a status outside 0..14\n";

// Opens the session; a failure becomes one line that says what happened.
std::optional<tavo::Session> open_session(const Options &o, int &rc) {
  try {
    return tavo::Session();
  } catch (const tavo::Error &e) {
    const std::string where = "tavoctl: " + o.command + ": ";
    const int port = tavo::configured_port();
    if (e.code() == TAVO_STATUS_INVALID_LO_ADDRESS) {
      std::cerr << where << "no daemon answers on 127.0.0.1 port " << port << '\n';
      rc = kExitNoDaemon;
    } else if (e.code() == TAVO_STATUS_FAILURE) {
      std::cerr << where << "the daemon on 127.0.0.1 port " << port
                << " closed the connection before it answered\n";
      rc = kExitLost;
    } else {
      std::cerr << where << "the daemon on 127.0.0.1 port " << port
                << " refused the connection: " << printable(e.text()) << '\n';
      rc = exit_code(e);
    }
    return std::nullopt;
  }
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app("tavoctl: the tree of the adapter-management daemon tavo2d at your fingertips.\n" +
               std::string(kPaths));
  app.name("tavoctl");
  app.set_version_flag("--version", "tavoctl " TAVO_LIBRARY_VERSION);
  app.footer(kExitCodes);
  app.require_subcommand(1);

  Options o;
  std::string path = "/", value, context, out_file, state_file, base_file;
  std::vector<std::string> paths, args;
  int depth = -1;

  auto json_flag = [&](CLI::App *sub) {
    sub->add_flag("--json", o.json, "One JSON document on standard output");
  };
  auto path_arg = [&](CLI::App *sub, bool required = true) {
    auto *opt = sub->add_option("PATH", path, "The node (/A/B or #TAG)");
    if (required) opt->required();
  };

  auto *tree = app.add_subcommand("tree", "Show the tree under PATH (the root by default)");
  path_arg(tree, false);
  tree->add_option("--depth", depth, "Levels below PATH to show (all by default)")
      ->check(CLI::NonNegativeNumber);
  json_flag(tree);

  auto *get = app.add_subcommand("get", "Print the values of properties");
  get->add_option("PATH", paths, "Properties to read")->required();
  json_flag(get);

  auto *set = app.add_subcommand("set", "Set the value of a property");
  path_arg(set);
  set->add_option("VALUE", value, "The new value")->required();

  auto *run = app.add_subcommand("run", "Run an action; prints the tags of the nodes it created");
  run->footer(
      "Parameters are NAME=VALUE, or VALUE for the parameter at that position\n"
      "(use NAME=VALUE for a value that starts with NAME=). They are checked\n"
      "against the action's parameter descriptions before anything is sent:\n"
      "mandatory ones present, integers within limits, booleans true or false,\n"
      "enumerations from the list, IPv4 addresses, string lengths.\n\n" +
      kExitCodes);
  path_arg(run);
  run->add_option("PARAM", args, "At most six parameters, NAME=VALUE or VALUE");
  run->add_option("--context", context, "Group to run the action in (its parent by default)");
  json_flag(run);

  auto *params = app.add_subcommand("params", "Describe the parameters of an action");
  path_arg(params);
  json_flag(params);

  auto *describe = app.add_subcommand("describe", "Describe a node");
  path_arg(describe);
  json_flag(describe);

  auto *instances = app.add_subcommand("instances", "List the valid instances of a node");
  path_arg(instances);
  json_flag(instances);

  auto *persistent = app.add_subcommand(
      "persistent", "List the persistent nodes with the action, context and parameters");
  json_flag(persistent);

  auto *refresh = app.add_subcommand("refresh", "Ask the daemon to refresh a group");
  path_arg(refresh);

  auto *status = app.add_subcommand("status", "Show the daemon's last status");
  json_flag(status);

  auto *snapshot = app.add_subcommand(
      "snapshot", "Write the whole tree in tavosim's tree format (tavosim --tree serves it)");
  snapshot->add_option("-o,--output", out_file, "File to write (standard output by default)");
  snapshot->add_option("--state", state_file,
                       "Also write the persistent calls as a tavosim state file (tavosim --state)");
  snapshot->add_option("--base", base_file,
                       "Tree file the daemon serves: keep its read-only marks, enum words and "
                       "action effects");

  // For the bash completion: the paths that continue a word, one a line.
  auto *complete = app.add_subcommand("complete-path", "");
  complete->group("");  // not listed in --help
  complete->add_option("WORD", path);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    int rc = app.exit(e);  // help and version print and give 0
    return rc == 0 ? kExitSuccess : kExitUsage;
  }

  CLI::App *sub = app.get_subcommands().front();
  o.command = sub->get_name();
  o.width = output_width(STDOUT_FILENO);
  // The library writes "Could not send request" on standard output when an
  // exchange fails. Standard output carries tavoctl's results alone (one
  // JSON document with --json), so the library's line goes to standard
  // error and the results go out at the end through a copy of the
  // descriptor.
  std::fflush(stdout);
  const int results_fd = ::dup(STDOUT_FILENO);
  if (results_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::cerr << "tavoctl: " << o.command << ": " << std::strerror(errno) << '\n';
    return kExitFile;
  }
  std::ostringstream results;
  o.out = &results;
  int rc = kExitSuccess;
  if (sub == complete) std::cerr.setstate(std::ios::failbit);  // completion stays quiet
  std::optional<tavo::Session> session = open_session(o, rc);
  if (!session) return rc;
  tavo::Session &s = *session;

  try {
    if (sub == tree) rc = cmd_tree(s, o, path, depth);
    if (sub == get) rc = cmd_get(s, o, paths);
    if (sub == set) rc = cmd_set(s, o, path, value);
    if (sub == run) rc = cmd_run(s, o, path, context, args);
    if (sub == params) rc = cmd_params(s, o, path);
    if (sub == describe) rc = cmd_describe(s, o, path);
    if (sub == instances) rc = cmd_instances(s, o, path);
    if (sub == persistent) rc = cmd_persistent(s, o);
    if (sub == refresh) rc = cmd_refresh(s, o, path);
    if (sub == status) rc = cmd_status(s, o);
    if (sub == snapshot) rc = cmd_snapshot(s, o, out_file, state_file, base_file);
    if (sub == complete) rc = cmd_complete_path(s, o, path);
  } catch (const Failure &f) {
    rc = report_failure(o, f);
  } catch (const UsageError &e) {
    std::cerr << "tavoctl: " << o.command << " " << path << ": " << e.what() << '\n';
    rc = kExitUsage;
  }
  // What was gathered goes out also after a failure (get with several paths).
  const std::string text = results.str();
  FILE *out = ::fdopen(results_fd, "w");
  bool written = out != nullptr && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (out != nullptr && std::fclose(out) != 0) written = false;
  if (!written) {
    std::cerr << "tavoctl: " << o.command << ": cannot write the output: " << std::strerror(errno)
              << '\n';
    return kExitFile;
  }
  return rc;
}
