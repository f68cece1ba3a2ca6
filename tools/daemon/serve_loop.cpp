// SPDX-License-Identifier: MIT
// serve_loop.cpp - the serving loop: one thread, one epoll set, every
// connection non-blocking.
//
// No client can hold another up. Each connection keeps its own partial
// request frame; a frame is decoded (tavo::frame::decode_request) only once
// whole, answered, and its answer written as far as the socket takes it,
// the rest when the socket is writable again. A client that keeps several
// requests in flight has them all read in one receive, answered in order
// and the answers written in one send, up to kFramesPerTurn a turn so that
// it cannot hold the others up; while fault rules are set, one request a
// turn, so that a rule's delay or close falls on its own request. While a
// connection has an answer held back (a fault rule's delay) or unwritten,
// its further requests wait in its own socket. Each connection has at most one deadline
// at a time: the end of its frame time (a frame started but not finished,
// or an answer not taken, for longer than --frame-timeout: closed), or the
// end of a fault rule's delay. The deadlines sit in one ordered set, and
// epoll_wait sleeps until the nearest.
//
// epoll rather than the library's select() listener: select() cannot watch
// a descriptor past 1023, and an event library (libuv, Asio) would add a
// dependency for the dozen calls used here (commit c04aa12 chose it).
//
// The control socket's connections (control.h) are served by the same
// loop: one JSON line in, one out, in the order they come.
#include "serve_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "control.h"
#include "listen_socket.h"
#include "listeners.h"
#include "signals.h"
#include "tavo_api_table.h"
#include "tavo_frame.h"
#include "text.h"

