// SPDX-License-Identifier: MIT
// signals.cpp - SIGINT and SIGTERM for the serving loop: a flag and a byte
// down the wake pipe, nothing else in the handler.
#include "signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tavo/sim.hpp"  // StartError
#include "text.h"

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

}  // namespace

StopSignals::StopSignals() {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw StartError(errno_text("pipe"));
  g_stop = 0;
  g_wake_fd = pipe_[1];
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the wait must end
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
}

StopSignals::~StopSignals() {
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  g_wake_fd = -1;
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

bool stop_requested() {
  return g_stop != 0;
}

}  // namespace tavosim
