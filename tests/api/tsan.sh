#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The thread tests of the connections under ThreadSanitizer: a build of
# the library and of that one test binary with -fsanitize=thread (clang),
# then every test case of it. Any report fails the run.
#   tests/api/tsan.sh [BUILD_DIR]          (default build-tsan)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$top/build-tsan}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVO_SANITIZE_THREAD=ON \
  -DTAVO_WERROR=ON -DTAVO_BUILD_TOOLS=OFF -DTAVO_BUILD_BENCH=OFF -DTAVO_BUILD_PYTHON=OFF >/dev/null
ninja -C "$build" api_conn_thread_test
TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" \
  "$build/tests/api/api_conn_thread_test"