namespace tavosim {
namespace {

using Clock = std::chrono::steady_clock;

// As many connections as the system lets this process hold: the soft
// descriptor limit raised to the hard one.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// Sends as much of data as the socket takes now, adding to sent; false
// when the connection failed.
bool send_some(int fd, const char *data, std::size_t size, std::size_t &sent) {
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// A control line longer than this is no command: the connection is closed.
constexpr std::size_t kMaxControlLine = 1 << 20;
// Connections accepted per turn of the loop, so that a connect storm does
// not starve the connections already open.
constexpr int kAcceptsPerTurn = 64;
// Requests of one client read and answered per turn of the loop: their
// answers (16 KB each) leave in one send.
constexpr std::size_t kFramesPerTurn = 16;
// After a refused accept that no idle connection can make room for, the
// listener rests: out of this process's descriptors (EMFILE), until a
// connection closes or goes idle, which are the only ways one comes free;
// when the shortage is elsewhere (the system's file table, memory), this
// long at most.
constexpr auto kAcceptRest = std::chrono::milliseconds(100);

enum class Role { listener, control_listener, wake, client, control };

struct Conn {
  Role kind = Role::client;
  int fd = -1;
  int id = 0;
  std::vector<char> in;  // client: the part of a request frame read; control: the line so far
  std::size_t in_len = 0;
  std::vector<char> out;  // what is still to be written
  std::size_t out_off = 0;
  std::unique_ptr<AnswerStream> more;  // control: the rest of a long answer, after out
  bool held = false;                   // an answer waits out a fault rule's delay
  CloseMode after = CloseMode::none;   // before: close instead of writing; mid: close once written
  Clock::time_point deadline = Clock::time_point::max();  // none: max()
  std::uint32_t events = 0;                               // what epoll watches for it
  // Clients between requests (nothing of a frame read, no answer pending)
  // are on one of the loop's idle lists, oldest first.
  bool idle = false;
  bool answered = false;  // it has had an answer: on the served list, not the fresh one
  std::list<int>::iterator idle_at;
};

class Loop {
 public:
  Loop(Handler &handler, const Options &options);
  ~Loop();
  Loop(const Loop &) = delete;
  Loop &operator=(const Loop &) = delete;

  // Listens on the address and port (and the control path) of the options;
  // returns the port bound. Throws StartError.
  int listen();
  void watch_wake(int fd) { add(fd, Role::wake, EPOLLIN); }
  void run();

 private:
  Conn *add(int fd, Role kind, std::uint32_t events);
  Conn &conn(int fd) { return *conns_.at(static_cast<std::size_t>(fd)); }  // one that is open
  void close_conn(Conn &c, const char *why);
  void set_events(Conn &c, std::uint32_t events);
  void set_deadline(Conn &c, Clock::time_point when);
  int wait_ms() const;
  void expire();

  void accept_clients(int listener, Role kind);
  void pause_accepting(bool timed);
  void resume_accepting();
  // A client between requests, or no longer.
  void become_idle(Conn &c);
  void become_busy(Conn &c);
  // Closes the client idle longest to make room for a newcomer; false when
  // every connection is at work.
  bool close_idle_longest();

  void on_client(Conn &c, std::uint32_t events);
  void read_request(Conn &c);
  // Answers the whole request frames at the start of in_frames_.
  void answer_all(Conn &c, std::size_t frames);
  void answer(Conn &c);
  void note(const Conn &c);
  void release(Conn &c);
  void on_control(Conn &c, std::uint32_t events);
  void read_control(Conn &c);
  // Puts the next piece of c's long answer in c.out.
  void next_piece(Conn &c);
  // Writes what c has pending; false when c was closed.
  bool flush(Conn &c);
  void log(const Conn &c, const std::string &what) const {
    if (options_.verbose) std::fprintf(stderr, "tavosim: #%d %s\n", c.id, what.c_str());
  }

  Handler &handler_;
  const Options &options_;
  const std::chrono::milliseconds frame_timeout_;
  const std::chrono::milliseconds idle_timeout_;  // 0: idle clients are kept
  int epoll_ = -1;
  int listener_ = -1;
  ControlListener control_;  // fd -1: no control socket
  bool accept_paused_ = false;
  Clock::time_point accept_resume_ = Clock::time_point::max();
  // By descriptor: the kernel hands out the lowest free one, so the table
  // stays as long as the most connections held at once, and finding a
  // connection is one index (a hash lookup was a fifth of the loop's own
  // time at a thousand clients).
  std::vector<std::unique_ptr<Conn>> conns_;
  std::set<std::pair<Clock::time_point, int>> deadlines_;  // (when, descriptor)
  // Idle clients by descriptor, the longest idle first: those that never
  // had an answer (a crowd that connects and sends nothing), and those that
  // did (the library keeps its connection between calls). Room for a
  // newcomer at the descriptor limit is made from the first list first.
  std::list<int> fresh_;
  std::list<int> served_;
  int next_id_ = 1;
  RequestLog request_log_;
  bool keep_log_;
  // Records and frames, reused for every request: an answer is 16 KB.
  std::unique_ptr<api_req> req_ = std::make_unique<api_req>();
  std::unique_ptr<api_resp> resp_ = std::make_unique<api_resp>();
  // The requests of one turn: a client's part of a frame, then what one
  // receive brought.
  std::vector<char> in_frames_ = std::vector<char>(kFramesPerTurn * TAVO_REQUEST_FRAME_SIZE);
  // The answers of one turn, one frame each. Zeroed once; past
  // out_written_[k] frame k stays zero, so that an answer zeroes only what
  // the one before it in that place wrote past its end (most answers are a
  // few hundred bytes of a 16 KB frame: the whole fill was the loop's
  // largest cost).
  std::vector<char> out_frames_ = std::vector<char>(kFramesPerTurn * TAVO_RESPONSE_FRAME_SIZE);
  unsigned out_written_[kFramesPerTurn] = {};
};

Loop::Loop(Handler &handler, const Options &options)
    : handler_(handler),
      options_(options),
      frame_timeout_(options.frame_timeout_ms),
      idle_timeout_(options.idle_timeout_ms),
      keep_log_(!options.control_path.empty() || options.control_fd >= 0) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw StartError(errno_text("epoll_create1"));
}

Loop::~Loop() {
  for (auto &c : conns_)
    if (c && c->kind != Role::wake) ::close(c->fd);  // the wake pipe is its owner's
  remove_control_socket(options_.control_path, control_);
  ::close(epoll_);
}

Conn *Loop::add(int fd, Role kind, std::uint32_t events) {
  auto c = std::make_unique<Conn>();
  c->kind = kind;
  c->fd = fd;
  c->events = events;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return nullptr;
  Conn *raw = c.get();
  auto at = static_cast<std::size_t>(fd);
  if (at >= conns_.size()) conns_.resize(at + 1);
  conns_[at] = std::move(c);
  return raw;
}

void Loop::set_events(Conn &c, std::uint32_t events) {
  if (c.events == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = c.fd;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  c.events = events;
}

void Loop::set_deadline(Conn &c, Clock::time_point when) {
  if (c.deadline == when) return;
  if (c.deadline != Clock::time_point::max()) deadlines_.erase({c.deadline, c.fd});
  c.deadline = when;
  if (when != Clock::time_point::max()) deadlines_.insert({when, c.fd});
}

void Loop::close_conn(Conn &c, const char *why) {
  if (why != nullptr) log(c, why);
  become_busy(c);
  set_deadline(c, Clock::time_point::max());
  int fd = c.fd;
  ::close(fd);  // also leaves the epoll set
  conns_[static_cast<std::size_t>(fd)].reset();
  // A descriptor is free again: take the clients that waited for one.
  if (accept_paused_) resume_accepting();
}

// ---- listening ------------------------------------------------------------

int Loop::listen() {
  listener_ = listen_for_clients(options_.address, options_.port);
  add(listener_, Role::listener, EPOLLIN);
  if (!options_.control_path.empty()) {
    control_ = listen_for_control(options_.control_path);
    add(control_.fd, Role::control_listener, EPOLLIN);
  }
  if (options_.control_fd >= 0) {
    ::fcntl(options_.control_fd, F_SETFL, ::fcntl(options_.control_fd, F_GETFL) | O_NONBLOCK);
    if (Conn *c = add(options_.control_fd, Role::control, EPOLLIN)) c->id = next_id_++;
  }

  return tavo::net::bound_port(listener_);
}

void Loop::accept_clients(int listener, Role kind) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors: the client idle longest makes room, so that
      // idle connections cannot keep everyone else out. When all are at
      // work, the newcomers stay queued in the listener until one closes
      // or goes idle; no sleep, the others are served meanwhile.
      if (errno == EMFILE || errno == ENFILE) {
        if (close_idle_longest()) continue;
        pause_accepting(errno == ENFILE);
      } else if (errno == ENOBUFS || errno == ENOMEM) {
        pause_accepting(true);
      }
      return;  // EAGAIN: no more waiting
    }
    Conn *c = add(fd, kind == Role::listener ? Role::client : Role::control, EPOLLIN);
    if (c == nullptr) {
      ::close(fd);
      pause_accepting(true);
      return;
    }
    c->id = next_id_++;
    log(*c, kind == Role::listener ? "connected" : "connected to the control socket");
    if (kind == Role::listener) {
      // Each answer leaves as soon as it is written: with several requests
      // in flight, Nagle's rule would hold an answer back until the client
      // acknowledged the one before, which a delayed ACK puts off by 40 ms.
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      c->in.resize(TAVO_REQUEST_FRAME_SIZE);
      become_idle(*c);
      // What it sent already is read now: a client whose request is there
      // is at work, not idle, before the next newcomer needs room.
      read_request(*c);
    }
  }
}

