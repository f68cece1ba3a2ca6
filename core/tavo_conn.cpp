// SPDX-License-Identifier: MIT
// tavo_conn.cpp - connections: their life, the exchange of the call
// procedure, the window of requests in flight, and why a call failed.
//
// A connection does one of two things with a request. With a window of 0
// (a blocking connection's default, and always the default connection's)
// the call sends the frame and waits for its answer, as the process-wide
// calls always have. With a window, the call encodes the frame into the
// next slot of a ring and moves what can move without blocking: every
// frame queued in one send, every answer arrived (up to a few) in one
// receive, into a ring of answer frames; the answers are handed, in order,
// to the slot at the head of the ring when the caller collects them. The
// request frames, their slots and the answers' ring are allocated when the
// connection is opened or its window set, never per call.
//
// Failure. An exchange that fails leaves part of a frame on the socket or
// an answer still to come, so the connection is failed for good: its
// socket is shut (the descriptor stays the connection's until it is
// closed, so that an event loop never waits on a number that now belongs
// to another file) and every request in flight collects as failed with the
// reason. The default connection keeps its old ways: it closes its socket,
// prints "Could not send request" once per failed exchange, and the
// library stays initialised until TAVO_exit.
//
// Fork. A child handler of pthread_atfork counts forks, and each
// connection keeps the count of the process that connected it: one load
// per call tells whether the caller is that process. Nothing is sent or
// read on a socket inherited from another process, and its descriptor is
// only closed there, never shut, since shutdown() would end the opener's
// connection too.

#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "deadline_io.h"
#include "quiet_io.h"
#include "sock_api.h"
#include "tavo_conn_impl.h"
#include "tavo_frame.h"
#include "tavo_settings.h"

namespace {

using tavo::conn::Slot;
using tavo::conn::State;
using tavo::sock_internal::Deadline;

constexpr unsigned kRequestSize = TAVO_REQUEST_FRAME_SIZE;
constexpr unsigned kResponseSize = TAVO_RESPONSE_FRAME_SIZE;
// Answers a pipelining connection takes in with one receive at most: its
// ring of answer frames (16 KB each) is this long, or the window if less.
constexpr int kAnswersAtOnce = 8;

// Forks seen by this process's line of descent: the child handler adds one,
// so a process other than a connection's opener holds another count.
std::atomic<unsigned> g_fork_generation{0};
[[maybe_unused]] const int g_atfork_registered = ::pthread_atfork(
    nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });

std::atomic<unsigned long long> g_next_serial{1};

// The connection on which this thread's last call was refused as busy (its
// serial), 0 for none: the reason the refused thread reads back, without
// touching what the running call keeps.
thread_local unsigned long long t_busy_serial = 0;

const char kBusyText[] = "another thread's call is running on this connection";

void own_process(TAVO_conn *c) {
  c->fork_generation = g_fork_generation.load(std::memory_order_relaxed);
  c->opener = ::getpid();
}

int bound_of(const TAVO_conn *c) {
  return c->is_default ? tavo::settings::timeout_ms() : c->timeout_ms;
}

