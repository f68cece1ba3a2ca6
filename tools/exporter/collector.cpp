// SPDX-License-Identifier: MIT
#include "collector.h"

#include <charconv>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace tavo_exporter {
namespace {

// Thrown between two calls once the scrape's time is up.
struct DeadlineHit {};

void check_deadline(Clock::time_point deadline) {
  if (Clock::now() >= deadline) throw DeadlineHit{};
}

// The number an integer or boolean property stands for; none when the
// daemon's text is not one of its type.
std::optional<long long> number_of(tavo::DataType type, std::string_view value) {
  if (type == tavo::DataType::boolean) {
    if (value == "true") return 1;
    if (value == "false") return 0;
    return std::nullopt;
  }
  long long n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

}  // namespace

// ---- Walker -----------------------------------------------------------------

Walker::Walker(CollectorOptions options)
    : options_(std::move(options)), filter_(options_.patterns), secrets_(options_.export_secrets) {
  if (!options_.mapping) options_.mapping = std::make_shared<const Mapping>();
}

void Walker::connect() {
  conn_.reset();
  targets_valid_ = false;  // a new connection may be to a restarted daemon
  conn_ = std::make_unique<DaemonConn>(options_.port, options_.timeout, options_.window);
  slots_.resize(static_cast<std::size_t>(options_.window));
}

void Walker::discover(Clock::time_point deadline) {
  targets_valid_ = false;
  targets_.clear();
  ++discoveries_;
  const DaemonConn &s = *conn_;
  constexpr int kGroup = static_cast<int>(tavo::Kind::group);
  constexpr int kProperty = static_cast<int>(tavo::Kind::property);
  Mapping::Binder binder(*options_.mapping);
  std::vector<std::string> held_back;
  std::unordered_set<node_tag_t> seen{tavo::root_tag};
  std::unordered_set<std::string> paths;
  struct Pending {
    node_tag_t tag;
    std::vector<std::string> names;
  };
  // Depth first with an explicit stack, children pushed in reverse so that
  // the targets come out in the daemon's order. Groups and properties are
  // listed apart, so that actions cost no call and a group no pattern can
  // reach below is not entered.
  std::vector<Pending> stack{{tavo::root_tag, {}}};
  while (!stack.empty()) {
    Pending group = std::move(stack.back());
    stack.pop_back();
    std::vector<std::string> names = group.names;
    names.emplace_back();
    for (node_tag_t tag : s.child_tags(group.tag, kProperty)) {
      check_deadline(deadline);
      if (!seen.insert(tag).second) continue;  // a cycle in the daemon's answers
      names.back() = s.node_name(tag, kProperty);
      if (!filter_.matches(names)) continue;
      std::string path = join_path(names);
      if (!secrets_.allows(names)) {
        held_back.push_back(std::move(path));
        continue;
      }
      if (!paths.insert(path).second) continue;  // one sample per path
      const auto type = static_cast<tavo::DataType>(s.describe(tag).data_type);
      std::string why;
      std::optional<Binding> b = binder.bind(names, type, &why);
      if (!b) {
        if (!why.empty() && options_.log) options_.log(path + " left out: " + why);
        continue;
      }
      const MetricType mt = (*binder.families())[b->family].type;
      const bool number = mt == MetricType::gauge || mt == MetricType::counter;
      targets_.push_back({std::move(path), {group.tag, tag}, type, std::move(*b), number});
    }
    if (group.names.size() >= tavo::max_depth) continue;
    std::vector<node_tag_t> groups = s.child_tags(group.tag, kGroup);
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
      check_deadline(deadline);
      if (seen.contains(*it)) continue;
      names.back() = s.node_name(*it, kGroup);
      if (!filter_.may_match_below(names)) continue;
      seen.insert(*it);
      stack.push_back({*it, names});
    }
  }
  families_ = binder.families();
  targets_valid_ = true;
  discovered_at_ = Clock::now();
  if ((!held_back_ || *held_back_ != held_back) && options_.log) {
    std::string line = "held back as secrets (--export-secret lets one through):";
    for (const std::string &p : held_back) line += " " + p;
    if (held_back.empty()) line += " none";
    options_.log(line);
  }
  held_back_ = std::move(held_back);
}

bool Walker::read_all(Clock::time_point deadline, std::vector<Sample> &out, std::uint64_t &errors) {
  out.clear();
  out.reserve(targets_.size());
  bool all_read = true;
  const std::size_t n = targets_.size(), window = slots_.size();
  // Up to a window of reads in flight; the answers come back in order.
  std::size_t sent = 0, collected = 0;
  while (collected < n) {
    check_deadline(deadline);
    if (sent < n && sent - collected < window) {
      Slot &slot = slots_[sent % window];
      slot.target = sent;
      const Target &t = targets_[sent];
      conn_->queued(TAVO_conn_get_property_val(conn_->get(), t.ref.parent, t.ref.tag, slot.value,
                                               sizeof slot.value));
      ++sent;
      continue;
    }
    const Slot &slot = slots_[collected % window];
    const TAVO_status_t status = conn_->collect();
    ++collected;
    const Target &t = targets_[slot.target];
    if (status != TAVO_STATUS_SUCCESS) {
      ++errors;  // the daemon refused it: the node may be gone
      all_read = false;
      continue;
    }
    std::string value(slot.value, ::strnlen(slot.value, sizeof slot.value));
    if (!t.number) {
      out.push_back({t.binding, std::nullopt, std::move(value)});
    } else if (auto v = number_of(t.type, value)) {
      out.push_back({t.binding, v, {}});
    } else {
      ++errors;  // not a value of its type: left out rather than guessed
    }
  }
  return all_read;
}

