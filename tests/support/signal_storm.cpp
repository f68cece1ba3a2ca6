// SPDX-License-Identifier: MIT
#include "signal_storm.h"

#include <unistd.h>

namespace tavo_test {
namespace {

// Counts SIGUSR1 deliveries in a process-wide atomic: the constructor saves the old disposition,
// installs the counting handler and starts the sending thread, and the destructor undoes this in
// reverse.
std::atomic<unsigned long> g_delivered{0};

extern "C" void count_signal(int) {
  g_delivered.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

SignalStorm::SignalStorm(pthread_t target, unsigned pause_us) {
  struct sigaction sa {};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR instead of going on
  ::sigaction(SIGUSR1, &sa, &old_);
  g_delivered = 0;
  thread_ = std::thread([this, target, pause_us] {
    while (!stop_.load()) {
      ::pthread_kill(target, SIGUSR1);
      ::usleep(pause_us);
    }
  });
}

SignalStorm::~SignalStorm() {
  stop_ = true;
  // The sender must be gone before the old disposition returns; SIGUSR1's default action would end
  // the process.
  thread_.join();
  ::sigaction(SIGUSR1, &old_, nullptr);
}

unsigned long SignalStorm::delivered() {
  return g_delivered.load();
}

}  // namespace tavo_test
