// SPDX-License-Identifier: MIT
#include "cli.h"

#include <tavo/tavo_api.h>
#include <tavo/tavo_conn.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <span>

#include "format.h"
#include "params.h"

namespace tavoctl {
namespace {

constexpr const char *kPaths =
    "Paths name a node from the root, name by name (/Port/Network/IPAddress);\n"
    "#TAG names a node by its tag (#12), and #TAG/Name walks on from it.\n";

const std::string kExitCodes =
    "Exit codes:\n"
    "  0        success (diff: the trees are the same)\n"
    "  1        usage error (the command line cannot be used); diff: the trees differ\n"
    "  2        no daemon answers on 127.0.0.1 at the port used\n"
    "           (diff: 2 also for a usage error of diff)\n"
    "  3        the connection to the daemon failed during a call\n"
    "  4        the output file cannot be written\n"
    "  5        a path names no node\n"
    "  6        an input file (diff, batch) cannot be read or is not one\n"
    "  10 + N   status N (1..14) from the daemon, or found before sending:\n"
    "           16 invalid value, 17 out of range, 18 invalid number of\n"
    "           characters, 19 parameter missing, 20 read-only property, ...\n"
    "  25       a status outside 0..14\n";

// A whole decimal number in [lo, hi], or nothing.
std::optional<long> whole_number(const std::string &text, long lo, long hi) {
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi)
    return std::nullopt;
  return v;
}

// Seconds as "2", "0.5" or "1e-1"; not negative, not infinite.
std::optional<double> seconds(const std::string &text) {
  if (text.empty()) return std::nullopt;
  char *end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v) || v < 0 || v > 86400.0 * 365)
    return std::nullopt;
  return v;
}

// Edits that turn a into b, a swap of two neighbours counting as one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

// Every subcommand, in the order --help lists them: its name and line of
// help, its arguments and options, and what it runs. The names listed are
// the ones a usage error offers.
struct Subcommand {
  enum class Path { own, first_of_paths, none };  // what path() names after parsing

  const char *name;
  const char *what;
  bool listed;    // offered in usage errors (the completion helpers are not)
  bool in_batch;  // also a line of a batch file
  Path path;
  void (*setup)(CommandLine &c, CLI::App *sub);
  // What runs it; nullptr for batch, which main runs (run_batch).
  int (*run)(CommandLine &c, tavo::Session *s, const Options &o);

  static std::span<const Subcommand> all();
  static void path_arg(CommandLine &c, CLI::App *sub, bool required = true) {
    auto *opt = sub->add_option("PATH", c.path_, "The node (/A/B or #TAG)");
    if (required) opt->required();
  }
};

