// SPDX-License-Identifier: MIT
// The main of every benchmark binary. Before any thread starts it raises the
// descriptor limit and enters private network and mount namespaces (so that
// the client's fixed port 4001 and "/etc/tavo.conf" are the benchmark's own);
// then it runs Google Benchmark with a short default duration.
//
//   --smoke (or TAVO_BENCH_SMOKE=1): every benchmark once, briefly, for CI.
//   TAVO_BENCH_NO_NAMESPACE=1: stay in the host's namespaces; benchmarks
//   that need port 4001 skip.
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_process.h"
#include "bench_support.h"
#include "private_ns.h"

namespace {

// The daemon-at-scale runs hold a thousand client connections.
void raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

bool env_set(const char *name) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

}  // namespace

int main(int argc, char **argv) {
  bool smoke = env_set("TAVO_BENCH_SMOKE");
  bool min_time_given = false, warmup_given = false;
  std::vector<char *> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--smoke") {
      smoke = true;
      continue;
    }
    if (a.starts_with("--benchmark_min_time")) min_time_given = true;
    if (a.starts_with("--benchmark_min_warmup_time")) warmup_given = true;
    args.push_back(argv[i]);
  }
  // Long enough for a stable mean of a 30 us round trip, short enough that
  // every benchmark of every binary runs in well under two minutes.
  std::string min_time = smoke ? "--benchmark_min_time=0.000001" : "--benchmark_min_time=0.2";
  if (!min_time_given) args.insert(args.begin() + 1, min_time.data());
  // The first benchmark of a binary would otherwise also pay for the
  // CPU's clock ramping up and for cold caches.
  std::string warmup = "--benchmark_min_warmup_time=0.05";
  if (!smoke && !warmup_given) args.insert(args.begin() + 1, warmup.data());

  raise_descriptor_limit();
  std::string ns_error = "TAVO_BENCH_NO_NAMESPACE is set";
  if (!env_set("TAVO_BENCH_NO_NAMESPACE")) {
    tavo_test::enter_private_namespaces();
    ns_error = tavo_test::private_namespace_error();
  }
  tavo_bench::set_process(smoke, ns_error);
  tavo_bench::sample_request(TAVO_API_FIRST);  // builds the samples before anything counts

  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  tavo_bench::run_at_exit();
  benchmark::Shutdown();
  return 0;
}
