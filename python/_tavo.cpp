// SPDX-License-Identifier: MIT
// _tavo.cpp - the compiled half of the Python module `tavo`, over the C
// library's connection objects (tavo_conn.h).
//
// A Conn is one connection of the library, opened without blocking, with a
// ring of request slots whose out-parameters stay put until the answer is
// collected. Two ways of driving it:
//
//  - exchange(): what tavo.Session calls. It queues a batch of requests
//    (they go out back to back, the daemon answers them in order) and waits
//    for their answers on the connection's descriptor with poll(), the GIL
//    released and the connection's lock held. It waits in slices and looks
//    at Python's signals between them, so that Ctrl-C ends the wait at once
//    with KeyboardInterrupt; the requests left in flight are collected and
//    dropped by the next call, so the connection stays in step.
//  - submit()/collect()/process(): what tavo.aio drives from the event
//    loop's readers, never waiting.
//
// A failure leaves as RawError(status, reason, error, path, last_code,
// last_text, detail): the Python half picks the exception class from it
// (reason is the library's, 0 when the daemon answered with a status).
// Nothing here writes to standard output or standard error.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tavo.hpp"
#include "tavo_api.h"

namespace py = pybind11;

namespace {

PyObject *raw_error_type = nullptr;  // tavo._tavo.RawError, made at import

// Bumped in every child of fork(): a Conn opened in another generation was
// opened by another process. Its calls skip the connection's lock (another
// thread of the parent may have held it across the fork) and go straight
// to the library, which refuses them with TAVO_REASON_FORKED and sends
// nothing.
std::atomic<unsigned> fork_generation{0};
void after_fork_in_child() {
  fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// How long one wait lasts before Python's signals are looked at again.
constexpr int slice_ms = 20;

enum class Op : int {
  last_status,
  node_tag,
  node_name,
  child_tags,
  parent_tag,
  describe,
  instances,
  get,
  set,
  run,
  params,
  persistent_nodes,
  persistence,
  refresh,
};

// The out-parameters of one request, and its inputs where the call takes
// them by pointer.
struct Out {
  TAVO_status_t code;
  node_tag_t tag;
  unsigned int count;
  int icount;
  char name[TAVO_NAME_LEN];
  char text[TAVO_STATUS_STRING_LEN];
  char rows[TAVO_MAX_PARAMS][TAVO_VALUE_LEN];
  union {
    TAVO_node_info info;
    TAVO_param_info param_info;
    TAVO_persistency_info persistence;
    node_tag_t tags[std::max({TAVO_MAX_CHILD_TAGS, TAVO_MAX_PERSISTENT, TAVO_MAX_NEW_TAGS})];
    int instances[TAVO_MAX_INSTANCES];
  };
};

struct Slot {
  Op op = Op::last_status;
  bool dropped = false;  // its caller has gone: the answer is collected and thrown away
  TAVO_status_t status = TAVO_STATUS_SUCCESS;
  TAVO_reason_t reason = TAVO_REASON_NONE;
  std::string error;
  std::unique_ptr<Out> out = std::make_unique<Out>();
};

// One request as Python gives it: (op, ints..., text, rows).
struct Request {
  Op op;
  int a = 0, b = 0;
  std::string text;
  std::vector<std::string> rows;
};

std::string field_text(const char *field, std::size_t width) {
  return std::string(field, ::strnlen(field, width));
}

// The names are tavo.hpp's ("unknown" for a number outside the list); its
// tables end every name with a NUL, so data() is a C string.
const char *kind_name(int kind) {
  return tavo::to_string(static_cast<tavo::Kind>(kind)).data();
}

const char *datatype_name(int type) {
  return tavo::to_string(static_cast<tavo::DataType>(type)).data();
}

// Copies s into a field of N bytes; false when it does not fit whole.
template <std::size_t N>
bool fill(char (&field)[N], const std::string &s) {
  if (s.size() > N - 1 || s.find('\0') != std::string::npos) return false;
  std::memcpy(field, s.data(), s.size());
  field[s.size()] = '\0';
  return true;
}

[[noreturn]] void raise_raw(TAVO_status_t status, TAVO_reason_t reason, const std::string &error,
                            const std::string &path, py::object last_code, py::object last_text,
                            const std::string &detail = {}) {
  py::tuple args = py::make_tuple(status, reason, error, path, std::move(last_code),
                                  std::move(last_text), detail);
  PyErr_SetObject(raw_error_type, args.ptr());
  throw py::error_already_set();
}

class Conn {
 public:
  // Opens without blocking; the connect and the handshake go on in
  // exchange() or process(). A connection that cannot even start (no
  // memory, a bad argument) raises RawError.
  Conn(int port, int timeout_ms, int window) : generation_(fork_generation.load()) {
    TAVO_status_t s = TAVO_conn_open(&c_, port, timeout_ms, TAVO_CONN_NONBLOCK);
    if (s != TAVO_STATUS_SUCCESS) {
      std::string error = c_ ? TAVO_conn_error(c_) : "out of memory";
      TAVO_reason_t reason = c_ ? TAVO_conn_reason(c_) : TAVO_REASON_NO_MEMORY;
      TAVO_conn_close(c_);
      c_ = nullptr;
      raise_raw(s, reason, error, "", py::none(), py::none());
    }
    fd_ = TAVO_conn_socket(c_);
    window_ = std::max(1, window);
  }
  ~Conn() { TAVO_conn_close(c_); }
  Conn(const Conn &) = delete;
  Conn &operator=(const Conn &) = delete;

  // Closes the connection. A call of another thread still waiting on it is
  // ended first (the socket shut: it fails as a lost connection), so that
  // closing never waits for a daemon; in a forked child nothing is shut,
  // the parent's connection is the parent's.
  void close() {
    TAVO_conn *c = nullptr;
    {
      py::gil_scoped_release nogil;
      bool own_process = generation_ == fork_generation.load();
      // (In a child the lock may have been held across fork() by a thread
      // the child does not have: it is not taken there.)
      if (own_process && !mutex_.try_lock()) {
        if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RDWR);
        mutex_.lock();
      }
      c = std::exchange(c_, nullptr);
      inflight_.clear();
      answered_.clear();
      if (own_process) mutex_.unlock();
    }
    TAVO_conn_close(c);
  }
  bool live() const { return c_ != nullptr; }
  int port() const { return c_ ? TAVO_conn_port(c_) : 0; }
  int timeout() const { return c_ ? TAVO_conn_timeout(c_) : 0; }
  int fileno() const { return c_ ? TAVO_conn_socket(c_) : -1; }
  int events() const { return c_ ? TAVO_conn_events(c_) : 0; }
  int wait_ms() const { return c_ ? TAVO_conn_wait_ms(c_) : -1; }
  int pending() const { return static_cast<int>(inflight_.size()); }
  int window() const { return window_; }

  // Waits for the handshake (tavo.Session's open); raises RawError when the
  // connection fails, KeyboardInterrupt on Ctrl-C.
  void connect() {
    run_locked("", [&]() -> std::optional<Failure> {
      if (!drive([&] { return TAVO_conn_socket(c_) >= 0 && TAVO_conn_events(c_) == 0; }))
        return connection_failure();
      apply_window();
      return std::nullopt;
    });
  }

  // Runs the requests one after another on the wire, back to back, and
  // returns their results in order. The first that failed raises RawError;
  // a daemon's refusal comes with the daemon's last status, fetched right
  // after (path names the node the batch was about).
  py::list exchange(const std::vector<py::tuple> &batch, const std::string &path) {
    std::vector<Request> requests;
    requests.reserve(batch.size());
    for (const py::tuple &t : batch) requests.push_back(parse(t));
    Answered done(*this);
    run_batch(requests.data(), requests.size(), path, done.slots);
    py::list results;
    for (Slot *s : done.slots) results.append(result(*s));
    return results;
  }

  // exchange() of one get, without the batch's lists: the hot path of
  // Session.get.
  py::object get(int parent, int tag, const std::string &path) {
    Request r{Op::get, parent, tag};
    Answered done(*this);
    run_batch(&r, 1, path, done.slots);
    return result(*done.slots.front());
  }

  // A path's lookup, name by name from tag `start` (the root when 0), in
  // one call: (parent, tag) of the node reached. With a start and no names,
  // the start's parent is asked. Each step is one exchange, as a plan's
  // would be, without coming back to Python between them.
  std::pair<int, int> walk(int start, const std::vector<std::string> &names,
                           const std::string &path) {
    int parent = 0, tag = start != 0 ? start : TAVO_ROOT_TAG;
    Answered done(*this);
    run_locked(path, [&]() -> std::optional<Failure> {
      if (start != 0 && names.empty()) {
        Request r{Op::parent_tag, tag};
        if (std::optional<Failure> f = batch(&r, 1, done.slots)) return f;
        parent = done.slots.back()->out->tag;
      }
      for (const std::string &name : names) {
        Request r{Op::node_tag, tag, TAVO_NODE_ANY, name};
        if (std::optional<Failure> f = batch(&r, 1, done.slots)) return f;
        parent = std::exchange(tag, done.slots.back()->out->tag);
      }
      return std::nullopt;
    });
    return {parent, tag};
  }

  // ---- the event loop's side -------------------------------------------

  // Queues one request; False when the window is full (try again once an
  // answer is collected). Raises RawError for a request the library refuses.
  bool submit(const py::tuple &t) {
    Request r = parse(t);
    if (!c_)
      raise_raw(TAVO_STATUS_NOT_INITIALIZED, TAVO_REASON_NONE, "the session is closed", "",
                py::none(), py::none());
    if (inflight_.size() >= static_cast<std::size_t>(window_)) return false;
    std::string detail;
    if (!queue(r, &detail)) {
      if (!detail.empty())
        raise_raw(TAVO_STATUS_INVALID_SIZE, TAVO_REASON_BAD_ARGUMENT, detail, "", py::none(),
                  py::none(), detail);
      if (TAVO_conn_reason(c_) == TAVO_REASON_WINDOW_FULL) return false;
      raise_raw(TAVO_STATUS_FAILURE, TAVO_conn_reason(c_), TAVO_conn_error(c_), "", py::none(),
                py::none());
    }
    return true;
  }

  // Does the I/O that can be done now. True while the connection is good.
  bool process() {
    if (!c_) return false;
    ack_at_once();
    return TAVO_conn_process(c_) == TAVO_STATUS_SUCCESS;
  }

  // Opened: the handshake has been answered (and the window applied).
  bool ready() {
    if (!c_ || TAVO_conn_socket(c_) < 0) return false;
    if (ready_) return true;
    if (TAVO_conn_events(c_) != 0 || !inflight_.empty()) return false;
    apply_window();
    return ready_;
  }

  // The oldest request's answer when it has come: (status, reason, error,
  // result) with result None on failure; None when it has not come yet.
  py::object collect() {
    if (!c_ || inflight_.empty()) return py::none();
    if (!collect_one()) return py::none();
    Slot *s = answered_.front();
    answered_.pop_front();
    py::object value = py::none();
    if (s->reason == TAVO_REASON_NONE && s->status == TAVO_STATUS_SUCCESS) value = result(*s);
    py::tuple out = py::make_tuple(s->status, s->reason, s->error, value);
    release({s});
    return out;
  }

  // The reason and text of the connection's last failure.
  std::pair<int, std::string> failure() const {
    if (!c_) return {TAVO_REASON_NONE, "the session is closed"};
    return {TAVO_conn_reason(c_), TAVO_conn_error(c_)};
  }

 private:
  struct LastStatus {
    TAVO_status_t code;
    std::string text;
  };

  // The connection's lock, taken without the GIL, in slices with a look at
  // Python's signals between them (the holder may wait on a slow daemon).
  // Not taken in a forked child: see fork_generation.
  class Lock {
   public:
    Lock(Conn &conn, bool interruptible) : conn_(conn) {
      if (conn.generation_ != fork_generation.load()) return;
      while (!conn.mutex_.try_lock_for(std::chrono::milliseconds(slice_ms)))
        if (interruptible) check_signals();
      held_ = true;
    }
    ~Lock() {
      if (held_) conn_.mutex_.unlock();
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

   private:
    Conn &conn_;
    bool held_ = false;
  };

  // Python's signal handlers, run with the GIL; a raised exception
  // (KeyboardInterrupt) leaves as Interrupted and is raised again once the
  // lock is let go.
  struct Interrupted {};
  static void check_signals() {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw Interrupted{};
  }

  // Why a call failed, as RawError tells it.
  struct Failure {
    TAVO_status_t status;
    TAVO_reason_t reason;
    std::string error;
    std::string detail;
    std::optional<LastStatus> last = std::nullopt;
  };

  Failure connection_failure() const {
    return {TAVO_STATUS_FAILURE, TAVO_conn_reason(c_), TAVO_conn_error(c_), {}};
  }

  // The slots of a batch's answers, given back when it has been read.
  struct Answered {
    explicit Answered(Conn &owner) : conn(owner) {}
    ~Answered() { conn.release(slots); }
    Answered(const Answered &) = delete;
    Answered &operator=(const Answered &) = delete;
    Conn &conn;
    std::vector<Slot *> slots;
  };

  // The body of exchange(): the answers land in done, in order.
  void run_batch(const Request *requests, std::size_t n, const std::string &path,
                 std::vector<Slot *> &done) {
    run_locked(path, [&] { return batch(requests, n, done); });
  }

  // Sends the requests (up to the window at a time) and collects their
  // answers into done; the first failure, under the lock.
  std::optional<Failure> batch(const Request *requests, std::size_t n, std::vector<Slot *> &done) {
    std::size_t sent = 0, first = done.size();
    while (sent < n) {
      while (sent < n && inflight_.size() < static_cast<std::size_t>(window_)) {
        std::string detail;
        if (!queue(requests[sent], &detail)) {
          // Nothing of this one went out; those before it are dropped.
          std::optional<Failure> f =
              detail.empty()
                  ? connection_failure()
                  : Failure{TAVO_STATUS_INVALID_SIZE, TAVO_REASON_BAD_ARGUMENT, detail, detail};
          drop_inflight();
          return f;
        }
        ++sent;
      }
      (void)drive([&] { return collected_all(); });  // a failure collects them as failed
      done.insert(done.end(), answered_.begin(), answered_.end());
      answered_.clear();
    }
    for (std::size_t i = first; i < done.size(); ++i) {
      const Slot *s = done[i];
      if (s->reason != TAVO_REASON_NONE) return Failure{s->status, s->reason, s->error, {}};
      if (s->status != TAVO_STATUS_SUCCESS) {
        Failure f{s->status, TAVO_REASON_NONE, {}, {}};
        f.last = fetch_last_status();
        return f;
      }
    }
    return std::nullopt;
  }

  // Runs body without the GIL under the lock; raises RawError for the
  // failure it answers.
  template <typename Body>
  void run_locked(const std::string &path, Body &&body) {
    std::optional<Failure> failed;
    bool interrupted = false;
    {
      py::gil_scoped_release nogil;
      try {
        Lock lock(*this, true);
        if (!c_) {
          failed =
              Failure{TAVO_STATUS_NOT_INITIALIZED, TAVO_REASON_NONE, "the session is closed", {}};
        } else {
          drain_dropped();
          failed = body();
        }
      } catch (const Interrupted &) {
        interrupted = true;
      }
    }
    if (interrupted) throw py::error_already_set();
    if (!failed) return;
    py::object code = py::none(), text = py::none();
    if (failed->last) {
      code = py::int_(failed->last->code);
      text = py::str(failed->last->text);
    }
    raise_raw(failed->status, failed->reason, failed->error, path, code, text, failed->detail);
  }

  // Polls and processes until done() or the connection fails; false on
  // failure. Throws Interrupted with the requests still in flight marked
  // dropped, to be collected by the next call.
  // With more than one answer to come, each is acknowledged at once: a
  // daemon that has not turned Nagle's algorithm off holds an answer back
  // until the one before it is acknowledged, and a delayed acknowledgement
  // would cost every answer after the first some 40 ms.
  void ack_at_once() const {
    if (inflight_.size() < 2 || fd_ < 0) return;
    int one = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }

  template <typename Done>
  bool drive(Done &&done) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point next_check = Clock::now() + std::chrono::milliseconds(slice_ms);
    bool idle_once = false;
    for (;;) {
      ack_at_once();
      bool ok = TAVO_conn_process(c_) == TAVO_STATUS_SUCCESS;
      if (done()) return true;
      if (!ok) {
        collect_all_failed();
        return false;
      }
      int want = TAVO_conn_events(c_);
      // Nothing to wait for while requests are in flight: their answers
      // are in, to be collected. Once more at once, then a wait on input.
      if (want == 0 && !idle_once) {
        idle_once = true;
        continue;
      }
      idle_once = false;
      if (want == 0) want = TAVO_WANT_READ;
      int wait = TAVO_conn_wait_ms(c_);
      struct pollfd p = {TAVO_conn_socket(c_), 0, 0};
      if (want & TAVO_WANT_READ) p.events |= POLLIN;
      if (want & TAVO_WANT_WRITE) p.events |= POLLOUT;
      int n = ::poll(&p, 1, wait < 0 ? slice_ms : std::min(wait, slice_ms));
      if (n < 0 || Clock::now() >= next_check) {
        next_check = Clock::now() + std::chrono::milliseconds(slice_ms);
        try {
          check_signals();
        } catch (const Interrupted &) {
          for (Slot *s : inflight_) s->dropped = true;
          for (Slot *s : answered_) s->dropped = true;
          throw;
        }
      }
    }
  }

  // Collects what has arrived into answered_; true once every request of
  // the batch is answered.
  bool collected_all() {
    while (!inflight_.empty())
      if (!collect_one()) return false;
    return true;
  }

  bool collect_one() {
    TAVO_status_t status = TAVO_STATUS_SUCCESS;
    int r = TAVO_conn_collect(c_, &status);
    if (r == 0) return false;
    Slot *s = inflight_.front();
    inflight_.pop_front();
    s->status = status;
    s->reason = r < 0 ? TAVO_conn_reason(c_) : TAVO_REASON_NONE;
    if (r < 0 && s->reason == TAVO_REASON_NONE) s->reason = TAVO_REASON_FAILED_EARLIER;
    s->error = r < 0 ? TAVO_conn_error(c_) : "";
    if (s->dropped)
      release({s});
    else
      answered_.push_back(s);
    return true;
  }

  void collect_all_failed() {
    while (!inflight_.empty() && collect_one()) {
    }
  }

  // The answers a Ctrl-C left in flight, collected and dropped, so that
  // the next request's answer is its own.
  void drain_dropped() {
    while (!answered_.empty() && answered_.front()->dropped) {
      release({answered_.front()});
      answered_.pop_front();
    }
    if (inflight_.empty()) return;
    (void)drive([&] { return collected_all(); });
    while (!answered_.empty()) {
      release({answered_.front()});
      answered_.pop_front();
    }
  }

  void drop_inflight() {
    for (Slot *s : inflight_) s->dropped = true;
    for (Slot *s : answered_) s->dropped = true;
    (void)drive([&] { return collected_all(); });
    release(std::vector<Slot *>(answered_.begin(), answered_.end()));
    answered_.clear();
  }

  void apply_window() {
    if (ready_) return;
    ready_ = true;
    if (window_ > 1 && TAVO_conn_set_window(c_, window_) != TAVO_STATUS_SUCCESS) window_ = 1;
  }

  std::optional<LastStatus> fetch_last_status() {
    Request r{Op::last_status};
    std::string detail;
    if (!queue(r, &detail)) return std::nullopt;
    if (!drive([&] { return collected_all(); })) return std::nullopt;
    Slot *s = answered_.back();
    answered_.pop_back();
    std::optional<LastStatus> out;
    if (s->reason == TAVO_REASON_NONE && s->status == TAVO_STATUS_SUCCESS)
      out = LastStatus{s->out->code, field_text(s->out->text, sizeof s->out->text)};
    release({s});
    return out;
  }

  static Request parse(const py::tuple &t) {
    Request r{static_cast<Op>(t[0].cast<int>())};
    if (t.size() > 1) r.a = t[1].cast<int>();
    if (t.size() > 2) r.b = t[2].cast<int>();
    if (t.size() > 3) r.text = t[3].cast<std::string>();
    if (t.size() > 4) r.rows = t[4].cast<std::vector<std::string>>();
    return r;
  }

  Slot *take_slot() {
    if (free_.empty()) {
      slots_.push_back(std::make_unique<Slot>());
      return slots_.back().get();
    }
    Slot *s = free_.back();
    free_.pop_back();
    return s;
  }
  void release(const std::vector<Slot *> &done) {
    for (Slot *s : done) {
      s->dropped = false;
      free_.push_back(s);
    }
  }

  // Hands one request to the library. False when it refused it (the reason
  // is the connection's) or, with *detail set, when an argument cannot be
  // carried whole (nothing sent).
  bool queue(const Request &r, std::string *detail) {
    Slot *s = take_slot();
    Out &o = *s->out;
    s->op = r.op;
    s->status = TAVO_STATUS_SUCCESS;
    s->reason = TAVO_REASON_NONE;
    s->dropped = false;
    TAVO_status_t st = TAVO_STATUS_FAILURE;
    switch (r.op) {
      case Op::last_status:
        st = TAVO_conn_get_last_status(c_, &o.code, o.text);
        break;
      case Op::node_tag:
        if (!fill(o.name, r.text)) {
          *detail = "name longer than 34 characters";
          break;
        }
        st = TAVO_conn_get_node_tag(c_, r.a, o.name, &o.tag, r.b);
        break;
      case Op::node_name:
        st = TAVO_conn_get_node_name(c_, r.a, o.name, TAVO_NODE_ANY);
        break;
      case Op::child_tags:
        o.count = 0;
        st = TAVO_conn_get_child_tags(c_, r.a, o.tags, &o.count, TAVO_NODE_ANY);
        break;
      case Op::parent_tag:
        st = TAVO_conn_get_parent_tag(c_, r.a, &o.tag);
        break;
      case Op::describe:
        st = TAVO_conn_get_node_description(c_, r.a, &o.info);
        break;
      case Op::instances:
        o.icount = 0;
        if (!fill(o.name, r.text)) {
          *detail = "name longer than 34 characters";
          break;
        }
        st = TAVO_conn_get_valid_instances(c_, r.a, o.name, o.instances, &o.icount);
        break;
      case Op::get:
        st = TAVO_conn_get_property_val(c_, r.a, r.b, o.rows[0], sizeof o.rows[0]);
        break;
      case Op::set:
        if (!fill(o.rows[0], r.text)) {
          *detail = r.text.size() > TAVO_VALUE_LEN - 1 ? "value longer than 255 characters"
                                                       : "value holds a NUL character";
          break;
        }
        st = TAVO_conn_set_property_val(c_, r.a, r.b, o.rows[0], static_cast<int>(r.text.size()));
        break;
      case Op::run:
        if (r.rows.size() > TAVO_MAX_PARAMS) {
          *detail = "more than 6 parameters";
          break;
        }
        std::memset(o.rows, 0, sizeof o.rows);
        for (std::size_t i = 0; i < r.rows.size(); ++i)
          if (!fill(o.rows[i], r.rows[i])) {
            *detail = "parameter " + std::to_string(i + 1) + " longer than 255 characters";
            break;
          }
        if (!detail->empty()) break;
        std::memset(o.tags, 0, sizeof(node_tag_t) * TAVO_MAX_NEW_TAGS);
        st = TAVO_conn_do_action(c_, r.a, r.b, o.rows, o.tags);
        break;
      case Op::params:
        o.param_info.param_count = 0;
        st = TAVO_conn_get_param_info(c_, r.a, &o.param_info);
        break;
      case Op::persistent_nodes:
        o.icount = 0;  // 0 asks for all of them
        st = TAVO_conn_get_persistent_nodes(c_, o.tags, &o.icount);
        break;
      case Op::persistence:
        st = TAVO_conn_get_persistence_info(c_, r.a, &o.persistence);
        break;
      case Op::refresh:
        st = TAVO_conn_refresh_group(c_, r.a);
        break;
    }
    if (st != TAVO_STATUS_SUCCESS) {
      release({s});
      return false;
    }
    inflight_.push_back(s);
    return true;
  }

  static std::size_t bounded(long long count, std::size_t room) {
    return count <= 0 ? 0 : std::min(static_cast<std::size_t>(count), room);
  }

  // A collected request's results as Python values (the GIL held).
  static py::object result(const Slot &s) {
    const Out &o = *s.out;
    auto tag_list = [](const node_tag_t *tags, std::size_t n) {
      py::list l;
      for (std::size_t i = 0; i < n; ++i) l.append(tags[i]);
      return l;
    };
    switch (s.op) {
      case Op::last_status:
        return py::make_tuple(o.code, field_text(o.text, sizeof o.text));
      case Op::node_tag:
      case Op::parent_tag:
        return py::int_(o.tag);
      case Op::node_name:
        return py::str(field_text(o.name, sizeof o.name));
      case Op::child_tags:
        return tag_list(o.tags, bounded(o.count, TAVO_MAX_CHILD_TAGS));
      case Op::describe:
        return py::make_tuple(kind_name(o.info.node_type), datatype_name(o.info.data_type),
                              o.info.minval, o.info.maxval,
                              field_text(o.info.node_desc, sizeof o.info.node_desc));
      case Op::instances: {
        py::list l;
        for (std::size_t i = 0; i < bounded(o.icount, TAVO_MAX_INSTANCES); ++i)
          l.append(o.instances[i]);
        return l;
      }
      case Op::get: {
        std::string v = field_text(o.rows[0], sizeof o.rows[0]);
        return py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace"));
      }
      case Op::run: {
        std::size_t n = 0;
        while (n < TAVO_MAX_NEW_TAGS && o.tags[n] != 0) ++n;
        return tag_list(o.tags, n);
      }
      case Op::params: {
        py::list l;
        for (std::size_t i = 0; i < bounded(o.param_info.param_count, TAVO_MAX_PARAMS); ++i) {
          const TAVO_param &p = o.param_info.params[i];
          l.append(py::make_tuple(p.mandatory != 0, field_text(p.param_name, sizeof p.param_name),
                                  field_text(p.param_desc, sizeof p.param_desc),
                                  datatype_name(p.datatype), field_text(p.list, sizeof p.list),
                                  p.minval, p.maxval));
        }
        return l;
      }
      case Op::persistent_nodes:
        return tag_list(o.tags, bounded(o.icount, TAVO_MAX_PERSISTENT));
      case Op::persistence: {
        py::list rows;
        for (const auto &row : o.persistence.params) rows.append(field_text(row, sizeof row));
        return py::make_tuple(o.persistence.action, o.persistence.context, rows);
      }
      case Op::set:
      case Op::refresh:
        return py::none();
    }
    return py::none();
  }

  TAVO_conn *c_ = nullptr;
  unsigned generation_;
  int fd_ = -1;  // the connection's descriptor, the same for its life
  int window_ = 1;
  bool ready_ = false;
  std::timed_mutex mutex_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot *> free_;
  std::deque<Slot *> inflight_;  // queued with the library, oldest first
  std::deque<Slot *> answered_;  // collected, not yet handed out
};

}  // namespace