WalkResult Walker::scrape(Clock::time_point deadline) {
  WalkResult r;
  const Clock::time_point start = Clock::now();
  try {
    if (!conn_) connect();
    if (!targets_valid_ || start - discovered_at_ >= options_.rediscover) discover(deadline);
    // A refused read may mean the tree has changed: the tags are found
    // again and read once more, in the same scrape.
    if (!read_all(deadline, r.scrape.samples, r.errors)) {
      discover(deadline);
      std::uint64_t again = 0;  // the same faults, counted once
      read_all(deadline, r.scrape.samples, again);
    }
    r.scrape.up = true;
    r.scrape.families = families_;
    last_failure_.clear();
  } catch (const ConnectionLost &e) {
    ++r.errors;
    r.scrape.samples.clear();
    conn_.reset();
    targets_valid_ = false;
    // Said once until the daemon answers again, not at every scrape.
    if (options_.log && last_failure_ != e.what()) options_.log(std::string("daemon: ") + e.what());
    last_failure_ = e.what();
  } catch (const Refused &) {
    // A navigation call the daemon refused: the connection stays, the tags
    // are suspect.
    ++r.errors;
    r.scrape.samples.clear();
    targets_valid_ = false;
  } catch (const DeadlineHit &) {
    r.deadline_hit = true;
    r.scrape.samples.clear();
    // Answers still in flight would meet the next scrape's requests.
    if (conn_ && conn_->pending() > 0) conn_.reset();
  } catch (const std::exception &e) {
    // Out of memory, say: this scrape fails, the exporter goes on.
    ++r.errors;
    r.scrape.samples.clear();
    conn_.reset();
    targets_valid_ = false;
    if (options_.log) options_.log(std::string("scrape failed: ") + e.what());
  }
  r.scrape.duration_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

// ---- Collector --------------------------------------------------------------

Collector::Collector(CollectorOptions options)
    : timeout_(options.timeout),
      walker_(std::move(options)),
      thread_([this] { run(); }),
      timekeeper_([this] { keep_time(); }) {}

Collector::~Collector() {
  stop(std::chrono::milliseconds::max());
}

bool Collector::stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  waiters_.clear();
  work_.notify_all();
  clock_.notify_all();
  const bool idle = grace == std::chrono::milliseconds::max()
                        ? (done_.wait(lock, [&] { return !running_; }), true)
                        : done_.wait_for(lock, grace, [&] { return !running_; });
  lock.unlock();
  if (timekeeper_.joinable()) timekeeper_.join();
  if (!idle) return false;
  if (thread_.joinable()) thread_.join();
  return true;
}

void Collector::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return wanted_ || stopping_; });
    if (stopping_) return;
    wanted_ = false;
    running_ = true;
    timeout_counted_ = false;
    const Clock::time_point deadline = deadline_;
    lock.unlock();
    WalkResult r = walker_.scrape(deadline);
    lock.lock();
    errors_ += r.errors + (r.deadline_hit && !timeout_counted_ ? 1 : 0);
    r.scrape.errors_total = errors_;
    running_ = false;
    // Every scrape still waiting arrived before this walk ended: it takes it.
    std::vector<Waiter> answered = std::move(waiters_);
    waiters_.clear();
    clock_.notify_all();
    done_.notify_all();
    lock.unlock();
    for (Waiter &w : answered) w.done(r.scrape);
    lock.lock();
  }
}

void Collector::keep_time() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto first =
        std::min_element(waiters_.begin(), waiters_.end(),
                         [](const Waiter &a, const Waiter &b) { return a.deadline < b.deadline; });
    if (first == waiters_.end()) {
      clock_.wait(lock);
      continue;
    }
    // A copy: the list may change while the lock is let go.
    const Clock::time_point next = first->deadline;
    if (clock_.wait_until(lock, next) != std::cv_status::timeout) continue;
    // The walk did not finish in time for these; it is counted once, by the
    // first scrape that gives up on it.
    const Clock::time_point now = Clock::now();
    std::vector<Waiter> late;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->deadline <= now) {
        late.push_back(std::move(*it));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
    if (late.empty()) continue;
    if (!timeout_counted_) {
      timeout_counted_ = true;
      ++errors_;
    }
    Scrape down;
    down.duration_seconds = std::chrono::duration<double>(timeout_).count();
    down.errors_total = errors_;
    lock.unlock();
    for (Waiter &w : late) w.done(down);
    lock.lock();
  }
}

void Collector::ask_locked(Clock::time_point deadline) {
  // A walk under way answers this scrape too; otherwise one is asked for
  // (and one asked for already, not yet started, is shared).
  if (!running_ && !wanted_) {
    wanted_ = true;
    deadline_ = deadline;
    work_.notify_one();
  }
}

void Collector::scrape(Done done) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  const Clock::time_point deadline =
      timeout_.count() > 0 ? Clock::now() + timeout_ : Clock::time_point::max();
  ask_locked(deadline);
  waiters_.push_back({deadline, std::move(done)});
  clock_.notify_all();
}

void Collector::warm_up() {
  std::lock_guard lock(mu_);
  ask_locked(timeout_.count() > 0 ? Clock::now() + timeout_ : Clock::time_point::max());
}

}  // namespace tavo_exporter
