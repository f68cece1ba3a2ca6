// SPDX-License-Identifier: MIT
// Benchmarks of include/tavo/tavo.hpp: each tavo::Session call beside the C
// call it wraps, alternating in one loop against the same daemon thread on
// port 4001, so that their ratio is the cost of the C++ layer alone.
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <tavo/tavo.hpp>
#include <vector>

#include "bench_support.h"
#include "servers.h"

namespace {

using namespace tavo_bench;

struct CStorage {
  char val[TAVO_VALUE_LEN];
  char params[TAVO_MAX_PARAMS][TAVO_VALUE_LEN];
  node_tag_t tags[TAVO_MAX_NEW_TAGS];
  unsigned int count;
  TAVO_node_info info;
  TAVO_param_info param_info;
  CStorage() {
    for (auto &row : params) {
      std::memset(row, 'p', sizeof row - 1);
      row[sizeof row - 1] = '\0';
    }
  }
};

CStorage c;
const std::vector<std::string> kParams(TAVO_MAX_PARAMS, std::string(TAVO_VALUE_LEN - 1, 'p'));
tavo::Session *session = nullptr;
// The C calls go on the session's own connection: the calls it wraps.
TAVO_conn *conn() {
  return session->connection();
}

struct Pair {
  const char *name;
  void (*cpp)();  // throws tavo::Error
  TAVO_status_t (*c)();
};

const std::array<Pair, 6> kPairs = {{
    {"get", [] { benchmark::DoNotOptimize(session->get(7, 42)); },
     [] { return TAVO_conn_get_property_val(conn(), 7, 42, c.val, sizeof c.val); }},
    {"set", [] { session->set(7, 42, "192.168.1.7"); },
     [] {
       return TAVO_conn_set_property_val(conn(), 7, 42, std::strcpy(c.val, "192.168.1.7"), 11);
     }},
    {"run", [] { benchmark::DoNotOptimize(session->run(7, 43, kParams)); },
     [] { return TAVO_conn_do_action(conn(), 7, 43, c.params, c.tags); }},
    {"child_tags", [] { benchmark::DoNotOptimize(session->child_tags(42)); },
     [] { return TAVO_conn_get_child_tags(conn(), 42, c.tags, &c.count, 0); }},
    {"describe", [] { benchmark::DoNotOptimize(session->describe(42)); },
     [] { return TAVO_conn_get_node_description(conn(), 42, &c.info); }},
    {"params", [] { benchmark::DoNotOptimize(session->params(43)); },
     [] { return TAVO_conn_get_param_info(conn(), 43, &c.param_info); }},
}};

bool session_ready(benchmark::State &state) {
  if (!frame_daemon_ready(state)) return false;
  static const std::string error = [] {
    try {
      session = new tavo::Session;
      at_exit([] { delete session; });
      return std::string();
    } catch (const tavo::Error &e) {
      return std::string("tavo::Session: ") + e.what();
    }
  }();
  if (!error.empty()) state.SkipWithError(error.c_str());
  return error.empty();
}

void cpp_beside_c(benchmark::State &state, const Pair &pair) {
  if (!session_ready(state)) return;
  pin_thread(kClientCpu);
  auto cpp = [&pair] {
    try {
      pair.cpp();
      return true;
    } catch (const tavo::Error &) {
      return false;
    }
  };
  auto c_call = [&pair] { return pair.c() == TAVO_STATUS_SUCCESS; };
  if (run_paired(state, cpp, c_call,
                 (std::string("tavo::Session::") + pair.name + " failed").c_str()))
    describe(state, {{"median_ns", "@floor_median_ns", "<=1.02"}});
}

// 1,000 gets in one get_all call (a window of 64 requests in flight)
// beside the same 1,000 gets made one at a time, on the same session.
constexpr int kManyGets = 1000;

void get_all_beside_one_at_a_time(benchmark::State &state) {
  if (!session_ready(state)) return;
  pin_thread(kClientCpu);
  const std::vector<tavo::NodeRef> refs(kManyGets, tavo::NodeRef{7, 42});
  auto pipelined = [&refs] {
    try {
      benchmark::DoNotOptimize(session->get_all(refs));
      return true;
    } catch (const tavo::Error &) {
      return false;
    }
  };
  auto one_at_a_time = [&refs] {
    try {
      for (const tavo::NodeRef &r : refs) benchmark::DoNotOptimize(session->get(r));
      return true;
    } catch (const tavo::Error &) {
      return false;
    }
  };
  if (run_paired(state, pipelined, one_at_a_time, "tavo::Session::get_all failed"))
    describe(state, {{"median_ns", "@floor_median_ns", ""}});
}

const bool registered = [] {
  benchmark::RegisterBenchmark("tavo_hpp/Session::get_all_1000_vs_get",
                               get_all_beside_one_at_a_time)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  for (const Pair &p : kPairs)
    benchmark::RegisterBenchmark((std::string("tavo_hpp/Session::") + p.name).c_str(), cpp_beside_c,
                                 p)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