void Loop::pause_accepting(bool timed) {
  if (accept_paused_) return;
  accept_paused_ = true;
  accept_resume_ = timed ? Clock::now() + kAcceptRest : Clock::time_point::max();
  for (int fd : {listener_, control_.fd})
    if (fd >= 0) set_events(conn(fd), 0);
}

void Loop::resume_accepting() {
  accept_paused_ = false;
  accept_resume_ = Clock::time_point::max();
  for (int fd : {listener_, control_.fd})
    if (fd >= 0) set_events(conn(fd), EPOLLIN);
}

void Loop::become_idle(Conn &c) {
  if (c.idle || c.kind != Role::client) return;
  std::list<int> &list = c.answered ? served_ : fresh_;
  c.idle_at = list.insert(list.end(), c.fd);
  c.idle = true;
  if (idle_timeout_.count() > 0) set_deadline(c, Clock::now() + idle_timeout_);
  // A newcomer waiting for a descriptor can have this one's.
  if (accept_paused_) resume_accepting();
}

void Loop::become_busy(Conn &c) {
  if (!c.idle) return;
  (c.answered ? served_ : fresh_).erase(c.idle_at);
  c.idle = false;
  set_deadline(c, Clock::time_point::max());  // an idle deadline, if any
}

bool Loop::close_idle_longest() {
  std::list<int> &list = !fresh_.empty() ? fresh_ : served_;
  if (list.empty()) return false;
  close_conn(conn(list.front()), "closed: idle longest, to make room at the descriptor limit");
  return true;
}

