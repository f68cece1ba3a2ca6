// SPDX-License-Identifier: MIT
#include "walk.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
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
// a walk without descriptions goes into: properties and groups (and, for
// every kind, actions), from the group's lists of each; any other child
// stays without a kind. A list is asked for only while some child's kind
// is not known.
std::vector<std::optional<tavo::Kind>> kinds_of(tavo::Session &s, node_tag_t group,
                                                const std::vector<node_tag_t> &children,
                                                bool every_kind) {
  std::vector<std::optional<tavo::Kind>> kinds(children.size());
  std::size_t known = 0;
  for (tavo::Kind kind : {tavo::Kind::property, tavo::Kind::group, tavo::Kind::action}) {
    if (known == children.size() || (kind == tavo::Kind::action && !every_kind)) break;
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

namespace {

// A node's valid instances, or none where the daemon gives none.
std::vector<int> instances_of(tavo::Session &s, node_tag_t parent, const std::string &name) {
  try {
    return s.instances(parent, name);
  } catch (const tavo::Error &e) {
    if (e.connection_lost()) throw;
    return {};
  }
}

// Each answer awaited before the next request: for a daemon that would not
// keep up with more, and where a pipelined walk met a refusal, whose error
// the walk then meets as it always has.
std::vector<WalkedNode> walk_one_at_a_time(tavo::Session &s, const tavo::NodeRef &start,
                                           const std::string &path, const WalkOptions &options) {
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
    if (options.instances) n.instances = instances_of(s, p.parent, n.name);
    std::size_t index = nodes.size();
    if (p.parent_index != SIZE_MAX) nodes[p.parent_index].children.push_back(index);
    bool descend = options.max_depth < 0 || p.depth < options.max_depth;
    if (n.info.kind == tavo::Kind::group && descend) {
      n.expanded = true;
      const std::vector<node_tag_t> children = s.child_tags(p.tag);
      std::vector<std::optional<tavo::Kind>> kinds(children.size());
      if (!options.descriptions) kinds = kinds_of(s, p.tag, children, options.every_kind);
      for (std::size_t i = children.size(); i-- > 0;) {
        // Without descriptions, a child that is neither a property nor a
        // group holds nothing the walk shows, unless every kind is walked
        // (it is then described).
        if (!options.descriptions && !options.every_kind && !kinds[i]) continue;
        stack.push_back({children[i], p.tag, p.depth + 1, {}, index, kinds[i]});
      }
    }
    nodes.push_back(std::move(n));
    progress.tick(nodes.size(), nodes.back().path);
  }
  return nodes;
}

// The walk with a window of requests in flight, a level of the tree at a
// time: every node of a level is asked its name (and description, where
// needed) together, then its value, parameters, instances or children.
// The nodes are put in pre-order at the end. A value the daemon refuses is
// asked again alone at the end, so that its error carries the daemon's
// text as it always has; any other refusal gives nothing (the caller walks
// again one request at a time, and meets it there).
class PipelinedWalk {
 public:
  PipelinedWalk(tavo::Session &s, const WalkOptions &options) : s_(s), o_(options) {}

  std::optional<std::vector<WalkedNode>> run(const tavo::NodeRef &start, const std::string &path) {
    Progress progress("walking");
    Slot first;
    first.n.tag = start.tag;
    first.n.parent = start.parent;
    first.n.path = path;
    slots_.push_back(std::move(first));
    seen_.insert(start.tag);
    for (std::size_t level_begin = 0; level_begin < slots_.size();) {
      const std::size_t level_end = slots_.size();
      for (chunk_ = level_begin; chunk_ < level_end; chunk_ += kChunk) {
        const std::size_t end = std::min(chunk_ + kChunk, level_end);
        rooms_.clear();
        rooms_.resize(end - chunk_);
        if (!names_and_kinds(end) || !what_each_holds(end)) return std::nullopt;
        for (std::size_t i = chunk_; i < end; ++i) children_of(i);
        progress.tick(end, slots_[end - 1].n.path);
      }
      level_begin = level_end;
    }
    return in_pre_order();
  }

 private:
  // Nodes asked about together: bounds the room their answers take.
  static constexpr std::size_t kChunk = 512;

  struct Slot {
    WalkedNode n;
    std::optional<tavo::Kind> kind;  // known from the parent's lists
    std::vector<std::size_t> kids;   // indices into slots_
    std::size_t parent_index = SIZE_MAX;
    bool value_refused = false;
  };

  // The answers of one node's requests, kept until they are read.
  struct Room {
    std::array<char, TAVO_NAME_LEN> name{};
    TAVO_node_info info{};
    std::array<char, TAVO_VALUE_LEN> value{};
    std::unique_ptr<TAVO_param_info> params;
    std::vector<int> instances;
    int instance_count = 0;
    std::vector<node_tag_t> tags[4];  // any kind, properties, groups, actions
    unsigned counts[4] = {0, 0, 0, 0};
  };

  // What a refusal of a request means.
  enum class Use {
    kNeeded,     // the walk cannot go on: it is walked again one at a time
    kValue,      // the value is asked again alone at the end
    kInstances,  // the node has none
  };

  // The requests of one step, run with the window.
  struct Step {
    std::vector<std::function<TAVO_status_t()>> calls;
    std::vector<std::pair<Use, std::size_t>> uses;  // and the slot
    template <typename F>
    void add(F f, Use use = Use::kNeeded, std::size_t slot = 0) {
      calls.emplace_back(std::move(f));
      uses.emplace_back(use, slot);
    }
  };

  // False when the daemon refused a request the walk needs.
  bool run_step(Step &step) {
    constexpr TAVO_status_t kNotCollected = INT32_MIN;
    std::vector<TAVO_status_t> statuses(step.calls.size(), kNotCollected);
    auto refused = [&](std::size_t i) {
      return statuses[i] != TAVO_STATUS_SUCCESS && statuses[i] != kNotCollected;
    };
    s_.pipelined(
        o_.window, [&](std::size_t i) { return step.calls[i](); }, statuses);
    bool whole = true;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      if (!refused(i)) continue;
      auto [use, slot] = step.uses[i];
      if (use == Use::kNeeded) whole = false;
      if (use == Use::kValue) slots_[slot].value_refused = true;
      if (use == Use::kInstances) room(slot).instance_count = 0;
    }
    return whole;
  }

  Room &room(std::size_t slot) { return rooms_[slot - chunk_]; }

  bool wants_description(const Slot &slot) const { return o_.descriptions || !slot.kind; }

  bool descends(const Slot &slot) const { return o_.max_depth < 0 || slot.n.depth < o_.max_depth; }

  // Names, and descriptions where the kind is not known; what a node of a
  // known kind holds goes with them.
  bool names_and_kinds(std::size_t end) {
    Step step;
    TAVO_conn *c = s_.connection();
    for (std::size_t i = chunk_; i < end; ++i) {
      Room &r = room(i);
      const node_tag_t tag = slots_[i].n.tag;
      step.add([c, tag, &r] {
        return TAVO_conn_get_node_name(c, tag, r.name.data(), static_cast<int>(tavo::Kind::any));
      });
      if (wants_description(slots_[i]))
        step.add([c, tag, &r] { return TAVO_conn_get_node_description(c, tag, &r.info); });
      else
        holdings(step, i, *slots_[i].kind);
    }
    if (!run_step(step)) return false;
    for (std::size_t i = chunk_; i < end; ++i) {
      Slot &slot = slots_[i];
      const Room &r = room(i);
      slot.n.name = text_of(r.name.data(), r.name.size());
      if (slot.parent_index != SIZE_MAX)
        slot.n.path = join(slots_[slot.parent_index].n.path, slot.n.name);
      if (wants_description(slot)) {
        slot.n.info = tavo::node_info(r.info);
      } else {
        slot.n.info.kind = *slot.kind;
      }
    }
    return true;
  }

  // What needed the name or the described kind: the holdings of described
  // nodes, and instances.
  bool what_each_holds(std::size_t end) {
    Step step;
    TAVO_conn *c = s_.connection();
    for (std::size_t i = chunk_; i < end; ++i) {
      if (wants_description(slots_[i])) holdings(step, i, slots_[i].n.info.kind);
      if (!o_.instances) continue;
      Room &r = room(i);
      r.instances.resize(TAVO_MAX_INSTANCES);
      std::array<char, TAVO_NAME_LEN> name = r.name;
      const node_tag_t parent = slots_[i].n.parent;
      step.add(
          [c, parent, name, &r]() mutable {
            return TAVO_conn_get_valid_instances(c, parent, name.data(), r.instances.data(),
                                                 &r.instance_count);
          },
          Use::kInstances, i);
    }
    if (!run_step(step)) return false;
    for (std::size_t i = chunk_; i < end; ++i) {
      Slot &slot = slots_[i];
      Room &r = room(i);
      if (slot.n.info.kind == tavo::Kind::property && o_.values && !slot.value_refused)
        slot.n.value = text_of(r.value.data(), r.value.size());
      if (slot.n.info.kind == tavo::Kind::action && o_.params && r.params)
        slot.n.params = tavo::param_list(*r.params);
      if (o_.instances)
        slot.n.instances.assign(
            r.instances.begin(),
            r.instances.begin() + std::clamp(r.instance_count, 0, TAVO_MAX_INSTANCES));
    }
    return true;
  }

  // The requests for what a node of `kind` holds: its value, its
  // parameters or its children.
  void holdings(Step &step, std::size_t i, tavo::Kind kind) {
    Room &r = room(i);
    const node_tag_t tag = slots_[i].n.tag, parent = slots_[i].n.parent;
    TAVO_conn *c = s_.connection();
    if (kind == tavo::Kind::property && o_.values) {
      step.add(
          [c, parent, tag, &r] {
            return TAVO_conn_get_property_val(c, parent, tag, r.value.data(), TAVO_VALUE_LEN);
          },
          Use::kValue, i);
    } else if (kind == tavo::Kind::action && o_.params) {
      r.params = std::make_unique<TAVO_param_info>();
      r.params->param_count = 0;
      TAVO_param_info *info = r.params.get();
      step.add([c, tag, info] { return TAVO_conn_get_param_info(c, tag, info); });
    } else if (kind == tavo::Kind::group && descends(slots_[i])) {
      // By kind as well when the kinds come from the lists (a walk
      // without descriptions).
      const tavo::Kind kinds[4] = {tavo::Kind::any, tavo::Kind::property, tavo::Kind::group,
                                   tavo::Kind::action};
      const int lists = o_.descriptions ? 1 : o_.every_kind ? 4 : 3;
      for (int k = 0; k < lists; ++k) {
        r.tags[k].resize(TAVO_MAX_CHILD_TAGS);
        const int selector = static_cast<int>(kinds[k]);
        step.add([c, tag, &r, k, selector] {
          return TAVO_conn_get_child_tags(c, tag, r.tags[k].data(), &r.counts[k], selector);
        });
      }
    }
  }

  // The children of slot i, as slots of the next level.
  void children_of(std::size_t i) {
    if (slots_[i].n.info.kind != tavo::Kind::group || !descends(slots_[i])) return;
    slots_[i].n.expanded = true;
    Room &r = room(i);
    auto listed = [&](int k) {
      const std::size_t n = std::min<std::size_t>(r.counts[k], TAVO_MAX_CHILD_TAGS);
      std::vector<node_tag_t> v(r.tags[k].begin(), r.tags[k].begin() + static_cast<long>(n));
      std::sort(v.begin(), v.end());
      return v;
    };
    std::vector<node_tag_t> properties, groups, actions;
    if (!o_.descriptions) {
      properties = listed(1);
      groups = listed(2);
      if (o_.every_kind) actions = listed(3);
    }
    const std::size_t count = std::min<std::size_t>(r.counts[0], TAVO_MAX_CHILD_TAGS);
    for (std::size_t k = 0; k < count; ++k) {
      const node_tag_t child = r.tags[0][k];
      std::optional<tavo::Kind> kind;
      if (!o_.descriptions) {
        // A child that is neither a property nor a group holds nothing the
        // walk shows, unless every kind is walked: an action is known from
        // its list, anything else is described.
        if (std::binary_search(properties.begin(), properties.end(), child))
          kind = tavo::Kind::property;
        else if (std::binary_search(groups.begin(), groups.end(), child))
          kind = tavo::Kind::group;
        else if (std::binary_search(actions.begin(), actions.end(), child))
          kind = tavo::Kind::action;
        else if (!o_.every_kind)
          continue;
      }
      if (!seen_.insert(child).second) continue;
      Slot next;
      next.n.tag = child;
      next.n.parent = slots_[i].n.tag;
      next.n.depth = slots_[i].n.depth + 1;
      next.kind = kind;
      next.parent_index = i;
      slots_[i].kids.push_back(slots_.size());
      slots_.push_back(std::move(next));
    }
  }

  // The nodes in pre-order, each refused value asked again alone on the
  // way, in that order.
  std::vector<WalkedNode> in_pre_order() {
    std::vector<WalkedNode> nodes;
    nodes.reserve(slots_.size());
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, SIZE_MAX}};  // slot, parent's node
    while (!stack.empty()) {
      const auto [i, parent] = stack.back();
      stack.pop_back();
      const std::size_t index = nodes.size();
      if (parent != SIZE_MAX) nodes[parent].children.push_back(index);
      Slot &slot = slots_[i];
      if (slot.value_refused) {
        try {
          slot.n.value = s_.get(slot.n.parent, slot.n.tag);
        } catch (const tavo::Error &e) {
          if (e.connection_lost()) throw;
          slot.n.value_error = e;
        }
      }
      nodes.push_back(std::move(slot.n));
      for (auto k = slot.kids.rbegin(); k != slot.kids.rend(); ++k) stack.push_back({*k, index});
    }
    return nodes;
  }

  static std::string text_of(const char *field, std::size_t width) {
    return std::string(field, ::strnlen(field, width));
  }

  tavo::Session &s_;
  const WalkOptions &o_;
  std::vector<Slot> slots_;
  std::vector<Room> rooms_;
  std::size_t chunk_ = 0;  // the first slot of the chunk whose rooms these are
  std::unordered_set<node_tag_t> seen_;
};

}  // namespace

void renew(tavo::Session &s, const tavo::Error &lost) {
  try {
    s = tavo::Session(s.port(), s.timeout());
  } catch (const tavo::Error &) {
    throw lost;  // the daemon is gone: the first failure is the one to tell
  }
}

std::vector<WalkedNode> walk(tavo::Session &s, const tavo::NodeRef &start, const std::string &path,
                             const WalkOptions &options) {
  if (options.window > 1) {
    try {
      PipelinedWalk pipelined(s, options);
      if (auto nodes = pipelined.run(start, path)) return std::move(*nodes);
    } catch (const tavo::Error &e) {
      // A daemon that did not answer within the bound is not asked the
      // whole walk again, one request at a time: that would wait the bound
      // twice before saying so.
      if (!e.connection_lost() || e.reason() == TAVO_REASON_TIMEOUT) throw;
      renew(s, e);
    }
  }
  return walk_one_at_a_time(s, start, path, options);
}

}  // namespace tavoctl
