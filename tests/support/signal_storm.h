// SPDX-License-Identifier: MIT
// signal_storm.h - SIGUSR1 delivered to one thread over and over, with a
// handler installed without SA_RESTART, so that its blocking send(),
// recv(), connect() and poll() see EINTR and short counts.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace tavo_test {

class SignalStorm {
 public:
  // Signals target every pause_us microseconds until destroyed; the old
  // SIGUSR1 disposition comes back then. The count restarts at 0.
  explicit SignalStorm(pthread_t target, unsigned pause_us = 20);
  ~SignalStorm();
  SignalStorm(const SignalStorm &) = delete;
  SignalStorm &operator=(const SignalStorm &) = delete;

  // Signals handled so far, by any storm (the handler is process-wide).
  static unsigned long delivered();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
  struct sigaction old_ {};
};

}  // namespace tavo_test