// "1.5 s", "2 s", "0.25 s".
void format_bound(char *out, std::size_t room, int ms) {
  int frac = ms % 1000;
  if (frac == 0) {
    std::snprintf(out, room, "%d s", ms / 1000);
    return;
  }
  int digits = 3;
  while (frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  std::snprintf(out, room, "%d.%0*d s", ms / 1000, digits, frac);
}

void set_text(char *dst, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void set_text(char *dst, const char *fmt, va_list ap) {
  std::vsnprintf(dst, tavo::conn::kTextRoom, fmt, ap);
}

void set_reason(TAVO_conn *c, TAVO_reason_t reason, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void set_reason(TAVO_conn *c, TAVO_reason_t reason, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  c->reason = reason;
  set_text(c->text, fmt, ap);
  va_end(ap);
}

// Why a socket call failed, in a reason: a reset or a broken pipe is the
// daemon closing its end.
TAVO_reason_t reason_of_errno(int error) {
  return error == ECONNRESET || error == EPIPE ? TAVO_REASON_CLOSED : TAVO_REASON_IO;
}

const char *errno_text(int error, char *room, std::size_t n) {
  return ::strerror_r(error, room, n);  // the GNU form: a text, maybe not in room
}

// Fails the connection for good with the reason now in c->reason and
// c->text: its socket ends, and the requests in flight collect as failed.
void fail_connection(TAVO_conn *c) {
  c->state = State::kFailed;
  c->failure = c->reason;
  std::memcpy(c->failure_text, c->text, sizeof c->text);
  if (c->is_default) {
    // The design's connection: shut and closed, the record marked closed.
    TAVOShutdownConnection(&c->record->sock);
  } else if (c->record->sock >= 0) {
    ::shutdown(c->record->sock, SHUT_RDWR);  // the descriptor stays until TAVO_conn_close
  }
}

// One failed exchange step, recorded and ending the connection. error: an
// errno for TAVO_REASON_IO and TAVO_REASON_CLOSED from a socket call, else 0.
void fail_exchange(TAVO_conn *c, TAVO_reason_t reason, int error, int api_number) {
  char room[96];
  switch (reason) {
    case TAVO_REASON_TIMEOUT: {
      char bound[32];
      format_bound(bound, sizeof bound, bound_of(c));
      set_reason(c, reason, "no answer within %s", bound);
      break;
    }
    case TAVO_REASON_CLOSED:
      set_reason(c, reason, "the daemon closed the connection");
      break;
    case TAVO_REASON_WRONG_ANSWER:
      set_reason(c, reason, "an answer of api number %d to a request of api number %d", error,
                 api_number);
      break;
    case TAVO_REASON_BAD_FRAME:
      set_reason(c, reason, "an answer that does not decode (to a request of api number %d)",
                 api_number);
      break;
    default:
      set_reason(c, TAVO_REASON_IO, "a socket operation failed: %s",
                 errno_text(error, room, sizeof room));
      break;
  }
  fail_connection(c);
}

char *frame_at(TAVO_conn *c, int slot) {
  return c->requests + static_cast<std::size_t>(slot) * kRequestSize;
}

bool head_answered(const TAVO_conn *c) {
  return c->count > 0 && c->sent > 0 && c->response_got >= kResponseSize;
}

// The oldest answer's frame in the ring.
char *head_answer(TAVO_conn *c) {
  return c->response + static_cast<std::size_t>(c->response_first) * kResponseSize;
}

// Receives what has arrived of the answers owed into the ring, without
// blocking unless wait: at most the answers to the frames sent (at least
// the rest of the oldest one) and the ring's room, in *asked. The count of
// bytes, -EAGAIN when nothing is asked (the oldest answer is whole and
// no more is owed or there is no room), or as receive_some.
long receive_answers(TAVO_conn *c, bool wait, std::size_t *asked) {
  const std::size_t ring = static_cast<std::size_t>(c->response_room) * kResponseSize;
  const std::size_t got = c->response_got;
  const std::size_t owed = static_cast<std::size_t>(c->sent) * kResponseSize;
  std::size_t want =
      std::max(owed > got ? owed - got : 0, got < kResponseSize ? kResponseSize - got : 0);
  want = std::min(want, ring - got);
  *asked = want;
  if (want == 0) return -EAGAIN;
  // Where the next byte goes; the ring is whole frames, so an answer never
  // wraps, but a receive of several can.
  const std::size_t at = (static_cast<std::size_t>(c->response_first) * kResponseSize + got) % ring;
  iovec iov[2];
  iov[0] = {c->response + at, std::min(want, ring - at)};
  iov[1] = {c->response, want - iov[0].iov_len};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = iov[1].iov_len > 0 ? 2 : 1;
  for (;;) {
    const ssize_t n = ::recvmsg(c->record->sock, &m, wait ? 0 : MSG_DONTWAIT);
    if (n >= 0) {
      c->response_got += static_cast<unsigned>(n);
      return n;
    }
    if (errno != EINTR) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
}

// Sends what the socket takes now of the frames queued, in one call.
// The count of bytes, or as send_some.
long send_queued(TAVO_conn *c) {
  const int first = (c->head + c->sent) % c->capacity;
  const int frames = c->count - c->sent;
  const int before_end = std::min(frames, c->capacity - first);
  iovec iov[2];
  iov[0] = {frame_at(c, first) + c->send_offset,
            static_cast<std::size_t>(before_end) * kRequestSize - c->send_offset};
  iov[1] = {c->requests, static_cast<std::size_t>(frames - before_end) * kRequestSize};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = iov[1].iov_len > 0 ? 2 : 1;
  for (;;) {
    const ssize_t n = ::sendmsg(c->record->sock, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      const std::size_t moved = c->send_offset + static_cast<std::size_t>(n);
      c->sent += static_cast<int>(moved / kRequestSize);
      c->send_offset = static_cast<unsigned>(moved % kRequestSize);
      return n;
    }
    if (errno != EINTR) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
}

// ---- the blocking exchange (window 0) ---------------------------------------

// Sends the whole frame by the deadline. 0, or the reason (and *error).
TAVO_reason_t send_frame(TAVO_conn *c, const char *frame, Deadline deadline, int *error) {
  const socket_t fd = c->record->sock;
  // Without a bound the socket blocks; with one every send moves what it
  // can now and poll() waits for room for the time left. A frame nearly
  // always fits the socket's buffer at once, so the send comes first.
  const bool wait = !deadline.limited() && !c->nonblocking;
  unsigned off = 0;
  while (off < kRequestSize) {
    const long n = tavo::sock_internal::send_some(fd, frame + off, kRequestSize - off, wait);
    if (n > 0) {
      off += static_cast<unsigned>(n);
      continue;
    }
    if (n != -EAGAIN) {
      *error = n == 0 ? EPIPE : static_cast<int>(-n);
      return reason_of_errno(*error);
    }
    const int w = tavo::sock_internal::wait_socket(fd, TAVO_WANT_WRITE, deadline);
    if (w == 0) return TAVO_REASON_TIMEOUT;
    if (w < 0) {
      *error = -w;
      return TAVO_REASON_IO;
    }
  }
  return TAVO_REASON_NONE;
}

// Receives a whole answer by the deadline into the oldest frame of the ring; what did not
// arrive is zeroed. 0, or the reason (and *error).
TAVO_reason_t receive_frame(TAVO_conn *c, Deadline deadline, int *error) {
  const socket_t fd = c->record->sock;
  const bool wait = !deadline.limited() && !c->nonblocking;
  unsigned got = 0;
  TAVO_reason_t reason = TAVO_REASON_NONE;
  while (got < kResponseSize) {
    // The answer has rarely arrived the moment the request has gone: wait
    // first when bounded.
    if (!wait) {
      const int w = tavo::sock_internal::wait_socket(fd, TAVO_WANT_READ, deadline);
      if (w == 0) {
        reason = TAVO_REASON_TIMEOUT;
        break;
      }
      if (w < 0) {
        *error = -w;
        reason = TAVO_REASON_IO;
        break;
      }
    }
    const long n =
        tavo::sock_internal::receive_some(fd, head_answer(c) + got, kResponseSize - got, wait);
    if (n > 0) {
      got += static_cast<unsigned>(n);
    } else if (n == 0) {
      reason = TAVO_REASON_CLOSED;
      break;
    } else if (n != -EAGAIN) {
      *error = static_cast<int>(-n);
      reason = reason_of_errno(*error);
      break;
    }
  }
  if (reason != TAVO_REASON_NONE) std::memset(head_answer(c) + got, 0, kResponseSize - got);
  return reason;
}

// One request frame out, one answer back, both by the deadline, and the
// answer of the request's own api number: an answer to another call (a
// daemon out of step, or the stale second of a doubled answer) would have
// its body read as this call's results.
bool exchange(TAVO_conn *c, api_req &request, api_resp &response, Deadline deadline) {
  char *frame = frame_at(c, 0);
  tavo::frame::encode_request(request, frame);
  int error = 0;
  TAVO_reason_t reason = send_frame(c, frame, deadline, &error);
  bool receiving = false;
  if (reason == TAVO_REASON_NONE) {
    receiving = true;
    reason = receive_frame(c, deadline, &error);
  }
  if (reason == TAVO_REASON_NONE) {
    if (!tavo::frame::decode_response(head_answer(c), response)) {
      reason = TAVO_REASON_BAD_FRAME;
    } else if (response.api_number != request.api_number) {
      reason = TAVO_REASON_WRONG_ANSWER;
      error = response.api_number;
    }
  }
  if (reason == TAVO_REASON_NONE) return true;
  if (c->is_default && receiving && error != 0 &&
      (reason == TAVO_REASON_IO || reason == TAVO_REASON_CLOSED)) {
    // The socket layer's line for a receive the system refused (a reset
    // too); an orderly close and a time-out have none.
    errno = error;
    std::perror("error");
  }
  fail_exchange(c, reason, error, request.api_number);
  if (c->is_default) std::puts("Could not send request");
  return false;
}

// ---- the window ----------------------------------------------------------------

// Removes the head slot.
Slot pop(TAVO_conn *c) {
  Slot s = c->slots[c->head];
  c->head = (c->head + 1) % c->capacity;
  --c->count;
  if (c->sent > 0) {
    --c->sent;
  } else {
    c->send_offset = 0;  // a frame gone in part: the connection has failed
  }
  if (!s.internal) --c->user_count;
  return s;
}

// Hands the oldest answer in the ring to the head slot; false when it is
// not the slot's (the connection has then failed).
bool deliver(TAVO_conn *c, TAVO_status_t *status) {
  api_resp response{};
  const int api = c->slots[c->head].api_number;
  if (!tavo::frame::decode_response(head_answer(c), response)) {
    fail_exchange(c, TAVO_REASON_BAD_FRAME, 0, api);
    return false;
  }
  if (response.api_number != api) {
    fail_exchange(c, TAVO_REASON_WRONG_ANSWER, response.api_number, api);
    return false;
  }
  c->response_got -= kResponseSize;
  c->response_first = (c->response_first + 1) % c->response_room;
  const Slot s = pop(c);
  if (!s.internal) {
    *status = s.read(response);
    return true;
  }
  // The handshake of a non-blocking open.
  *status = response.api_resp_u.status;
  if (*status != TAVO_STATUS_SUCCESS) {
    set_reason(c, TAVO_REASON_REFUSED, "the daemon refused the handshake with status %d", *status);
    fail_connection(c);
    return false;
  }
  return true;
}

// The connection failed outside an answer's check: at the connect, in a
// send or a receive, or out of time.
void connection_failed(TAVO_conn *c, TAVO_reason_t reason, int error) {
  if (reason != TAVO_REASON_NO_DAEMON) {
    fail_exchange(c, reason, error, 0);
    return;
  }
  set_reason(c, reason, "no daemon answers on 127.0.0.1 port %d", c->port);
  fail_connection(c);
}

// Moves whatever can move without blocking: the connect, the frames
// queued, the answers arrived (as the ring has room, the handshake's
// handed on at once); then fails the connection when the
// head's time is up. False once the connection has failed. A request call
// only sends (receive false): answers it took in would sit in the buffer
// with the socket no longer readable, and an event loop that waits before
// it collects would wait for nothing.
bool pump(TAVO_conn *c, bool receive = true) {
  const socket_t fd = c->record->sock;
  if (c->state == State::kConnecting) {
    if (tavo::sock_internal::wait_socket(fd, TAVO_WANT_WRITE, Deadline::at(0)) == 1) {
      const int error = tavo::sock_internal::connect_outcome(fd);
      if (error != 0) {
        connection_failed(c, error == ECONNREFUSED ? TAVO_REASON_NO_DAEMON : TAVO_REASON_IO, error);
        return false;
      }
      c->state = State::kReady;
    }
  }
  if (c->state == State::kReady) {
    while (c->sent < c->count) {
      const std::size_t left =
          static_cast<std::size_t>(c->count - c->sent) * kRequestSize - c->send_offset;
      const long n = send_queued(c);
      if (n == -EAGAIN) break;
      if (n <= 0) {
        const int error = n == 0 ? EPIPE : static_cast<int>(-n);
        connection_failed(c, reason_of_errno(error), error);
        return false;
      }
      if (static_cast<std::size_t>(n) < left) break;  // the socket is full for now
    }
    while (receive && c->count > 0) {
      if (c->response_got >= kResponseSize && c->slots[c->head].internal && c->sent > 0) {
        TAVO_status_t verdict;
        if (!deliver(c, &verdict)) return false;
        continue;
      }
      std::size_t asked = 0;
      const long n = receive_answers(c, false, &asked);
      if (n == -EAGAIN) break;
      if (n <= 0) {
        const int error = static_cast<int>(-n);
        connection_failed(c, n == 0 ? TAVO_REASON_CLOSED : reason_of_errno(error), error);
        return false;
      }
      // Less than asked: nothing more has arrived now.
      if (static_cast<std::size_t>(n) < asked) break;
    }
    // The handshake's answer may have come in with the caller's answers
    // behind it, in the receive that ended the loop: it is never the
    // caller's to collect.
    while (receive && head_answered(c) && c->slots[c->head].internal) {
      TAVO_status_t verdict;
      if (!deliver(c, &verdict)) return false;
    }
  }
  if (c->count > 0 && !head_answered(c)) {
    const long long deadline = c->slots[c->head].deadline;
    if (deadline >= 0 && tavo::sock_internal::now_ns() >= deadline) {
      if (c->state == State::kConnecting) {
        char bound[32];
        format_bound(bound, sizeof bound, c->timeout_ms);
        set_reason(c, TAVO_REASON_TIMEOUT, "no daemon accepted on 127.0.0.1 port %d within %s",
                   c->port, bound);
        fail_connection(c);
      } else {
        connection_failed(c, TAVO_REASON_TIMEOUT, 0);
      }
      return false;
    }
  }
  return true;
}

long long deadline_from_now(const TAVO_conn *c) {
  const int ms = bound_of(c);
  return ms > 0 ? tavo::sock_internal::now_ns() + ms * 1000000LL : -1;
}

// Queues a request: its frame into the next slot's, its reader into the slot.
void push(TAVO_conn *c, api_req &request, const tavo::conn::Reader &read, bool internal) {
  const int i = (c->head + c->count) % c->capacity;
  tavo::frame::encode_request(request, frame_at(c, i));
  Slot &s = c->slots[i];
  s.api_number = request.api_number;
  s.internal = internal;
  s.deadline = deadline_from_now(c);
  s.read = read;
  ++c->count;
  if (!internal) ++c->user_count;
}

void fill_handshake(api_req &request, const char *hierarchy) {
  request.api_number = TAVO_API_INIT;
  tavo::conn::copy_text(request.api_req_u.mi.hierarchy, sizeof request.api_req_u.mi.hierarchy,
                        hierarchy);
  tavo::conn::copy_text(request.api_req_u.mi.libtavo_version,
                        sizeof request.api_req_u.mi.libtavo_version, TAVO_LIBRARY_VERSION);
}

// Room for a window of n: n + 1 slots (the handshake of a non-blocking
// open is one more), or one slot for a window of 0; and a ring of answers
// as long as the window, at most kAnswersAtOnce. The slots in flight and
// the answers arrived move over in order. False (nothing changed) when out
// of memory.
bool make_room(TAVO_conn *c, int n) {
  const int capacity = n == 0 ? 1 : n + 1;
  if (capacity == c->capacity) {
    c->window = n;
    return true;
  }
  const int answers = std::clamp(n, 1, kAnswersAtOnce);
  const std::size_t ring = static_cast<std::size_t>(answers) * kResponseSize;
  Slot *slots = new (std::nothrow) Slot[capacity];
  char *frames =
      static_cast<char *>(std::malloc(static_cast<std::size_t>(capacity) * kRequestSize));
  char *response = static_cast<char *>(std::malloc(ring));
  // Only the handshake can be in flight when the window changes: its
  // answer, if any of it has come, fits any ring.
  if (slots == nullptr || frames == nullptr || response == nullptr || c->count > capacity ||
      c->response_got > ring) {
    delete[] slots;
    std::free(frames);
    std::free(response);
    return false;
  }
  for (int k = 0; k < c->count; ++k) {
    const int from = (c->head + k) % c->capacity;
    slots[k] = c->slots[from];
    std::memcpy(frames + static_cast<std::size_t>(k) * kRequestSize, frame_at(c, from),
                kRequestSize);
  }
  const std::size_t old_ring = static_cast<std::size_t>(c->response_room) * kResponseSize;
  for (std::size_t k = 0; k < c->response_got; ++k)
    response[k] =
        c->response[(static_cast<std::size_t>(c->response_first) * kResponseSize + k) % old_ring];
  delete[] c->slots;
  std::free(c->requests);
  std::free(c->response);
  c->slots = slots;
  c->requests = frames;
  c->response = response;
  c->response_room = answers;
  c->response_first = 0;
  c->capacity = capacity;
  c->head = 0;
  c->window = n;
  return true;
}

TAVO_conn *allocate() {
  void *room = std::malloc(sizeof(TAVO_conn));
  if (room == nullptr) return nullptr;
  TAVO_conn *c = new (room) TAVO_conn;
  c->record = &c->own;
  c->own.sock = TAVO_SOCKET_CLOSED;
  c->serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
  own_process(c);
  if (!make_room(c, 0)) {
    c->~TAVO_conn();
    std::free(c);
    return nullptr;
  }
  return c;
}

void release(TAVO_conn *c) {
  tavo::conn::drop_socket(c);
  delete[] c->slots;
  std::free(c->requests);
  std::free(c->response);
  c->~TAVO_conn();
  std::free(c);
}

// The checks every call on an object connection starts with, past enter():
// false (the reason recorded) when it was opened in another process.
bool own_check(TAVO_conn *c) {
  if (!tavo::conn::forked(c)) return true;
  set_reason(c, TAVO_REASON_FORKED,
             "the connection belongs to process %d; it cannot be used after fork()",
             static_cast<int>(c->opener));
  return false;
}

TAVO_status_t failed_earlier(TAVO_conn *c) {
  set_reason(c, TAVO_REASON_FAILED_EARLIER, "the connection failed earlier: %s",
             c->failure_text[0] != '\0' ? c->failure_text : "it is not open");
  return TAVO_STATUS_FAILURE;
}

// The default connection without a look at the buffers.
TAVO_conn *the_default() {
  static TAVO_conn *const c = [] {
    static TAVO_conn d;
    d.is_default = true;
    d.record = &client_sock;
    d.slots = &d.single;
    d.capacity = 1;
    d.serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
    return &d;
  }();
  return c;
}

}  // namespace

namespace tavo::conn {

void copy_text(char *dst, std::size_t width, const char *src) {
  const std::size_t n = strnlen(src, width - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

TAVO_conn *default_connection() {
  TAVO_conn *c = the_default();
  c->requests = buf_in;
  c->response = buf_out;
  return c;
}

bool forked(const TAVO_conn *c) {
  return c->fork_generation != g_fork_generation.load(std::memory_order_relaxed);
}

bool enter(TAVO_conn *c) {
  if (c->in_use.exchange(true, std::memory_order_acquire)) {
    t_busy_serial = c->serial;
    return false;
  }
  if (t_busy_serial == c->serial) t_busy_serial = 0;
  return true;
}

void leave(TAVO_conn *c) {
  c->in_use.store(false, std::memory_order_release);
}

TAVO_status_t fail(TAVO_conn *c, TAVO_reason_t reason, TAVO_status_t status, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  c->reason = reason;
  set_text(c->text, fmt, ap);
  va_end(ap);
  return status;
}

void ok(TAVO_conn *c) {
  c->reason = TAVO_REASON_NONE;
  c->text[0] = '\0';
}

void drop_socket(TAVO_conn *c) {
  if (c->is_default) {
    if (forked(c))
      tavo::sock_internal::close_socket(&c->record->sock, false);
    else
      TAVOShutdownConnection(&c->record->sock);
  } else {
    tavo::sock_internal::close_socket(&c->record->sock, !forked(c));
  }
}

TAVO_status_t submit(TAVO_conn *c, api_req &request, const Reader &read) {
  if (forked(c)) {
    own_check(c);
    if (c->is_default) std::puts("Could not send request");
    return TAVO_STATUS_FAILURE;
  }
  if (c->state == State::kFailed || c->state == State::kClosed) {
    if (c->is_default) std::puts("Could not send request");
    return failed_earlier(c);
  }
  if (c->window == 0) {
    api_resp response{};
    if (!exchange(c, request, response, Deadline::after(bound_of(c)))) return TAVO_STATUS_FAILURE;
    ok(c);
    return read(response);
  }
  if (c->user_count >= c->window)
    return fail(c, TAVO_REASON_WINDOW_FULL, TAVO_STATUS_FAILURE,
                "the window is full: %d requests in flight", c->window);
  push(c, request, read, false);
  // A non-blocking connection sends what can go at once. A blocking one
  // holds the frame back while the daemon has a ring's worth of requests
  // unanswered: it has work enough, and the frames queued meanwhile leave
  // together, in one send, when the caller next waits for an answer.
  const int answered = static_cast<int>(c->response_got / kResponseSize);
  if (c->nonblocking || c->sent - answered < kAnswersAtOnce)
    pump(c, false);  // a failure shows when the request is collected
  ok(c);
  return TAVO_STATUS_SUCCESS;
}

TAVO_status_t connect_and_greet(TAVO_conn *c, const char *hierarchy) {
  const int bound = bound_of(c);
  const Deadline deadline = Deadline::after(bound);
  socket_t fresh = TAVO_SOCKET_CLOSED;
  int error = 0;
  if (tavo::sock_internal::connect_until(&fresh, c->port, deadline, &error) !=
      TAVO_STATUS_SUCCESS) {
    if (error == ETIMEDOUT) {
      char text[32];
      format_bound(text, sizeof text, bound);
      set_reason(c, TAVO_REASON_TIMEOUT, "no daemon accepted on 127.0.0.1 port %d within %s",
                 c->port, text);
    } else if (error == ECONNREFUSED) {
      set_reason(c, TAVO_REASON_NO_DAEMON, "no daemon answers on 127.0.0.1 port %d", c->port);
    } else {
      char room[96];
      set_reason(c, TAVO_REASON_IO, "no connection to 127.0.0.1 port %d: %s", c->port,
                 errno_text(error, room, sizeof room));
    }
    return TAVO_STATUS_INVALID_LO_ADDRESS;
  }
  // The connection replaces the one before it (the default connection's).
  if (c->state != State::kClosed) drop_socket(c);
  c->record->sock = fresh;
  if (!c->is_default) tavo::sock_internal::send_at_once(fresh);
  c->state = State::kReady;
  own_process(c);
  api_req request{};
  fill_handshake(request, hierarchy);
  api_resp response{};
  if (!exchange(c, request, response, deadline)) return TAVO_STATUS_FAILURE;
  const TAVO_status_t verdict = response.api_resp_u.status;
  if (verdict != TAVO_STATUS_SUCCESS) {
    set_reason(c, TAVO_REASON_REFUSED, "the daemon refused the handshake with status %d", verdict);
    return verdict;
  }
  ok(c);
  return TAVO_STATUS_SUCCESS;
}

TAVO_conn *adopt(int fd, int timeout_ms, bool nonblocking) {
  TAVO_conn *c = allocate();
  if (c == nullptr) return nullptr;
  if (nonblocking && (!make_room(c, 1) || !tavo::sock_internal::make_nonblocking(fd))) {
    release(c);
    return nullptr;
  }
  c->nonblocking = nonblocking;
  c->own.sock = fd;
  c->timeout_ms = timeout_ms;
  c->state = State::kReady;
  return c;
}

}  // namespace tavo::conn

extern "C" {

TAVO_status_t TAVO_conn_open(TAVO_conn **conn, int port, int timeout_ms, int flags) {
  if (conn == nullptr) return TAVO_STATUS_FAILURE;
  TAVO_conn *c = allocate();
  *conn = c;
  if (c == nullptr) return TAVO_STATUS_FAILURE;
  if ((flags & ~TAVO_CONN_NONBLOCK) != 0 || port < 0 || port > 65535 ||
      timeout_ms < TAVO_TIMEOUT_CONFIGURED) {
    set_reason(c, TAVO_REASON_BAD_ARGUMENT, "a bad argument (port %d, timeout %d, flags %d)", port,
               timeout_ms, flags);
    fail_connection(c);
    return TAVO_STATUS_FAILURE;
  }
  c->port = port == TAVO_PORT_CONFIGURED ? tavo::settings::choose_port(true).port : port;
  c->timeout_ms = timeout_ms == TAVO_TIMEOUT_CONFIGURED ? tavo::settings::timeout_ms() : timeout_ms;
  c->nonblocking = (flags & TAVO_CONN_NONBLOCK) != 0;
  if (!c->nonblocking) {
    TAVO_status_t status = tavo::conn::connect_and_greet(c, "");
    if (status != TAVO_STATUS_SUCCESS && c->state != State::kFailed) fail_connection(c);
    return status;
  }
  if (!make_room(c, 1)) {
    set_reason(c, TAVO_REASON_NO_MEMORY, "out of memory");
    fail_connection(c);
    return TAVO_STATUS_FAILURE;
  }
  const int error = tavo::sock_internal::start_connect(&c->own.sock, c->port);
  if (error != 0 && error != EINPROGRESS) {
    connection_failed(c, error == ECONNREFUSED ? TAVO_REASON_NO_DAEMON : TAVO_REASON_IO, error);
    return TAVO_STATUS_INVALID_LO_ADDRESS;
  }
  tavo::sock_internal::send_at_once(c->own.sock);
  c->state = error == 0 ? State::kReady : State::kConnecting;
  api_req request{};
  fill_handshake(request, "");
  push(c, request, tavo::conn::Reader{}, true);
  pump(c, false);
  if (c->state == State::kFailed) return TAVO_STATUS_INVALID_LO_ADDRESS;
  tavo::conn::ok(c);
  return TAVO_STATUS_SUCCESS;
}

void TAVO_conn_close(TAVO_conn *conn) {
  if (conn != nullptr) release(conn);
}

int TAVO_conn_port(const TAVO_conn *conn) {
  return conn == nullptr ? 0 : conn->port;
}

int TAVO_conn_timeout(const TAVO_conn *conn) {
  return conn == nullptr ? 0 : conn->timeout_ms;
}

TAVO_reason_t TAVO_conn_reason(const TAVO_conn *conn) {
  const TAVO_conn *c = conn != nullptr ? conn : the_default();
  if (t_busy_serial == c->serial) return TAVO_REASON_BUSY;
  return c->reason;
}

const char *TAVO_conn_error(const TAVO_conn *conn) {
  const TAVO_conn *c = conn != nullptr ? conn : the_default();
  if (t_busy_serial == c->serial) return kBusyText;
  return c->text;
}

const char *TAVO_reason_text(TAVO_reason_t reason) {
  static const char *const texts[TAVO_REASON_COUNT] = {
      "no failure",
      "no daemon answers",
      "no answer within the bound",
      "the daemon closed the connection",
      "an answer of another api number",
      "an answer that does not decode",
      "out of memory",
      "a bad argument",
      "used in a process other than its opener",
      "another thread's call is running on the connection",
      "the window of requests in flight is full",
      "the daemon refused the handshake",
      "the connection failed earlier",
      "the library is not initialised",
      "a socket operation failed",
  };
  if (reason < 0 || reason >= TAVO_REASON_COUNT) return "an unknown reason";
  return texts[reason];
}

int TAVO_conn_socket(const TAVO_conn *conn) {
  if (conn == nullptr || conn->state == State::kFailed || conn->state == State::kClosed) return -1;
  return conn->record->sock;
}

int TAVO_conn_events(const TAVO_conn *conn) {
  if (conn == nullptr) return 0;
  if (conn->state == State::kConnecting) return TAVO_WANT_WRITE;
  if (conn->state != State::kReady || conn->count == 0) return 0;
  int want = conn->sent < conn->count ? TAVO_WANT_WRITE : 0;
  if (!head_answered(conn)) want |= TAVO_WANT_READ;
  return want;
}

int TAVO_conn_wait_ms(const TAVO_conn *conn) {
  if (conn == nullptr || conn->count == 0 || conn->state == State::kFailed) return -1;
  if (head_answered(conn)) return 0;  // an answer waits to be collected
  const long long deadline = conn->slots[conn->head].deadline;
  if (deadline < 0) return -1;
  const long long left = deadline - tavo::sock_internal::now_ns();
  if (left <= 0) return 0;
  return static_cast<int>((left + 999999) / 1000000);
}

TAVO_status_t TAVO_conn_process(TAVO_conn *conn) {
  if (conn == nullptr || conn->is_default) return TAVO_STATUS_FAILURE;
  if (!tavo::conn::enter(conn)) return TAVO_STATUS_FAILURE;
  TAVO_status_t status = TAVO_STATUS_FAILURE;
  if (own_check(conn)) {
    if (conn->state == State::kFailed) {
      set_reason(conn, conn->failure, "%s", conn->failure_text);
    } else if (pump(conn)) {
      tavo::conn::ok(conn);
      status = TAVO_STATUS_SUCCESS;
    }
  }
  tavo::conn::leave(conn);
  return status;
}

TAVO_status_t TAVO_conn_set_window(TAVO_conn *conn, int n) {
  if (conn == nullptr || conn->is_default) return TAVO_STATUS_FAILURE;
  if (!tavo::conn::enter(conn)) return TAVO_STATUS_FAILURE;
  TAVO_status_t status = TAVO_STATUS_FAILURE;
  if (!own_check(conn)) {
  } else if (n < 0 || n > TAVO_MAX_WINDOW || (n == 0 && conn->nonblocking)) {
    set_reason(conn, TAVO_REASON_BAD_ARGUMENT, "a bad argument: a window of %d%s", n,
               n == 0 && conn->nonblocking ? " on a non-blocking connection" : "");
  } else if (conn->state == State::kFailed) {
    failed_earlier(conn);
  } else if (conn->user_count > 0) {
    set_reason(conn, TAVO_REASON_BAD_ARGUMENT,
               "a bad argument: the window changes only while no request is in flight (%d are)",
               conn->user_count);
  } else if (!make_room(conn, n)) {
    set_reason(conn, TAVO_REASON_NO_MEMORY, "out of memory: no room for a window of %d", n);
  } else {
    tavo::conn::ok(conn);
    status = TAVO_STATUS_SUCCESS;
  }
  tavo::conn::leave(conn);
  return status;
}

int TAVO_conn_pending(const TAVO_conn *conn) {
  return conn == nullptr ? 0 : conn->user_count;
}

int TAVO_conn_collect(TAVO_conn *conn, TAVO_status_t *status) {
  TAVO_status_t ignored;
  if (status == nullptr) status = &ignored;
  *status = TAVO_STATUS_FAILURE;
  if (conn == nullptr || conn->is_default) return -1;
  if (!tavo::conn::enter(conn)) return -1;
  int result = -1;
  if (own_check(conn)) {
    for (;;) {
      if (conn->state == State::kFailed) {
        while (conn->count > 0 && conn->slots[conn->head].internal) pop(conn);
        if (conn->user_count > 0) {
          pop(conn);
          set_reason(conn, conn->failure, "%s", conn->failure_text);
        } else {
          set_reason(conn, TAVO_REASON_BAD_ARGUMENT, "no request is in flight");
        }
        break;
      }
      if (conn->user_count == 0) {
        set_reason(conn, TAVO_REASON_BAD_ARGUMENT, "no request is in flight");
        break;
      }
      // An answer of the caller's already in is handed out without a
      // system call; the handshake's is pump()'s to take.
      const bool ready = head_answered(conn) && !conn->slots[conn->head].internal;
      if (!ready && !pump(conn)) continue;
      if (head_answered(conn)) {
        if (!deliver(conn, status)) continue;
        tavo::conn::ok(conn);
        result = 1;
        break;
      }
      if (conn->nonblocking) {
        tavo::conn::ok(conn);
        result = 0;
        break;
      }
      const long long deadline = conn->slots[conn->head].deadline;
      if (deadline < 0 && conn->sent == conn->count) {
        // Unbounded and nothing left to send: wait in the receive itself.
        std::size_t asked = 0;
        const long n = receive_answers(conn, true, &asked);
        if (n <= 0 && n != -EAGAIN)
          connection_failed(conn, n == 0 ? TAVO_REASON_CLOSED : reason_of_errno(-n), -n);
        continue;
      }
      const int w = tavo::sock_internal::wait_socket(conn->record->sock, TAVO_conn_events(conn),
                                                     Deadline::at(deadline));
      if (w < 0) connection_failed(conn, TAVO_REASON_IO, -w);
    }
  }
  tavo::conn::leave(conn);
  return result;
}

const char *TAVO_library_version(void) {
  return TAVO_LIBRARY_VERSION;
}

}  // extern "C"
