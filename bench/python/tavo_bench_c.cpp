// SPDX-License-Identifier: MIT
// tavo_bench_c.cpp - the C calls that python_session_bench.py sets
// Session.get against, run in a loop inside the same process. It links the
// same shared library as tavo._tavo, so it rides on the session that the
// Python side opened.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavo_api.h"

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;

void check(TAVO_status_t status) {
  if (status != TAVO_STATUS_SUCCESS)
    throw std::runtime_error("a C call failed with status " + std::to_string(status));
}

// n reads of one property; the nanoseconds they took.
long long get_loop(int parent, int tag, int n) {
  py::gil_scoped_release nogil;
  char val[TAVO_VALUE_LEN];
  Clock::time_point start = Clock::now();
  for (int i = 0; i < n; ++i) check(TAVO_get_property_val(parent, tag, val, sizeof val));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// n lookups of a path, name by name from the root, each with the read of the
// property found: what Session.get(path) asks of the daemon.
long long lookup_get_loop(const std::vector<std::string> &names, int n) {
  py::gil_scoped_release nogil;
  char val[TAVO_VALUE_LEN];
  Clock::time_point start = Clock::now();
  for (int i = 0; i < n; ++i) {
    node_tag_t parent = 0, tag = TAVO_ROOT_TAG;
    for (const std::string &name : names) {
      char field[TAVO_NAME_LEN] = {};
      name.copy(field, sizeof field - 1);
      parent = tag;
      check(TAVO_get_node_tag(parent, field, &tag, 0));
    }
    check(TAVO_get_property_val(parent, tag, val, sizeof val));
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

}  // namespace

PYBIND11_MODULE(tavo_bench_c, m) {
  m.def("get_loop", &get_loop);
  m.def("lookup_get_loop", &lookup_get_loop);
}
