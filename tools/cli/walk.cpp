// SPDX-License-Identifier: MIT
#include "walk.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <unordered_set>

#include "format.h"

namespace tavoctl {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kQuietFor = std::chrono::seconds(1);            // short walks stay silent
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);  // no flicker

bool progress_silenced = false;
volatile std::sig_atomic_t progress_shown = 0;  // a line stands on standard error
volatile std::sig_atomic_t stop_on_signal = 0;
volatile std::sig_atomic_t stop_signal = 0;

void on_signal(int sig) {
  if (progress_shown != 0) {
    static const char kClear[] = "\r\033[K";
    (void)!::write(STDERR_FILENO, kClear, sizeof kClear - 1);
    progress_shown = 0;
  }
  if (stop_on_signal != 0) {
    stop_signal = sig;
    return;
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::string join(const std::string &parent_path, const std::string &name) {
  return parent_path == "/" ? "/" + name : parent_path + "/" + name;
}

// The kinds of a group's children (in `children`, the daemon's order) that
// a walk without descriptions goes into: properties and groups, from the
// group's lists of each; any other child stays without a kind. The groups
// are asked for only when not every child is a property.
std::vector<std::optional<tavo::Kind>> kinds_of(tavo::Session &s, node_tag_t group,
                                                const std::vector<node_tag_t> &children) {
  std::vector<std::optional<tavo::Kind>> kinds(children.size());
  std::size_t known = 0;
  for (tavo::Kind kind : {tavo::Kind::property, tavo::Kind::group}) {
    if (known == children.size()) break;
    std::vector<node_tag_t> listed = s.child_tags(group, kind);
    std::sort(listed.begin(), listed.end());
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (kinds[i] || !std::binary_search(listed.begin(), listed.end(), children[i])) continue;
      kinds[i] = kind;
      ++known;
    }
  }
  return kinds;
}

}  // namespace

void silence_progress() {
  progress_silenced = true;
}

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: watch's sleep ends at once
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

StopOnSignal::StopOnSignal() {
  stop_on_signal = 1;
}

StopOnSignal::~StopOnSignal() {
  stop_on_signal = 0;
}

bool stop_requested() {
  return stop_signal != 0;
}

int stopped_by() {
  return stop_signal;
}

Progress::Progress(std::string what)
    : what_(std::move(what)),
      enabled_(!progress_silenced && ::isatty(STDERR_FILENO) != 0),
      start_(Clock::now()) {}

void Progress::tick(std::size_t count, const std::string &where) {
  if (!enabled_) return;
  auto now = Clock::now();
  if (now - start_ < kQuietFor || (shown_ && now - last_ < kRedrawEvery)) return;
  last_ = now;
  shown_ = true;
  progress_shown = 1;
  std::string line = "tavoctl: " + what_ + " " + std::to_string(count) + " nodes, at " + where;
  // One column short of the terminal's width, so that it never wraps; the
  // erase to the end of the line leaves nothing of a longer line before.
  winsize ws{};
  std::size_t width =
      ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col : 80;
  std::fprintf(stderr, "\r%s\033[K", ellipsize(printable(line), width - 1).c_str());
  std::fflush(stderr);
}

void Progress::done() {
  if (!shown_) return;
  shown_ = false;
  progress_shown = 0;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

std::vector<WalkedNode> walk(tavo::Session &s, const tavo::NodeRef &start, const std::string &path,
                             const WalkOptions &options) {
  Progress progress("walking");
  std::vector<WalkedNode> nodes;
  std::unordered_set<node_tag_t> seen;
  // Depth-first with an explicit stack: the daemon decides how deep the
  // tree is, not our call stack. Children are pushed in reverse so that
  // they come out in the daemon's order.
  struct Pending {
    node_tag_t tag, parent;
    int depth;
    std::string path;
    std::size_t parent_index;
    std::optional<tavo::Kind> kind;  // known from the parent's lists
  };
  std::vector<Pending> stack{{start.tag, start.parent, 0, path, SIZE_MAX, std::nullopt}};
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    if (!seen.insert(p.tag).second) continue;
    WalkedNode n;
    n.tag = p.tag;
    n.parent = p.parent;
    n.depth = p.depth;
    n.name = s.node_name(p.tag);
    // A child's path is known once its own name is.
    n.path = p.parent_index == SIZE_MAX ? p.path : join(nodes[p.parent_index].path, n.name);
    if (options.descriptions || !p.kind)
      n.info = s.describe(p.tag);
    else
      n.info.kind = *p.kind;
    if (n.info.kind == tavo::Kind::property && options.values) {
      try {
        n.value = s.get(p.parent, p.tag);
      } catch (const tavo::Error &e) {
        if (e.connection_lost()) throw;  // the connection is gone
        n.value_error = e;
      }
    }
    if (n.info.kind == tavo::Kind::action && options.params) n.params = s.params(p.tag);
    std::size_t index = nodes.size();
    if (p.parent_index != SIZE_MAX) nodes[p.parent_index].children.push_back(index);
    bool descend = options.max_depth < 0 || p.depth < options.max_depth;
    if (n.info.kind == tavo::Kind::group && descend) {
      n.expanded = true;
      const std::vector<node_tag_t> children = s.child_tags(p.tag);
      std::vector<std::optional<tavo::Kind>> kinds(children.size());
      if (!options.descriptions) kinds = kinds_of(s, p.tag, children);
      for (std::size_t i = children.size(); i-- > 0;) {
        // Without descriptions, a child that is neither a property nor a
        // group holds nothing the walk shows.
        if (!options.descriptions && !kinds[i]) continue;
        stack.push_back({children[i], p.tag, p.depth + 1, {}, index, kinds[i]});
      }
    }
    nodes.push_back(std::move(n));
    progress.tick(nodes.size(), nodes.back().path);
  }
  return nodes;
}

}  // namespace tavoctl