std::span<const Subcommand> Subcommand::all() {
  using P = Path;
  using C = CommandLine;
  using S = tavo::Session;
  static const Subcommand table[] = {
      {"tree", "Show the tree under PATH (the root by default)", true, true, P::own,
       [](C &c, CLI::App *sub) {
         path_arg(c, sub, false);
         sub->add_option("--depth", c.depth_text_, "Levels below PATH to show (all by default)");
         sub->add_flag("--brief", c.brief_,
                       "Names, kinds and values only (no descriptions, types or limits)");
       },
       [](C &c, S *s, const Options &o) {
         return cmd_tree(*s, o, c.path_, c.depth_, c.brief_);
       }},
      {"walk", "Print PATH = VALUE for every property under PATH, in tree order", true, true,
       P::own, [](C &c, CLI::App *sub) { path_arg(c, sub, false); },
       [](C &c, S *s, const Options &o) { return cmd_walk(*s, o, c.path_); }},
      {"get", "Print the values of properties", true, true, P::first_of_paths,
       [](C &c, CLI::App *sub) {
         sub->add_option("PATH", c.paths_, "Properties to read")->required();
       },
       [](C &c, S *s, const Options &o) { return cmd_get(*s, o, c.paths_); }},
      {"set", "Set the value of a property", true, true, P::own,
       [](C &c, CLI::App *sub) {
         path_arg(c, sub);
         sub->add_option("VALUE", c.value_, "The new value")->required();
       },
       [](C &c, S *s, const Options &o) { return cmd_set(*s, o, c.path_, c.value_); }},
      {"run", "Run an action; prints the tags of the nodes it created", true, true, P::own,
       [](C &c, CLI::App *sub) {
         sub->footer(
             "Parameters are NAME=VALUE, or VALUE for the parameter at that position\n"
             "(use NAME=VALUE for a value that starts with NAME=). They are checked\n"
             "against the action's parameter descriptions before anything is sent:\n"
             "mandatory ones present, integers within limits, booleans true or false,\n"
             "enumerations from the list, IPv4 addresses, string lengths.\n\n" +
             kExitCodes);
         path_arg(c, sub);
         sub->add_option("PARAM", c.args_, "At most six parameters, NAME=VALUE or VALUE");
         sub->add_option("--context", c.context_,
                         "Group to run the action in (its parent by default)");
       },
       [](C &c, S *s, const Options &o) {
         return cmd_run(*s, o, c.path_, c.context_, c.args_);
       }},
      {"params", "Describe the parameters of an action", true, true, P::own,
       [](C &c, CLI::App *sub) { path_arg(c, sub); },
       [](C &c, S *s, const Options &o) { return cmd_params(*s, o, c.path_); }},
      {"describe", "Describe a node", true, true, P::own,
       [](C &c, CLI::App *sub) { path_arg(c, sub); },
       [](C &c, S *s, const Options &o) { return cmd_describe(*s, o, c.path_); }},
      {"instances", "List the valid instances of a node", true, true, P::own,
       [](C &c, CLI::App *sub) { path_arg(c, sub); },
       [](C &c, S *s, const Options &o) { return cmd_instances(*s, o, c.path_); }},
      {"persistent", "List the persistent nodes with the action, context and parameters", true,
       true, P::none, [](C &, CLI::App *) {},
       [](C &, S *s, const Options &o) { return cmd_persistent(*s, o); }},
      {"refresh", "Ask the daemon to refresh a group", true, true, P::own,
       [](C &c, CLI::App *sub) { path_arg(c, sub); },
       [](C &c, S *s, const Options &o) { return cmd_refresh(*s, o, c.path_); }},
      {"status", "Show the port used and the daemon's last status", true, true, P::none,
       [](C &, CLI::App *) {}, [](C &, S *s, const Options &o) { return cmd_status(*s, o); }},
      {"snapshot", "Write the whole tree in tavosim's tree format (tavosim --tree serves it)",
       true, true, P::none,
       [](C &c, CLI::App *sub) {
         sub->add_option("-o,--output", c.out_file_,
                         "File to write (standard output by default)");
         sub->add_option(
             "--state", c.state_file_,
             "Also write the persistent calls as a tavosim state file (tavosim --state)");
         sub->add_option("--base", c.base_file_,
                         "Tree file the daemon serves: keep its read-only marks, enum words and "
                         "action effects");
       },
       [](C &c, S *s, const Options &o) {
         return cmd_snapshot(*s, o, c.out_file_, c.state_file_, c.base_file_);
       }},
      {"diff", "Compare two snapshots, or a snapshot and the live tree (-), by path", true, true,
       P::none,
       [](C &c, CLI::App *sub) {
         sub->add_option("A", c.diff_a_, "A snapshot file, or - for the live tree")->required();
         sub->add_option("B", c.diff_b_, "A snapshot file, or - for the live tree")->required();
         sub->footer(
             "One line a difference: \"+ PATH\" added in B, \"- PATH\" removed, \"~ PATH\"\n"
             "changed, with the values. Exit 0 when the trees are the same, 1 when they\n"
             "differ, 2 or more on trouble (the table below).\n\n" +
             kExitCodes);
       },
       [](C &c, S *s, const Options &o) { return cmd_diff(s, o, c.diff_a_, c.diff_b_); }},
      {"watch", "Print a time-stamped line for the first values and every change", true, true,
       P::first_of_paths,
       [](C &c, CLI::App *sub) {
         sub->add_option("PATH", c.paths_, "Properties to watch")->required();
         sub->add_option("--interval", c.interval_text_, "Seconds between polls (default 1)");
         sub->add_option("--count", c.count_text_, "Polls to make (default 0: until Ctrl-C)");
       },
       [](C &c, S *s, const Options &o) {
         return cmd_watch(*s, o, c.paths_, c.interval_, c.count_);
       }},
      {"batch", "Run tavoctl commands from FILE (- for standard input), one a line", true, false,
       P::none,
       [](C &c, CLI::App *sub) {
         sub->add_option("FILE", c.file_, "The commands, without \"tavoctl\"")->required();
         sub->add_flag("--keep-going", c.keep_going_, "Go on after a failed command");
         sub->footer(
             "All commands share one connection. A line is a command as on the command\n"
             "line ('...' and \"...\" quote); a line that starts with # is a comment.\n"
             "The first failure ends the run (all lines with --keep-going, but a lost\n"
             "connection ends it always); the exit code is the first failure's. With\n"
             "batch --json every JSON document is one line (JSON Lines). watch needs\n"
             "--count here: without it, it would never end.\n\n" +
             kExitCodes);
       },
       nullptr},
      // For the bash completion: paths that continue a word, and words for
      // the arguments of set and run. Not listed in --help.
      {"complete-path", "", false, true, P::own,
       [](C &c, CLI::App *sub) {
         sub->group("");
         sub->add_option("WORD", c.path_);
       },
       [](C &c, S *s, const Options &o) { return cmd_complete_path(*s, o, c.path_); }},
      {"complete-arg", "", false, true, P::own,
       [](C &c, CLI::App *sub) {
         sub->group("");
         sub->add_option("PATH", c.path_);
         sub->add_option("WORD", c.value_);
       },
       [](C &c, S *s, const Options &o) {
         return cmd_complete_arg(*s, o, c.path_, c.value_);
       }},
  };
  return table;
}

