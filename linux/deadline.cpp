// SPDX-License-Identifier: MIT
// deadline.cpp - the monotonic clock and the deadlines measured on it.

#include "deadline.h"

#include <time.h>

namespace tavo::sock_internal {

long long now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

Deadline Deadline::after(int milliseconds) {
  Deadline d;
  if (milliseconds <= 0) return d;
  d.at_ns_ = now_ns() + milliseconds * 1000000LL;
  return d;
}

int Deadline::poll_timeout() const {
  if (!limited()) return -1;
  const long long left = at_ns_ - now_ns();
  if (left <= 0) return 0;
  return static_cast<int>((left + 999999) / 1000000);  // up: no busy wait in the last ms
}

}  // namespace tavo::sock_internal