// ---- time -----------------------------------------------------------------

int Loop::wait_ms() const {
  Clock::time_point next = accept_resume_;
  if (!deadlines_.empty()) next = std::min(next, deadlines_.begin()->first);
  if (next == Clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

void Loop::expire() {
  Clock::time_point now = Clock::now();
  if (accept_paused_ && now >= accept_resume_) resume_accepting();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Conn &c = conn(deadlines_.begin()->second);
    set_deadline(c, Clock::time_point::max());
    if (c.idle) {
      close_conn(c, "dropped: no request within the idle timeout");
    } else if (c.held) {
      release(c);
    } else {
      close_conn(c, c.out.empty() ? "dropped: a request frame held open past the frame timeout"
                                  : "dropped: an answer left unread past the frame timeout");
    }
  }
}

// ---- clients --------------------------------------------------------------

void Loop::on_client(Conn &c, std::uint32_t events) {
  if (c.held || !c.out.empty()) {
    // An answer is pending: its requests wait. A client gone meanwhile
    // (reported even when nothing is watched) cannot take it.
    if (c.held && (events & (EPOLLHUP | EPOLLERR))) {
      close_conn(c, "closed by the client before its answer");
      return;
    }
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) flush(c);
    return;
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_request(c);
}

void Loop::read_request(Conn &c) {
  constexpr std::size_t kFrame = TAVO_REQUEST_FRAME_SIZE;
  // Every request that has arrived, up to a turn's; one at a time while
  // fault rules are set.
  const std::size_t room = handler_.faults().empty() ? in_frames_.size() : kFrame;
  std::size_t have = c.in_len;
  std::memcpy(in_frames_.data(), c.in.data(), have);
  bool ended = false;
  while (have < room) {
    const std::size_t ask = room - have;
    ssize_t n = ::recv(c.fd, in_frames_.data() + have, ask, 0);
    if (n > 0) {
      become_busy(c);
      have += static_cast<std::size_t>(n);
      // Less than asked: the socket holds no more now (the next receive
      // would only say so).
      if (static_cast<std::size_t>(n) < ask) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ended = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    break;
  }
  const std::size_t frames = have / kFrame;
  if (frames == 0) {
    if (ended) {
      close_conn(c, have > 0 ? "closed by the client inside a frame" : "closed by the client");
      return;
    }
    std::memcpy(c.in.data(), in_frames_.data(), have);
    c.in_len = have;
    // The rest later; the frame's time runs from its first bytes.
    if (have > 0 && c.deadline == Clock::time_point::max())
      set_deadline(c, Clock::now() + frame_timeout_);
    return;
  }
  // A close after whole requests is seen again on the next receive, once
  // they are answered.
  c.in_len = have - frames * kFrame;
  std::memcpy(c.in.data(), in_frames_.data() + frames * kFrame, c.in_len);
  set_deadline(c, Clock::time_point::max());
  answer_all(c, frames);
}

void Loop::answer_all(Conn &c, std::size_t frames) {
  constexpr std::size_t kFrame = TAVO_REQUEST_FRAME_SIZE;
  constexpr std::size_t kAnswer = TAVO_RESPONSE_FRAME_SIZE;
  if (frames == 1) {
    // A fault rule's delay or close can fall on this one.
    if (!tavo::frame::decode_request(in_frames_.data(), *req_)) {
      close_conn(c, "dropped: no whole, decodable request frame");  // no answer to it
      return;
    }
    answer(c);
    return;
  }
  // No fault rules: every answer is due now, whole.
  std::size_t k = 0;
  const char *broken = nullptr;  // why the connection is dropped after the answers so far
  for (; k < frames; ++k) {
    if (!tavo::frame::decode_request(in_frames_.data() + k * kFrame, *req_)) {
      broken = "dropped: no whole, decodable request frame";
      break;
    }
    handler_.handle(*req_, *resp_);
    note(c);
    if (!tavo::frame::encode_response_reusing(*resp_, out_frames_.data() + k * kAnswer,
                                              out_written_[k])) {
      broken = "dropped: the answer does not encode";
      break;
    }
  }
  // The answers so far go out in one send; what the socket leaves is
  // copied to the connection.
  const std::size_t size = k * kAnswer;
  std::size_t sent = 0;
  if (!send_some(c.fd, out_frames_.data(), size, sent)) {
    close_conn(c, "dropped: the answer could not be sent");
    return;
  }
  if (broken != nullptr) {
    close_conn(c, broken);
    return;
  }
  c.after = CloseMode::none;
  c.out.assign(out_frames_.begin() + static_cast<std::ptrdiff_t>(sent),
               out_frames_.begin() + static_cast<std::ptrdiff_t>(size));
  c.out_off = 0;
  release(c);
}

// The request in req_ and its answer in resp_, in the log and the request
// log, as they are kept.
void Loop::note(const Conn &c) {
  if (!options_.verbose && !keep_log_) return;
  const tavo::api::Row *row = tavo::api::find(req_->api_number);
  if (options_.verbose) log(c, handler_.last_log());
  if (keep_log_)
    request_log_.add(
        {c.id, req_->api_number, row != nullptr ? *row->status(*resp_) : 0, handler_.last_log()});
}

// Answers the request in req_: at once, or after the fault rule's delay.
void Loop::answer(Conn &c) {
  Disposition d = handler_.handle(*req_, *resp_);
  note(c);
  c.after = d.close;
  std::size_t size = TAVO_RESPONSE_FRAME_SIZE;
  if (d.close == CloseMode::mid) size = d.close_after;
  if (d.close != CloseMode::before &&
      !tavo::frame::encode_response_reusing(*resp_, out_frames_.data(), out_written_[0])) {
    close_conn(c, "dropped: the answer does not encode");
    return;
  }
  // An answer due now goes out straight from the frame buffer, and the
  // socket nearly always takes it whole: only what it leaves is copied to
  // the connection, not the whole 16 KB with an allocation per call.
  std::size_t sent = 0;
  if (d.close != CloseMode::before && d.delay_ms == 0 &&
      !send_some(c.fd, out_frames_.data(), size, sent)) {
    close_conn(c, "dropped: the answer could not be sent");
    return;
  }
  if (d.close != CloseMode::before)
    c.out.assign(out_frames_.begin() + static_cast<std::ptrdiff_t>(sent),
                 out_frames_.begin() + static_cast<std::ptrdiff_t>(size));
  c.out_off = 0;
  if (d.delay_ms > 0) {
    set_events(c, 0);  // no more requests until this one is answered
    c.held = true;
    set_deadline(c, Clock::now() + std::chrono::milliseconds(d.delay_ms));
    return;
  }
  release(c);
}

// Sends the answer c holds, or closes instead when a fault rule says so.
void Loop::release(Conn &c) {
  c.held = false;
  if (c.after == CloseMode::before) {
    close_conn(c, "closed before the answer (fault)");
    return;
  }
  flush(c);
}

bool Loop::flush(Conn &c) {
  if (!send_some(c.fd, c.out.data(), c.out.size(), c.out_off)) {
    close_conn(c, c.kind == Role::control ? "control connection gone"
                                          : "dropped: the answer could not be sent");
    return false;
  }
  if (c.out_off < c.out.size()) {
    set_events(c, EPOLLOUT);  // the rest when the client reads
    // A client has the frame time to take its answer.
    if (c.kind == Role::client && c.deadline == Clock::time_point::max())
      set_deadline(c, Clock::now() + frame_timeout_);
    return true;
  }
  std::vector<char>().swap(c.out);  // 16 KB each: a thousand idle clients keep none
  c.out_off = 0;
  if (c.more) {
    // The next piece on the next turn, after the others' events: a long
    // answer (the log) goes out as fast as its reader takes it, and
    // no one waits for all of it.
    next_piece(c);
    set_events(c, EPOLLOUT);
    return true;
  }
  if (c.kind == Role::client) {
    if (c.after == CloseMode::mid) {
      close_conn(c, "closed inside the answer (fault)");
      return false;
    }
    set_deadline(c, Clock::time_point::max());
    c.answered = true;
  }
  set_events(c, EPOLLIN);
  // Between requests, unless the next one is already there (it is read on
  // the next turn; it makes the client busy again then). Part of the next
  // frame read with the last requests: its frame time runs.
  if (c.kind == Role::client) {
    if (c.in_len == 0)
      become_idle(c);
    else
      set_deadline(c, Clock::now() + frame_timeout_);
  }
  return true;
}

// ---- control connections --------------------------------------------------

void Loop::on_control(Conn &c, std::uint32_t events) {
  if ((events & EPOLLOUT) && !c.out.empty()) {
    if (!flush(c)) return;
    read_control(c);  // lines that came while the answer was written
    return;
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_control(c);
}

void Loop::next_piece(Conn &c) {
  std::string piece;
  if (!c.more->next(piece)) {
    piece += '\n';
    c.more.reset();
  }
  c.out.assign(piece.begin(), piece.end());
  c.out_off = 0;
}

void Loop::read_control(Conn &c) {
  char buf[4096];
  while (c.out.empty() && !c.more) {
    // Every whole line first, answered in order.
    auto begin = c.in.begin();
    auto nl = std::find(begin, begin + static_cast<std::ptrdiff_t>(c.in_len), '\n');
    if (nl != begin + static_cast<std::ptrdiff_t>(c.in_len)) {
      std::string_view line(c.in.data(), static_cast<std::size_t>(nl - begin));
      ControlAnswer a = start_control(line, handler_, request_log_);
      log(c, "control: " + std::string(line) + " -> " +
                 (a.rest ? std::string("(a long answer, written a piece at a time)") : a.text));
      c.in.erase(begin, nl + 1);
      c.in_len = c.in.size();
      if (a.rest) {
        c.more = std::move(a.rest);
        next_piece(c);
      } else {
        a.text += '\n';
        c.out.assign(a.text.begin(), a.text.end());
      }
      if (!flush(c)) return;
      continue;
    }
    if (c.in_len > kMaxControlLine) {
      close_conn(c, "control: a line past 1 MiB");
      return;
    }
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.insert(c.in.end(), buf, buf + n);
      c.in_len = c.in.size();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close_conn(c, "control connection closed");
    return;
  }
}

// ---- the loop -------------------------------------------------------------

void Loop::run() {
  std::vector<epoll_event> events(256);
  while (!stop_requested()) {
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_ms());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StartError(errno_text("epoll_wait"));
    }
    if (stop_requested()) break;
    for (int i = 0; i < n; ++i) {
      auto at = static_cast<std::size_t>(events[i].data.fd);
      if (at >= conns_.size() || !conns_[at]) continue;  // closed earlier in this turn
      Conn &c = *conns_[at];
      switch (c.kind) {
        case Role::listener:
        case Role::control_listener:
          accept_clients(c.fd, c.kind);
          break;
        case Role::wake:
          break;  // a stop signal came
        case Role::client:
          on_client(c, events[i].events);
          break;
        case Role::control:
          on_control(c, events[i].events);
          break;
      }
    }
    expire();
  }
}

}  // namespace

void serve(const Options &o, const std::function<void(int, std::size_t)> &ready) {
  try {
    check_listen_options(o);
  } catch (const InputError &e) {
    throw StartError(e.what());
  }
  std::unique_ptr<Handler> handler = make_handler(o);
  raise_descriptor_limit();
  StopSignals signals;
  Loop loop(*handler, o);
  int port = loop.listen();
  loop.watch_wake(signals.wake());
  ready(port, handler->model().tree.size());
  loop.run();
}

}  // namespace tavosim