namespace {

// The subcommand of that name, or nullptr.
const Subcommand *find_subcommand(std::string_view name) {
  for (const Subcommand &sub : Subcommand::all())
    if (name == sub.name) return &sub;
  return nullptr;
}

// "tree, walk, ..., batch": the names usage errors offer.
std::string command_list() {
  std::string list;
  for (const Subcommand &sub : Subcommand::all()) {
    if (!sub.listed) continue;
    if (!list.empty()) list += ", ";
    list += sub.name;
  }
  return list;
}

// The command a mistyped word was meant to be: the one nearest to it, one
// edit away for a short word and two for a longer one; "" when none is
// that near or two are equally near.
std::string nearest_command(std::string word) {
  for (char &c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t most = word.size() <= 4 ? 1 : 2;
  std::string best;
  std::size_t best_distance = most + 1;
  bool tie = false;
  for (const Subcommand &sub : Subcommand::all()) {
    if (!sub.listed) continue;
    const std::string_view command = sub.name;
    const std::size_t d = edit_distance(word, command);
    if (d < best_distance) {
      best = command;
      best_distance = d;
      tie = false;
    } else if (d == best_distance) {
      tie = true;
    }
  }
  return tie ? std::string() : best;
}

}  // namespace

CommandLine::CommandLine(bool in_batch) : in_batch_(in_batch), app_(std::make_unique<CLI::App>()) {
  CLI::App &app = *app_;
  app.description(
      "tavoctl: the tree of the adapter-management daemon tavo2d at your fingertips.\n" +
      std::string(kPaths));
  app.name("tavoctl");
  app.footer(kExitCodes);
  // Options the subcommands do not know go to the program: global options
  // are taken before or after the subcommand.
  app.fallthrough();
  app.allow_extras();
  app.add_flag("--json", g_.json,
               "One JSON document on standard output (watch, and batch --json: one a line, "
               "JSON Lines)");
  app.add_flag("-q,--quiet", g_.quiet,
               "Values and errors only: no table headings, no progress line");
  app.add_flag("--wide", g_.wide, "On a terminal too, show whole values (never cut)");
  if (!in_batch) {
    app.add_flag("-v,--verbose", g_.verbose,
                 "Say on standard error which port is used and where it came from");
    app.add_option("--port", g_.port,
                   "The daemon's TCP port (else TAVO_TCP_PORT, /etc/tavo.conf, 4001)");
    app.add_option("--timeout", g_.timeout, "Seconds each call may take (default 10; 0: no limit)");
    app.add_option("--window", window_text_,
                   "Requests in flight at once in tree, walk, snapshot, diff - and batch (default "
                   "64; 1: one at a time, for a daemon that would not keep up)");
    app.set_version_flag("--version", "tavoctl " TAVO_LIBRARY_VERSION
                                      "\nlibtavo " TAVO_LIBRARY_VERSION " (built against)");
  }

  for (const Subcommand &entry : Subcommand::all()) {
    if (in_batch && !entry.in_batch) continue;
    CLI::App *sub = app.add_subcommand(entry.name, entry.what);
    sub->allow_extras();
    sub->footer(kExitCodes);
    entry.setup(*this, sub);
  }
}

int CommandLine::usage(const std::string &message) const {
  std::cerr << "tavoctl: " << origin_ << (command_.empty() ? "" : command_ + ": ") << message
            << '\n';
  return is("diff") ? kExitNoDaemon : kExitUsage;  // diff's 1 says "they differ"
}

void CommandLine::reset() {
  // CLI11 clears its own results when it parses again; the variables it
  // writes keep the last line's values unless set back here.
  g_ = Globals{};
  command_.clear();
  path_ = "/";
  value_.clear();
  context_.clear();
  out_file_.clear();
  state_file_.clear();
  base_file_.clear();
  file_.clear();
  depth_text_.clear();
  window_text_.clear();
  interval_text_ = "1";
  count_text_ = "0";
  paths_.clear();
  args_.clear();
  diff_a_.clear();
  diff_b_.clear();
  depth_ = -1;
  interval_ = 1;
  count_ = 0;
  keep_going_ = false;
  brief_ = false;
}

int CommandLine::parse(const std::vector<std::string> &args) {
  CLI::App &app = *app_;
  reset();
  try {
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e) == 0 ? kExitSuccess : kExitUsage;
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e) == 0 ? kExitSuccess : kExitUsage;
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e) == 0 ? kExitSuccess : kExitUsage;
  } catch (const CLI::ParseError &e) {
    auto subs = app.get_subcommands();
    if (!subs.empty()) command_ = subs.front()->get_name();
    std::string what = e.what();
    // "--port: 1 required TEXT missing" and the like.
    if (what.find("requires") != std::string::npos || what.find("required") != std::string::npos)
      return usage(what + " (see tavoctl " + command_ + (command_.empty() ? "" : " ") + "--help)");
    return usage(what);
  }
  auto subs = app.get_subcommands();
  std::vector<std::string> extra = app.remaining();
  if (subs.empty()) {
    if (!extra.empty() && !extra.front().starts_with("-")) {
      if (std::string near = nearest_command(extra.front()); !near.empty())
        return usage("\"" + extra.front() + "\" is no command; did you mean " + near +
                     "? (tavoctl --help)");
      return usage("\"" + extra.front() + "\" is no command; the commands are " + command_list() +
                   " (tavoctl --help)");
    }
    if (!extra.empty()) return usage("unknown option " + extra.front() + " (tavoctl --help)");
    return usage("which command? One of " + command_list() + " (tavoctl --help)");
  }
  command_ = subs.front()->get_name();
  for (const auto &x : subs.front()->remaining()) extra.push_back(x);
  if (!extra.empty()) {
    const std::string &x = extra.front();
    return usage((x.starts_with("-") ? "unknown option " : "one argument too many: ") + x +
                 " (tavoctl " + command_ + " --help)");
  }
  switch (find_subcommand(command_)->path) {
    case Subcommand::Path::own:
      break;
    case Subcommand::Path::first_of_paths:
      path_ = paths_.front();
      break;
    case Subcommand::Path::none:
      path_.clear();
      break;
  }
  try {
    check_numbers();
  } catch (const UsageError &e) {
    return usage(e.what());
  }
  // The lines after a watch that never ends would never run.
  if (in_batch_ && is("watch") && count_ == 0)
    return usage("in a batch, watch needs --count N: without it, it never ends");
  return -1;
}