PYBIND11_MODULE(_tavo, m) {
  m.doc() =
      "The compiled half of tavo: connections to the daemon, by tag. Use the tavo module "
      "itself; this one has no stable API.";
  pthread_atfork(nullptr, nullptr, after_fork_in_child);
  raw_error_type = PyErr_NewException("tavo._tavo.RawError", PyExc_Exception, nullptr);
  if (!raw_error_type) throw py::error_already_set();
  m.attr("RawError") = py::handle(raw_error_type);
  m.attr("ROOT_TAG") = TAVO_ROOT_TAG;
  m.attr("NODE_ANY") = TAVO_NODE_ANY;
  m.attr("MAX_PARAMS") = TAVO_MAX_PARAMS;
  m.attr("MAX_NAME_LENGTH") = TAVO_NAME_LEN - 1;
  m.attr("MAX_VALUE_LENGTH") = TAVO_VALUE_LEN - 1;
  m.attr("PORT_CONFIGURED") = TAVO_PORT_CONFIGURED;
  m.attr("TIMEOUT_CONFIGURED") = TAVO_TIMEOUT_CONFIGURED;
  m.attr("WANT_READ") = TAVO_WANT_READ;
  m.attr("WANT_WRITE") = TAVO_WANT_WRITE;
  m.attr("HEADERS_VERSION") = TAVO_LIBRARY_VERSION;
  py::dict ops;
  for (auto [name, op] : {std::pair{"last_status", Op::last_status},
                          {"node_tag", Op::node_tag},
                          {"node_name", Op::node_name},
                          {"child_tags", Op::child_tags},
                          {"parent_tag", Op::parent_tag},
                          {"describe", Op::describe},
                          {"instances", Op::instances},
                          {"get", Op::get},
                          {"set", Op::set},
                          {"run", Op::run},
                          {"params", Op::params},
                          {"persistent_nodes", Op::persistent_nodes},
                          {"persistence", Op::persistence},
                          {"refresh", Op::refresh}})
    ops[name] = static_cast<int>(op);
  m.attr("OPS") = ops;

  m.def(
      "status_text",
      [](int code) -> std::string {
        if (code >= 0 && code < TAVO_STATUS_COUNT) return tavo_error_strings[code];
        return "Unknown status " + std::to_string(code);
      },
      py::arg("code"), "The library's text of a status code.");
  m.def(
      "reason_text", [](int reason) { return std::string(TAVO_reason_text(reason)); },
      py::arg("reason"), "The library's fixed text of a failure reason.");
  m.def(
      "library_version", [] { return std::string(TAVO_library_version()); },
      "The loaded library's version text.");
  m.def(
      "daemon_port",
      [] {
        int port = 0, source = 0, passed_over = 0;
        (void)TAVO_get_daemon_port(&port, &source, &passed_over);
        return port;
      },
      "The port a new session connects to (TAVO_TCP_PORT, else /etc/tavo.conf, else 4001).");

  py::class_<Conn>(m, "Conn", "One connection to the daemon; see tavo.Session.")
      .def(py::init<int, int, int>(), py::arg("port"), py::arg("timeout_ms"), py::arg("window"))
      .def("close", &Conn::close)
      .def_property_readonly("live", &Conn::live)
      .def_property_readonly("port", &Conn::port)
      .def_property_readonly("timeout_ms", &Conn::timeout)
      .def_property_readonly("window", &Conn::window)
      .def("connect", &Conn::connect)
      .def("exchange", &Conn::exchange)
      .def("get", &Conn::get)
      .def("walk", &Conn::walk)
      .def("submit", &Conn::submit)
      .def("process", &Conn::process)
      .def("ready", &Conn::ready)
      .def("collect", &Conn::collect)
      .def("failure", &Conn::failure)
      .def("fileno", &Conn::fileno)
      .def("events", &Conn::events)
      .def("wait_ms", &Conn::wait_ms)
      .def("pending", &Conn::pending);
}
