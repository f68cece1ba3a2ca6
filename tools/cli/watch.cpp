// SPDX-License-Identifier: MIT
// watch: properties polled at an interval, a time-stamped line for the
// first values and for every change, until the count of polls is reached
// or a signal (Ctrl-C) ends it. Paths are looked up once; every poll is one
// exchange a property.
#include <sys/time.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "commands.h"
#include "format.h"
#include "walk.h"

namespace tavoctl {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// Local time with milliseconds and the offset: 2026-05-01T10:00:00.123+0200.
std::string timestamp(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()) % 1000;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03d%s", date, static_cast<int>(ms.count()), zone);
  return out;
}

// Sleeps until `until`, in short steps so that a signal is heeded at once.
void sleep_until(std::chrono::steady_clock::time_point until) {
  while (!stop_requested()) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
}

struct Reading {
  std::optional<std::string> value;
  std::optional<tavo::Error> error;
  bool operator==(const Reading &r) const {
    return value == r.value && (error ? r.error && r.error->code() == error->code() : !r.error);
  }
};

}  // namespace

int cmd_watch(tavo::Session &s, const Options &o, const std::vector<std::string> &paths,
              double interval, long count) {
  StopOnSignal stop;
  std::vector<tavo::NodeRef> refs;
  for (const auto &p : paths) refs.push_back(locate(s, p));
  std::vector<std::optional<Reading>> last(paths.size());
  const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(interval));
  auto next = std::chrono::steady_clock::now();
  for (long poll = 0; (count == 0 || poll < count) && !stop_requested(); ++poll) {
    if (poll > 0) {
      next += step;
      sleep_until(next);
      if (stop_requested()) break;
    }
    const std::string when = timestamp(Clock::now());
    for (std::size_t i = 0; i < refs.size(); ++i) {
      Reading r;
      try {
        r.value = s.get(refs[i].parent, refs[i].tag);
      } catch (const tavo::Error &e) {
        if (e.connection_lost()) throw Failure{paths[i], e};
        r.error = e;
      }
      if (last[i] && *last[i] == r) continue;
      last[i] = r;
      if (o.json) {
        Json j = {{"time", when}, {"path", paths[i]}};
        if (r.value)
          j["value"] = *r.value;
        else
          j["error"] = {{"code", r.error->code()}, {"text", r.error->text()}};
        *o.out << json_text(j, true);
      } else {
        *o.out << when << ' ' << printable(paths[i]) << " = "
               << (r.value ? printable(*r.value) : "<" + r.error->text() + ">") << '\n';
      }
    }
    if (!o.flush()) return kExitFile;
  }
  return kExitSuccess;
}

}  // namespace tavoctl
