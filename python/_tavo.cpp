// SPDX-License-Identifier: MIT
// _tavo.cpp - the compiled half of the Python module `tavo`, over tavo.hpp.
//
// It holds the one tavo::Session of the process and offers the calls the
// Python half (tavo/__init__.py) builds its API on: path lookup, the node
// calls by tag, and one call that reads everything a Node needs. Each call
// drops the GIL for its exchanges and takes the core's own lock, since the
// C layer keeps one connection and its calls must not overlap, while other
// Python threads may run meanwhile.
//
// A failure leaves as RawError(code, detail, last_code, last_text, lost,
// elapsed_ms, path): the Python half picks the exception class from it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tavo.hpp"

namespace py = pybind11;

namespace {

// A failed call with what the Python half needs to name it: the path it
// concerned and how long it took (a call that ran out of time is told from
// a lost connection by that alone: both shut the connection).
struct Failure {
  tavo::Error error;
  std::string path;
  double elapsed_ms;
};

using Clock = std::chrono::steady_clock;

PyObject *raw_error_type = nullptr;  // tavo._tavo.RawError, made at import

// Everything the walk and Session.run read about one node, in one call:
// (name, kind, data type, minval, maxval, description, value or None).
using NodeFacts = std::tuple<std::string, std::string, std::string, int, int, std::string,
                             std::optional<std::string>>;

class Core {
 public:
  // TAVO_init, bounded by timeout_ms when it is not negative (0: no limit).
  explicit Core(int timeout_ms) {
    run_locked("", [&] {
      if (timeout_ms >= 0)
        session_.emplace(std::chrono::milliseconds(timeout_ms));
      else
        session_.emplace();
      return 0;
    });
  }

  void close() {
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> lock(mutex_);
    session_.reset();  // TAVO_exit
  }
  bool live() const { return session_.has_value(); }

  std::pair<int, int> lookup(const std::string &path) {
    return run_locked(path, [&] {
      tavo::NodeRef ref = s().lookup(path);
      return std::make_pair(static_cast<int>(ref.parent), static_cast<int>(ref.tag));
    });
  }

  std::string get(int parent, int tag, const std::string &path) {
    return run_locked(path, [&] { return s().get(parent, tag); });
  }

  void set(int parent, int tag, const std::string &value, const std::string &path) {
    run_locked(path, [&] {
      s().set(parent, tag, value);
      return 0;
    });
  }

  NodeFacts facts(int parent, int tag, const std::string &path) {
    return run_locked(path, [&] {
      std::string name = s().node_name(tag);
      tavo::NodeInfo info = s().describe(tag);
      std::optional<std::string> value;
      if (info.kind == tavo::Kind::property) value = s().get(parent, tag);
      return NodeFacts{std::move(name),
                       std::string(tavo::to_string(info.kind)),
                       std::string(tavo::to_string(info.data_type)),
                       info.minval,
                       info.maxval,
                       std::move(info.description),
                       std::move(value)};
    });
  }

  std::vector<int> children(int tag, const std::string &path) {
    return run_locked(path, [&] {
      std::vector<node_tag_t> tags = s().child_tags(tag);
      return std::vector<int>(tags.begin(), tags.end());
    });
  }

  int parent_of(int tag, const std::string &path) {
    return run_locked(path, [&] { return static_cast<int>(s().parent_tag(tag)); });
  }

  std::string name_of(int tag, const std::string &path) {
    return run_locked(path, [&] { return s().node_name(tag); });
  }

  std::string path_of(int tag) {
    return run_locked("#" + std::to_string(tag), [&] { return s().path_of(tag); });
  }

  std::vector<int> instances(int parent, const std::string &name, const std::string &path) {
    return run_locked(path, [&] { return s().instances(parent, name); });
  }

  // (mandatory, name, description, data type, list, minval, maxval) each.
  std::vector<std::tuple<bool, std::string, std::string, std::string, std::string, int, int>>
  params(int action, const std::string &path) {
    return run_locked(path, [&] {
      std::vector<std::tuple<bool, std::string, std::string, std::string, std::string, int, int>>
          out;
      for (tavo::Param &p : s().params(action))
        out.emplace_back(p.mandatory, std::move(p.name), std::move(p.description),
                         std::string(tavo::to_string(p.type)), std::move(p.list), p.minval,
                         p.maxval);
      return out;
    });
  }

  std::vector<int> run(int context, int action, const std::vector<std::string> &rows,
                       const std::string &path) {
    return run_locked(path, [&] {
      std::vector<tag_t> made = s().run(context, action, rows);
      return std::vector<int>(made.begin(), made.end());
    });
  }