void CommandLine::check_numbers() {
  if (!depth_text_.empty()) {
    auto d = whole_number(depth_text_, 0, INT32_MAX);
    if (!d)
      throw UsageError("--depth takes a number of levels, 0 or more (not \"" + depth_text_ + "\")");
    depth_ = static_cast<int>(*d);
  }
  if (!g_.port.empty() && TAVO_parse_port(g_.port.c_str(), &g_.port_number) != TAVO_STATUS_SUCCESS)
    throw UsageError("--port takes a TCP port, 1 to 65535 (not \"" + g_.port + "\")");
  if (!window_text_.empty()) {
    auto w = whole_number(window_text_, 1, TAVO_MAX_WINDOW);
    if (!w)
      throw UsageError("--window takes a number of requests, 1 to " +
                       std::to_string(TAVO_MAX_WINDOW) + " (not \"" + window_text_ + "\")");
    g_.window = static_cast<int>(*w);
  }
  if (!g_.timeout.empty()) {
    auto t = seconds(g_.timeout);
    if (!t || *t * 1000 > INT32_MAX)
      throw UsageError("--timeout takes seconds, 0 (no limit) or more (not \"" + g_.timeout +
                       "\")");
    g_.timeout_seconds = *t;
  }
  if (is("watch")) {
    auto i = seconds(interval_text_);
    if (!i || *i <= 0)
      throw UsageError("--interval takes seconds above 0 (not \"" + interval_text_ + "\")");
    interval_ = *i;
    auto c = whole_number(count_text_, 0, INT64_MAX);
    if (!c)
      throw UsageError("--count takes a number of polls, 0 (no end) or more (not \"" + count_text_ +
                       "\")");
    count_ = *c;
  }
}

int CommandLine::run(tavo::Session *session, const Options &o) {
  try {
    const Subcommand *sub = find_subcommand(command_);
    if (sub != nullptr && sub->run != nullptr) return sub->run(*this, session, o);
  } catch (const Failure &f) {
    return report_failure(o, f);
  } catch (const UsageError &e) {
    std::cerr << "tavoctl: " << o.origin << command_ << (path_.empty() ? "" : " " + path_) << ": "
              << e.what() << '\n';
    return kExitUsage;
  }
  std::cerr << "tavoctl: " << o.origin << command_ << ": not a command here\n";
  return kExitUsage;
}

std::vector<std::string> split_words(const std::string &line) {
  std::vector<std::string> words;
  std::size_t i = line.find_first_not_of(" \t\r");
  if (i == std::string::npos || line[i] == '#') return words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
        word += line[++i];
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      in_word = true;
      if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else {
        word += c;
      }
    }
  }
  if (quote != 0) throw UsageError(std::string("a quote ") + quote + " is not closed");
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace tavoctl
