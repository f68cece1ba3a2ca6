// SPDX-License-Identifier: MIT
// tavo_bench_c.cpp - the C calls that python_session_bench.py sets the
// Python module against, run in loops inside the same process and linked to
// the same shared library as tavo._tavo: reads on a connection of their
// own, of the kind a tavo.Session holds (non-blocking, each request waited
// for with poll()), or a blocking one as a plain C client opens it; and the
// same from several threads at once, each on its own connection.
#include <poll.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavo_api.h"

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;

long long ns_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// Waits on the descriptor until the oldest request is answered (or, with
// nothing in flight, the handshake is done); its status.
TAVO_status_t wait_one(TAVO_conn *c) {
  for (;;) {
    if (TAVO_conn_process(c) != TAVO_STATUS_SUCCESS) return TAVO_STATUS_FAILURE;
    if (TAVO_conn_pending(c) == 0) {
      if (TAVO_conn_events(c) == 0) return TAVO_STATUS_SUCCESS;
    } else {
      TAVO_status_t status = TAVO_STATUS_FAILURE;
      int r = TAVO_conn_collect(c, &status);
      if (r != 0) return r > 0 ? status : TAVO_STATUS_FAILURE;
    }
    int want = TAVO_conn_events(c);
    if (want == 0) continue;  // answers are in
    struct pollfd p = {TAVO_conn_socket(c), 0, 0};
    if (want & TAVO_WANT_READ) p.events |= POLLIN;
    if (want & TAVO_WANT_WRITE) p.events |= POLLOUT;
    (void)::poll(&p, 1, -1);
  }
}

// A connection to port, closed when it goes out of scope: non-blocking
// (each call then waited for by wait_one), or blocking.
class Conn {
 public:
  Conn(int port, bool nonblock) : nonblock_(nonblock) {
    TAVO_status_t s = TAVO_conn_open(&c_, port, 0, nonblock ? TAVO_CONN_NONBLOCK : 0);
    if (s == TAVO_STATUS_SUCCESS && nonblock) s = wait_one(c_);
    if (s != TAVO_STATUS_SUCCESS) {
      std::string why = c_ ? TAVO_conn_error(c_) : "out of memory";
      TAVO_conn_close(c_);
      throw std::runtime_error("TAVO_conn_open: " + why);
    }
  }
  // A request call's status, its answer waited for on a non-blocking one.
  TAVO_status_t done(TAVO_status_t queued) const {
    if (!nonblock_ || queued != TAVO_STATUS_SUCCESS) return queued;
    return wait_one(c_);
  }
  ~Conn() { TAVO_conn_close(c_); }
  Conn(const Conn &) = delete;
  Conn &operator=(const Conn &) = delete;
  TAVO_conn *get() const { return c_; }

 private:
  TAVO_conn *c_ = nullptr;
  bool nonblock_;
};

bool read_n(const Conn &c, int parent, int tag, int n) {
  char val[TAVO_VALUE_LEN];
  for (int i = 0; i < n; ++i)
    if (c.done(TAVO_conn_get_property_val(c.get(), parent, tag, val, sizeof val)) !=
        TAVO_STATUS_SUCCESS)
      return false;
  return true;
}

// n reads of one property on a connection of its own; the nanoseconds they took.
long long get_loop(int port, int parent, int tag, int n, bool nonblock) {
  py::gil_scoped_release nogil;
  Conn c(port, nonblock);
  Clock::time_point start = Clock::now();
  if (!read_n(c, parent, tag, n)) throw std::runtime_error("a C read failed");
  return ns_since(start);
}

// n lookups of a path, name by name from the root, each with the read of
// the property found: what Session.get(path) asks of the daemon.
long long lookup_get_loop(int port, const std::vector<std::string> &names, int n) {
  py::gil_scoped_release nogil;
  Conn c(port, true);
  char val[TAVO_VALUE_LEN];
  Clock::time_point start = Clock::now();
  for (int i = 0; i < n; ++i) {
    node_tag_t parent = 0, tag = TAVO_ROOT_TAG;
    for (const std::string &name : names) {
      char field[TAVO_NAME_LEN] = {};
      name.copy(field, sizeof field - 1);
      parent = tag;
      if (c.done(TAVO_conn_get_node_tag(c.get(), parent, field, &tag, 0)) != TAVO_STATUS_SUCCESS)
        throw std::runtime_error("a C lookup failed");
    }
    if (c.done(TAVO_conn_get_property_val(c.get(), parent, tag, val, sizeof val)) !=
        TAVO_STATUS_SUCCESS)
      throw std::runtime_error("a C read failed");
  }
  return ns_since(start);
}

// `threads` threads, each with a connection of its own, n reads each, all
// started together; the nanoseconds from the start until the last ended.
long long threads_loop(int port, int parent, int tag, int threads, int n) {
  py::gil_scoped_release nogil;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < threads; ++i) conns.push_back(std::make_unique<Conn>(port, true));
  std::vector<std::thread> pool;
  std::vector<char> ok(static_cast<std::size_t>(threads), 0);
  Clock::time_point start = Clock::now();
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&, i] { ok[i] = read_n(*conns[i], parent, tag, n); });
  for (std::thread &t : pool) t.join();
  long long took = ns_since(start);
  for (char good : ok)
    if (!good) throw std::runtime_error("a C read failed");
  return took;
}

}  // namespace

PYBIND11_MODULE(tavo_bench_c, m) {
  m.def("get_loop", &get_loop);
  m.def("lookup_get_loop", &lookup_get_loop);
  m.def("threads_loop", &threads_loop);
}
