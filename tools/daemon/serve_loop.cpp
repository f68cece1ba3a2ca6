// serve_loop.cpp - the serving loop on the library's daemon side.
//
// One thread serves every connection in turn: select() over the listener and
// the connections, one whole request frame read from each ready one, one
// answer sent back. A client that stops in the middle of a frame holds the
// loop up for at most the receive time limit (SO_RCVTIMEO on each accepted
// connection), after which the library's whole-frame receive gives up and
// the client is dropped; a client that stops reading its answers is dropped
// after the same limit on sending.
#include "serve_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "sock_internal.h"
#include "tavo_frame.h"

namespace tavosim {
namespace {

volatile sig_atomic_t g_stop = 0;
int g_wake_fd = -1;  // write end of the pipe the loop watches

extern "C" void on_stop_signal(int) {
  g_stop = 1;
  if (g_wake_fd >= 0) {
    int saved = errno;
    (void)!::write(g_wake_fd, "x", 1);
    errno = saved;
  }
}

void sleep_ms(int ms) {
  timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // A stop signal cuts the delay short; the answer still goes out.
  while (::nanosleep(&t, &t) != 0 && errno == EINTR && !g_stop) {
  }
}

void set_time_limit(int fd, int option, int ms) {
  timeval tv{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Lets accept() reach every descriptor the select() sets can hold, so that
// the library, not the process limit, refuses clients past that many.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = FD_SETSIZE + 16;
  if (lim.rlim_cur >= want) return;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

struct Client {
  int id = 0;
  connection_t conn{};  // the frame functions use only conn.sock
};

class Loop {
 public:
  Loop(Handler &handler, const Options &options) : handler_(handler), options_(options) {}
  void run();
  void close_all();

 private:
  void accept_one();
  void serve_one(Client &c);
  void answer(Client &c, const Disposition &d);
  void log(const Client &c, const std::string &what) const {
    if (options_.verbose) std::fprintf(stderr, "tavosim: #%d %s\n", c.id, what.c_str());
  }

  Handler &handler_;
  const Options &options_;
  std::vector<Client> clients_;
  int next_id_ = 1;
  // Records and frames, reused for every request: an answer is 16 KB.
  std::unique_ptr<api_req> req_ = std::make_unique<api_req>();
  std::unique_ptr<api_resp> resp_ = std::make_unique<api_resp>();
  std::vector<char> in_frame_ = std::vector<char>(TAVO_REQUEST_FRAME_SIZE);
  std::vector<char> out_frame_ = std::vector<char>(TAVO_RESPONSE_FRAME_SIZE);
};

void Loop::accept_one() {
  socket_t s = TAVO_SOCKET_CLOSED;
  if (TAVOAcceptConnection(&s) != TAVO_STATUS_SUCCESS) {
    // Out of descriptors: the pending client stays queued; pause rather
    // than spin on a listener that stays ready.
    if (errno == EMFILE || errno == ENFILE) sleep_ms(20);
    return;
  }
  set_time_limit(s, SO_RCVTIMEO, options_.receive_timeout_ms);
  set_time_limit(s, SO_SNDTIMEO, options_.receive_timeout_ms);
  TAVOEnqueueConnection(&s);
  Client c;
  c.id = next_id_++;
  c.conn.sock = s;
  log(c, "connected");
  clients_.push_back(c);
}

void Loop::serve_one(Client &c) {
  if (receive_request(req_.get(), &c.conn, in_frame_.data()) != TAVO_STATUS_SUCCESS) {
    // Gone, silent past the time limit, or not a request frame: no answer.
    if (c.conn.sock == TAVO_SOCKET_CLOSED) {
      log(c, "closed by the client");
    } else {
      TAVOShutdownConnection(&c.conn.sock);
      log(c, "dropped: no whole, decodable request frame");
    }
    return;
  }
  Disposition d = handler_.handle(*req_, *resp_);
  log(c, handler_.last_log());
  if (d.delay_ms > 0) sleep_ms(d.delay_ms);
  answer(c, d);
}

void Loop::answer(Client &c, const Disposition &d) {
  switch (d.close) {
    case CloseMode::before:
      TAVOShutdownConnection(&c.conn.sock);
      log(c, "closed before the answer (fault)");
      return;
    case CloseMode::mid: {
      // The frame as send_response would make it, cut after close_after bytes.
      if (tavo::frame::encode_response(*resp_, out_frame_.data()))
        TAVOSendData(&c.conn.sock, out_frame_.data(), d.close_after);
      TAVOShutdownConnection(&c.conn.sock);
      log(c, "closed after " + std::to_string(d.close_after) + " bytes of the answer (fault)");
      return;
    }
    case CloseMode::none:
      if (send_response(resp_.get(), &c.conn, out_frame_.data()) != TAVO_STATUS_SUCCESS) {
        TAVOShutdownConnection(&c.conn.sock);
        log(c, "dropped: the answer could not be sent");
      }
      return;
  }
}

void Loop::run() {
  while (!g_stop) {
    int n = TAVOCheckConnectionActivity(0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StartError(std::string("select: ") + std::strerror(errno));
    }
    if (g_stop) break;
    if (TAVOCheckForNewConnection() == TAVO_STATUS_SUCCESS) accept_one();
    for (Client &c : clients_)
      if (c.conn.sock != TAVO_SOCKET_CLOSED && TAVOCheckForNewPacket(&c.conn.sock) == 0)
        serve_one(c);
    std::erase_if(clients_, [](const Client &c) { return c.conn.sock == TAVO_SOCKET_CLOSED; });
  }
}

void Loop::close_all() {
  for (Client &c : clients_) TAVOShutdownConnection(&c.conn.sock);
  clients_.clear();
}

// Installs the stop handlers for the life of the loop and puts the old ones
// back afterwards.
class StopSignals {
 public:
  StopSignals() {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
      throw StartError(std::string("pipe: ") + std::strerror(errno));
    g_stop = 0;
    g_wake_fd = pipe_[1];
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the wait must end
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
  }
  ~StopSignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    g_wake_fd = -1;
    TAVOShutdownConnection(&pipe_[0]);  // also stops watching it
    ::close(pipe_[1]);
  }
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;
  socket_t *wake() { return &pipe_[0]; }

 private:
  int pipe_[2] = {-1, -1};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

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
  // The daemon's listener queues 5 connections. Past that, a connect
  // waits for its retransmission (1 s, 3 s, 7 s, ...), and under a burst of
  // clients the longest waiting are reset: a stand-in that many clients
  // reach at once takes as long a queue as the system allows.
  if (tavo::sock_internal::setup_listener(o.address.c_str(), o.port, SOMAXCONN) !=
      TAVO_STATUS_SUCCESS) {
    int err = errno;
    throw StartError("cannot listen on " + o.address + ":" + std::to_string(o.port) + ": " +
                     std::strerror(err));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &len);
  TAVOEnqueueConnection(signals.wake());
  Loop loop(*handler, o);
  ready(ntohs(bound.sin_port), handler->model().tree.size());
  try {
    loop.run();
  } catch (...) {
    loop.close_all();
    TAVOShutdownConnection(&listener);
    throw;
  }
  loop.close_all();
  TAVOShutdownConnection(&listener);
}

}  // namespace tavosim
