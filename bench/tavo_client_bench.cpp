// SPDX-License-Identifier: MIT
// Benchmarks of core/tavo_client.cpp: every request call as one round trip
// against a minimal daemon loop (a thread on the library's frame functions)
// on loopback port 4001, beside the raw round trip of the same two frames;
// and the heap allocations per call after TAVO_init.
#include <array>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "servers.h"
#include "tavo_api.h"

namespace {

using namespace tavo_bench;

constexpr const char *kFloor = "tavo_client/floor/raw_round_trip";

// The caller's storage of every call, at the sizes the calls require.
struct Outputs {
  node_tag_t tag = 0;
  char name[TAVO_NAME_LEN] = "ipv4_address";
  node_tag_t ctags[TAVO_MAX_CHILD_TAGS];
  unsigned int ucount = 0;
  TAVO_node_info node_info;
  int instances[TAVO_MAX_INSTANCES];
  int count = 0;
  char val[TAVO_VALUE_LEN] = "192.168.1.7";
  char params[TAVO_MAX_PARAMS][TAVO_VALUE_LEN];
  node_tag_t new_tags[TAVO_MAX_NEW_TAGS];
  TAVO_param_info param_info;
  node_tag_t gtags[TAVO_MAX_PERSISTENT];
  TAVO_persistency_info pinfo;
  TAVO_status_t code = 0;
  char status_text[TAVO_STATUS_STRING_LEN];

  Outputs() {
    for (auto &row : params) {
      std::memset(row, 'p', sizeof row - 1);
      row[sizeof row - 1] = '\0';
    }
  }
};

Outputs out;

struct Call {
  const char *name;
  TAVO_status_t (*run)();
};

const std::array<Call, 15> kCalls = {{
    {"TAVO_get_node_tag", [] { return TAVO_get_node_tag(7, out.name, &out.tag, 2); }},
    {"TAVO_get_node_name", [] { return TAVO_get_node_name(42, out.name, 1); }},
    {"TAVO_get_child_tags", [] { return TAVO_get_child_tags(42, out.ctags, &out.ucount, 0); }},
    {"TAVO_get_parent_tag", [] { return TAVO_get_parent_tag(42, &out.tag); }},
    {"TAVO_get_node_description", [] { return TAVO_get_node_description(42, &out.node_info); }},
    {"TAVO_get_valid_instances",
     [] { return TAVO_get_valid_instances(7, out.name, out.instances, &out.count); }},
    {"TAVO_get_property_val", [] { return TAVO_get_property_val(7, 42, out.val, sizeof out.val); }},
    {"TAVO_set_property_val", [] { return TAVO_set_property_val(7, 42, out.val, 11); }},
    {"TAVO_do_action", [] { return TAVO_do_action(7, 43, out.params, out.new_tags); }},
    {"TAVO_do_action/no_new_tags", [] { return TAVO_do_action(7, 43, out.params, nullptr); }},
    {"TAVO_get_param_info", [] { return TAVO_get_param_info(43, &out.param_info); }},
    {"TAVO_get_persistent_nodes",
     [] {
       out.count = TAVO_MAX_PERSISTENT;
       return TAVO_get_persistent_nodes(out.gtags, &out.count);
     }},
    {"TAVO_get_persistence_info", [] { return TAVO_get_persistence_info(42, &out.pinfo); }},
    {"TAVO_refresh_group", [] { return TAVO_refresh_group(7); }},
    {"TAVO_get_last_status", [] { return TAVO_get_last_status(&out.code, out.status_text); }},
}};

// The daemon thread on port 4001 and an initialised client, made once.
bool client_ready(benchmark::State &state) {
  if (!frame_daemon_ready(state)) return false;
  static const TAVO_status_t init = [] {
    TAVO_status_t s = TAVO_init();
    at_exit([] { TAVO_exit(); });
    return s;
  }();
  if (init != TAVO_STATUS_SUCCESS)
    state.SkipWithError(("TAVO_init: status " + std::to_string(init)).c_str());
  return init == TAVO_STATUS_SUCCESS;
}

// The call and the raw round trip alternate in one loop (see PairedTimes).
void round_trip(benchmark::State &state, const Call &call) {
  if (!client_ready(state)) return;
  pin_thread(kClientCpu);
  RawRoundTrip raw;
  if (!raw.connected()) {
    state.SkipWithError("cannot connect to the ping-pong server on loopback");
    return;
  }
  auto run = [&call] { return call.run() == TAVO_STATUS_SUCCESS; };
  if (run_paired(
          state, run, [&raw] { return raw(); },
          (std::string(call.name) + " or the raw exchange failed").c_str()))
    describe(state, {{"median_ns", "@floor_median_ns", "<=1.05"}});
}

void allocations(benchmark::State &state) {
  if (!client_ready(state)) return;
  if (!allocations_counted()) {
    state.SkipWithError("the malloc hook is off (sanitizer build)");
    return;
  }
  for (const Call &c : kCalls) c.run();  // first-use work of the C library
  AllocationCounter counted;
  for (auto _ : state) {
    counted.start();
    for (const Call &c : kCalls) c.run();
    counted.stop();
  }
  double calls = static_cast<double>(state.iterations()) * kCalls.size();
  state.counters["allocs_per_call"] = static_cast<double>(counted.calls()) / calls;
  state.counters["bytes_per_call"] = static_cast<double>(counted.bytes()) / calls;
  describe(state, {{"allocs_per_call", "", "==0"}, {"bytes_per_call", "", "==0"}});
}

const bool registered = [] {
  benchmark::RegisterBenchmark(kFloor, raw_round_trip)->Unit(benchmark::kMicrosecond);
  for (const Call &c : kCalls)
    benchmark::RegisterBenchmark((std::string("tavo_client/round_trip/") + c.name).c_str(),
                                 round_trip, c)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("tavo_client/allocations/every_call", allocations)
      ->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
