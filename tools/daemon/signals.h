// SPDX-License-Identifier: MIT
// signals.h - the serving loop's stop signals: SIGINT and SIGTERM ask it to
// stop and wake it through a pipe.
#pragma once

#include <signal.h>

namespace tavosim {

// Installs the stop handlers for its life and puts the old ones back
// afterwards. One at a time.
class StopSignals {
 public:
  StopSignals();  // throws StartError
  ~StopSignals();
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;
  // The pipe's read end: readable once a stop signal has come.
  int wake() const { return pipe_[0]; }

 private:
  int pipe_[2] = {-1, -1};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// Whether SIGINT or SIGTERM has come since the StopSignals were installed.
bool stop_requested();

}  // namespace tavosim
