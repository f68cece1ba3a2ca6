// SPDX-License-Identifier: MIT
// collector.h - reading the matched properties from the daemon.
//
// Walker does one scrape at a time on a connection of its own to the daemon
// (opened with the port and bound it is given): it keeps the connection
// between scrapes and makes a new one when it is lost, reads with a window
// of requests in flight, and keeps
// the tags of the matched properties, found by one walk of the tree. The
// tags are found again after a new connection (the daemon may have been
// restarted with another tree), after a read that the daemon refuses (the
// node is gone or has moved), and once they are older than `rediscover`
// (new nodes appear). A property whose path looks like a secret is not
// read at all unless an export_secrets pattern names it. Only reading calls
// are made: node tags, names,
// children, descriptions and property values; never a write, an action or
// a refresh.
//
// Collector serves scrapes from any number of HTTP threads with one thread
// of its own that owns the Walker: scrapes that arrive while a walk is under
// way are answered from that walk, and a scrape that the walk cannot answer
// within the timeout is answered with up = false.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tavo/tavo.hpp>
#include <thread>
#include <vector>

#include "daemon_conn.h"
#include "exposition.h"
#include "mapping.h"
#include "pattern.h"

namespace tavo_exporter {

using Clock = std::chrono::steady_clock;

struct CollectorOptions {
  std::vector<std::string> patterns;        // empty: every property
  std::chrono::milliseconds timeout{5000};  // a whole scrape; <= 0: none
  std::chrono::seconds rediscover{60};      // age at which tags are found again
  std::vector<std::string> export_secrets;  // secret-looking paths exported anyway
  std::shared_ptr<const Mapping> mapping;   // null: the default rule alone
  // Told of what a walk found worth a line: the properties held back as
  // secrets (names only), when they change, and properties a rule names
  // but cannot take. Called on the collector's thread.
  std::function<void(const std::string &)> log;
  int port = TAVO_PORT_CONFIGURED;  // the daemon's
  int window = 64;                  // reads in flight in a scrape
};

// What one walk found, and what went wrong in it.
struct WalkResult {
  Scrape scrape;              // errors_total unused here
  std::uint64_t errors = 0;   // failed calls and connects in this walk
  bool deadline_hit = false;  // stopped at the deadline
};

class Walker {
 public:
  explicit Walker(CollectorOptions options);
  // Never throws; gives up between two calls once `deadline` has passed.
  WalkResult scrape(Clock::time_point deadline);
  // How often the tags were found by a walk of the tree (for tests).
  [[nodiscard]] std::uint64_t discoveries() const noexcept { return discoveries_; }

 private:
  struct Target {
    std::string path;
    tavo::NodeRef ref;
    tavo::DataType type;
    Binding binding;
    bool number = false;  // a gauge or counter: the value is parsed
  };
  void connect();
  void discover(Clock::time_point deadline);
  // Reads every target; false when the daemon refused one (counted).
  bool read_all(Clock::time_point deadline, std::vector<Sample> &out, std::uint64_t &errors);

  CollectorOptions options_;
  PathFilter filter_;
  SecretGuard secrets_;
  std::unique_ptr<DaemonConn> conn_;
  // Where the answers in flight land, one a slot of the window.
  struct Slot {
    char value[TAVO_VALUE_LEN];
    std::size_t target;
  };
  std::vector<Slot> slots_;
  std::string last_failure_;  // as last logged
  std::vector<Target> targets_;
  std::shared_ptr<const std::vector<Family>> families_;
  std::optional<std::vector<std::string>> held_back_;  // as last logged
  bool targets_valid_ = false;
  Clock::time_point discovered_at_{};
  std::uint64_t discoveries_ = 0;
};

class Collector {
 public:
  using Done = std::function<void(const Scrape &)>;

  explicit Collector(CollectorOptions options);
  ~Collector();
  Collector(const Collector &) = delete;
  Collector &operator=(const Collector &) = delete;

  // One scrape's result, from the walk under way or a new one, handed to
  // `done` once: on the collector's thread when the walk ends, or on its
  // timekeeper's thread with up = false when the timeout comes first. Never
  // waits.
  void scrape(Done done);
  // Starts a walk that no scrape waits for (at start, so that the secrets
  // held back are named before the first scrape).
  void warm_up();
  // Stops the collector's threads, dropping the scrapes still waiting;
  // false when a walk still holds the walker after `grace` (a call of up to
  // one timeout, or without limit when the timeout is 0): the thread is
  // then left running and the process must end without destroying the
  // Collector.
  bool stop(std::chrono::milliseconds grace);

 private:
  struct Waiter {
    Clock::time_point deadline;
    Done done;
  };
  void run();
  void keep_time();
  void ask_locked(Clock::time_point deadline);

  const std::chrono::milliseconds timeout_;
  Walker walker_;  // the collector's thread only
  std::mutex mu_;
  std::condition_variable work_, done_, clock_;
  bool wanted_ = false;   // a scrape waits for a walk to start
  bool running_ = false;  // a walk is under way
  bool stopping_ = false;
  bool timeout_counted_ = false;  // a waiter of the current walk counted its timeout
  Clock::time_point deadline_{};  // of the walk to start
  std::uint64_t errors_ = 0;
  std::vector<Waiter> waiters_;
  std::thread thread_, timekeeper_;
};

}  // namespace tavo_exporter