  std::vector<int> persistent_nodes() {
    return run_locked("", [&] {
      std::vector<node_tag_t> tags = s().persistent_nodes();
      return std::vector<int>(tags.begin(), tags.end());
    });
  }

  // (action, context, the six parameter rows).
  std::tuple<int, int, std::vector<std::string>> persistence(int node) {
    return run_locked("#" + std::to_string(node), [&] {
      tavo::Persistence p = s().persistence(node);
      return std::make_tuple(static_cast<int>(p.action), static_cast<int>(p.context),
                             std::vector<std::string>(p.params.begin(), p.params.end()));
    });
  }

  void refresh(int group, const std::string &path) {
    run_locked(path, [&] {
      s().refresh(group);
      return 0;
    });
  }

  std::pair<int, std::string> status() {
    return run_locked("", [&] {
      tavo::LastStatus last = s().last_status();
      return std::make_pair(static_cast<int>(last.code), std::move(last.text));
    });
  }

 private:
  // Runs `call` without the GIL and under the core's lock, and turns a
  // tavo::Error into RawError once the GIL is held again.
  template <typename F>
  auto run_locked(const std::string &path, F &&call) -> decltype(call()) {
    std::optional<Failure> failure;
    std::optional<decltype(call())> result;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(mutex_);
      Clock::time_point start = Clock::now();
      try {
        result.emplace(call());
      } catch (const tavo::Error &e) {
        std::chrono::duration<double, std::milli> took = Clock::now() - start;
        failure.emplace(Failure{e, path, took.count()});
      }
    }
    if (failure) raise(*failure);
    return std::move(*result);
  }

  [[noreturn]] static void raise(const Failure &f) {
    const tavo::Error &e = f.error;
    py::object last_code = py::none(), last_text = py::none();
    if (e.last_status()) {
      last_code = py::int_(e.last_status()->code);
      last_text = py::str(e.last_status()->text);
    }
    py::tuple args = py::make_tuple(e.code(), e.text(), e.detail(), last_code, last_text,
                                    e.connection_lost(), f.elapsed_ms, f.path);
    PyErr_SetObject(raw_error_type, args.ptr());
    throw py::error_already_set();
  }

  // The live session; calls on a closed core fail as tavo.hpp's do.
  tavo::Session &s() {
    if (!session_) throw tavo::Error(TAVO_STATUS_NOT_INITIALIZED, "the session is closed");
    return *session_;
  }

  std::mutex mutex_;
  std::optional<tavo::Session> session_;
};

}  // namespace

PYBIND11_MODULE(_tavo, m) {
  m.doc() =
      "The compiled half of tavo: one connection to the daemon, by tag. Use the tavo module "
      "itself; this one has no stable API.";
  raw_error_type = PyErr_NewException("tavo._tavo.RawError", PyExc_Exception, nullptr);
  if (!raw_error_type) throw py::error_already_set();
  m.attr("RawError") = py::handle(raw_error_type);
  m.attr("ROOT_TAG") = tavo::root_tag;
  m.attr("MAX_PARAMS") = TAVO_MAX_PARAMS;
  m.attr("MAX_NAME_LENGTH") = tavo::max_name_length;
  m.attr("MAX_VALUE_LENGTH") = tavo::max_value_length;

  m.def(
      "status_text", [](int code) { return tavo::status_text(code); }, py::arg("code"),
      "The library's text of a status code.");
  m.def(
      "daemon_port",
      [] {
        int port = 0, source = 0, passed_over = 0;
        (void)TAVO_get_daemon_port(&port, &source, &passed_over);
        return port;
      },
      "The port a new session connects to (TAVO_TCP_PORT, else /etc/tavo.conf, else 4001).");
  m.def(
      "parse_port",
      [](const std::string &text) -> std::optional<int> {
        int port = 0;
        if (TAVO_parse_port(text.c_str(), &port) != TAVO_STATUS_SUCCESS) return std::nullopt;
        return port;
      },
      py::arg("text"), "The port text names by the library's rule, or None.");

  py::class_<Core>(m, "Core", "The process's one connection; see tavo.Session.")
      .def(py::init<int>(), py::arg("timeout_ms"))
      .def("close", &Core::close)
      .def_property_readonly("live", &Core::live)
      .def("lookup", &Core::lookup)
      .def("get", &Core::get)
      .def("set", &Core::set)
      .def("facts", &Core::facts)
      .def("children", &Core::children)
      .def("parent_of", &Core::parent_of)
      .def("name_of", &Core::name_of)
      .def("path_of", &Core::path_of)
      .def("instances", &Core::instances)
      .def("params", &Core::params)
      .def("run", &Core::run)
      .def("persistent_nodes", &Core::persistent_nodes)
      .def("persistence", &Core::persistence)
      .def("refresh", &Core::refresh)
      .def("status", &Core::status);
}
