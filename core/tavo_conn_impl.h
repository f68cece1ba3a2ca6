// SPDX-License-Identifier: MIT
// tavo_conn_impl.h - what a connection is inside: its socket, frame
// buffers, bound, window of requests in flight and last failure, and the
// one call procedure that every request call runs on it, the process-wide
// calls of tavo_api.h (on the default connection) and the TAVO_conn_*
// calls alike. Internal to libtavo, its tests and fuzzers.
#ifndef TAVO_CORE_TAVO_CONN_IMPL_H
#define TAVO_CORE_TAVO_CONN_IMPL_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "tavo_api.h"

namespace tavo::conn {

// Copies the results of one answer to the out-parameters its call was
// given, and returns the daemon's status. Held by value in the request's
// slot until the answer is collected, so a request in flight costs no
// allocation: the call's lambda is kept in place (pointers and counts it
// copied from the call's arguments).
class Reader {
 public:
  Reader() = default;
  template <typename F>
  static Reader of(const F &f) {
    static_assert(sizeof(F) <= kRoom, "a reader keeps a few pointers only");
    static_assert(std::is_trivially_copyable_v<F> && std::is_trivially_destructible_v<F>);
    Reader r;
    r.run_ = [](const void *self, const api_resp &a) { return (*static_cast<const F *>(self))(a); };
    std::memcpy(r.room_, &f, sizeof(F));
    return r;
  }
  TAVO_status_t operator()(const api_resp &a) const { return run_(room_, a); }

 private:
  static constexpr std::size_t kRoom = 32;
  TAVO_status_t (*run_)(const void *, const api_resp &) = nullptr;
  alignas(std::max_align_t) unsigned char room_[kRoom] = {};
};

// One request in flight.
struct Slot {
  int api_number = 0;
  bool internal = false;    // the handshake of a non-blocking open: never collected by the caller
  long long deadline = -1;  // when its answer must be in (monotonic ns), -1 none
  Reader read;
};

enum class State : unsigned char {
  kClosed,      // no socket (the default connection before TAVO_init)
  kConnecting,  // a non-blocking connect under way
  kReady,
  kFailed,  // failed: every later call fails at once
};

constexpr std::size_t kTextRoom = 160;

}  // namespace tavo::conn

struct TAVO_conn {
  // The default connection works on the process-wide client_sock, buf_in
  // and buf_out, prints the design's lines and answers
  // TAVO_STATUS_NOT_INITIALIZED before TAVO_init.
  bool is_default = false;
  bool nonblocking = false;
  tavo::conn::State state = tavo::conn::State::kClosed;
  std::atomic<bool> in_use{false};
  unsigned long long serial = 0;  // tells connections apart for the per-thread busy reason
  unsigned fork_generation = 0;   // the opener's, see tavo::conn::forked()
  pid_t opener = 0;
  int port = 0;
  int timeout_ms = 0;  // the default connection reads it at every call

  connection_t own{};              // the socket of an object connection
  connection_t *record = nullptr;  // &own, or &client_sock

  // The window: `capacity` slots and request frames in a ring. One more
  // slot than the window, for the handshake of a non-blocking open.
  int window = 0;
  int capacity = 0;
  tavo::conn::Slot *slots = nullptr;
  char *requests = nullptr;  // capacity frames of TAVO_REQUEST_FRAME_SIZE bytes
  int head = 0;              // the oldest slot in flight
  int count = 0;             // slots in flight (the handshake included)
  int user_count = 0;        // requests in flight of the caller's
  int sent = 0;              // slots from head whose frames have gone out whole
  unsigned send_offset = 0;  // bytes of the next frame gone out
  // Answers arrive into a ring of response_room frames, as many at once
  // as have come (up to the ring's room): the oldest starts at frame
  // response_first, and response_got bytes from there have arrived.
  char *response = nullptr;
  int response_room = 1;
  int response_first = 0;
  unsigned response_got = 0;
  tavo::conn::Slot single;  // the slot of the default connection

  TAVO_reason_t reason = TAVO_REASON_NONE;
  TAVO_reason_t failure = TAVO_REASON_NONE;  // why it failed, once kFailed
  char text[tavo::conn::kTextRoom] = "";
  char failure_text[tavo::conn::kTextRoom] = "";
};

namespace tavo::conn {

// The connection of TAVO_init and the process-wide calls, its buffers
// taken from buf_in and buf_out.
TAVO_conn *default_connection();

// Whether the connection was opened in another process (fork()): checked
// on every call, at the cost of one load.
bool forked(const TAVO_conn *c);

// Takes the connection for one call: false (and the calling thread's
// reason TAVO_REASON_BUSY) when another thread's call is running on it.
bool enter(TAVO_conn *c);
void leave(TAVO_conn *c);

// Records the reason of the call just failed (text: printf-style); ok()
// records that it did not fail. Both return their status for brevity.
TAVO_status_t fail(TAVO_conn *c, TAVO_reason_t reason, TAVO_status_t status, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void ok(TAVO_conn *c);

// The request step of the call procedure, once the call's checks have
// passed: sends the request and hands its answer to read (blocking, window
// 0), or queues it (a window). The connection's failure is recorded.
TAVO_status_t submit(TAVO_conn *c, api_req &request, const Reader &read);

// Connects c (the port and bound set) and shakes hands with hierarchy,
// blocking: TAVO_STATUS_SUCCESS, TAVO_STATUS_INVALID_LO_ADDRESS when
// nothing accepts, TAVO_STATUS_FAILURE when the exchange failed, else the
// daemon's verdict (the reason then TAVO_REASON_REFUSED).
TAVO_status_t connect_and_greet(TAVO_conn *c, const char *hierarchy);

// Ends c's socket: shut in its opener, only closed in another process.
void drop_socket(TAVO_conn *c);

// Copies at most width - 1 characters of src and a NUL.
void copy_text(char *dst, std::size_t width, const char *src);

// A connection over a descriptor already connected to a daemon that has
// accepted the handshake (a socketpair in the fuzzers and tests), with a
// bound of timeout_ms (0: none): blocking with a window of 0, or
// non-blocking (the descriptor made so) with a window of 1. Null when out
// of memory.
TAVO_conn *adopt(int fd, int timeout_ms, bool nonblocking);

// The request procedure for the process-wide calls and the object calls:
// the checks, the request, the exchange. args_ok runs once the connection
// is known to be usable; fill sets the request body; read copies the
// results out of the answer and returns the daemon's status.
template <typename ArgsOk, typename Fill, typename Read>
TAVO_status_t run_call(TAVO_conn *c, int api_number, ArgsOk args_ok, Fill fill, Read read) {
  if (c == nullptr) return TAVO_STATUS_FAILURE;
  if (c->is_default && tavo_client_initialized == 0)
    return fail(c, TAVO_REASON_NOT_INITIALIZED, TAVO_STATUS_NOT_INITIALIZED,
                "the library is not initialised (TAVO_init)");
  if (!enter(c)) return TAVO_STATUS_FAILURE;
  TAVO_status_t status;
  if (!args_ok()) {
    status = fail(c, TAVO_REASON_BAD_ARGUMENT, TAVO_STATUS_FAILURE,
                  "a bad argument (a null pointer or a value out of range)");
  } else {
    api_req request{};
    request.api_number = api_number;
    fill(request);
    status = submit(c, request, Reader::of(read));
  }
  leave(c);
  return status;
}

}  // namespace tavo::conn

#endif  // TAVO_CORE_TAVO_CONN_IMPL_H
