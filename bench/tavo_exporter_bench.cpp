// SPDX-License-Identifier: MIT
// Benchmark of tools/exporter: a scrape of 1,000 integer properties (the
// collector's reads with cached tags, and the exposition text) beside
// 1,000 TAVO_get_property_val calls of the same properties on the same
// connection, alternating against one tavosim on a free port, which the
// exporter's own settings name (TAVO_TCP_PORT), with its default bound on
// every call (TAVO_set_timeout, 5 s) for both. Their ratio is what the
// exporter adds to the reads it cannot avoid. No namespace is needed.
#include <string>
#include <tavo/tavo.hpp>

#include "bench_support.h"
#include "collector.h"
#include "daemon_settings.h"
#include "exposition.h"
#include "server.h"

namespace {

using namespace tavo_bench;

constexpr int kGroups = 10, kPerGroup = 100;  // 1,000 properties
constexpr node_tag_t kGroupTag = 10, kPropertyTag = 1000;

// Groups G0..G9 (tags 10..19), each with properties P0..P99 (tags from 1000).
std::string tree_json() {
  std::string t = R"({"nodes": [)";
  for (int g = 0; g < kGroups; ++g) {
    t += (g ? "," : "") + std::string(R"({"kind": "group", "name": "G)") + std::to_string(g) +
         R"(", "tag": )" + std::to_string(kGroupTag + g) + R"(, "children": [)";
    for (int p = 0; p < kPerGroup; ++p)
      t += (p ? "," : "") + std::string(R"({"kind": "property", "name": "P)") + std::to_string(p) +
           R"(", "datatype": "integer", "value": )" + std::to_string(g * 1000 + p) +
           R"(, "tag": )" + std::to_string(kPropertyTag + g * kPerGroup + p) + "}";
    t += "]}";
  }
  return t + "]}";
}

bool daemon_ready(benchmark::State &state) {
  static const std::string error = [] {
    try {
      tavosim::Options o;
      o.port = 0;  // a free one, handed to the library as the exporter does
      o.tree_json = tree_json();
      auto *server = new tavosim::EmbeddedServer(tavosim::start(o));
      at_exit([server] { delete server; });
      tavo_exporter::DaemonSettings settings;  // the exporter's defaults
      settings.port = server->port();
      tavo_exporter::apply_daemon_settings(settings);
      return std::string();
    } catch (const std::exception &e) {
      return std::string("tavosim does not start: ") + e.what();
    }
  }();
  if (!error.empty()) state.SkipWithError(error.c_str());
  return error.empty();
}

void scrape_1000(benchmark::State &state) {
  if (!daemon_ready(state)) return;
  pin_thread(kClientCpu);
  // A long rediscovery age: every measured scrape reads with cached tags.
  static tavo_exporter::Walker walker({{}, std::chrono::milliseconds(0), std::chrono::hours(24)});
  const auto far = tavo_exporter::Clock::time_point::max();
  if (!walker.scrape(far).scrape.up) {  // connects and finds the tags
    state.SkipWithError("the first scrape fails");
    return;
  }
  std::size_t bytes = 0;
  auto scrape = [&] {
    tavo_exporter::WalkResult r = walker.scrape(far);
    bytes = tavo_exporter::render(r.scrape, "bench").size();
    return r.scrape.up && r.scrape.samples.size() == kGroups * kPerGroup;
  };
  auto calls = [] {
    char val[TAVO_VALUE_LEN];
    bool ok = true;
    for (int g = 0; g < kGroups; ++g)
      for (int p = 0; p < kPerGroup; ++p)
        ok = TAVO_get_property_val(kGroupTag + g, kPropertyTag + g * kPerGroup + p, val,
                                   sizeof val) == TAVO_STATUS_SUCCESS &&
             ok;
    return ok;
  };
  if (!run_paired(state, scrape, calls, "a scrape or a call fails")) return;
  state.counters["exposition_bytes"] = static_cast<double>(bytes);
  describe(state, {{"median_ns", "@floor_median_ns", "<=1.3"}, {"exposition_bytes", "", ""}});
}

const bool registered = [] {
  benchmark::RegisterBenchmark("tavo_exporter/scrape_1000_properties", scrape_1000)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
