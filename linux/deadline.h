/* SPDX-License-Identifier: MIT */
/*
 * deadline.h - the moment by which an exchange or a connect must be done,
 * on the monotonic clock, and the clock itself.
 * Not installed, not exported from the shared library.
 */
#ifndef TAVO_DEADLINE_H
#define TAVO_DEADLINE_H

namespace tavo::sock_internal {

/* The moment by which an exchange (or a connect) must be done, on the
 * monotonic clock; none() waits without limit. One deadline covers all the
 * sends and receives of an exchange, so that a peer that trickles a byte
 * now and then cannot stretch the wait. */
class Deadline {
 public:
  static Deadline none() { return Deadline(); }
  /* milliseconds from now; 0 or less: none. */
  static Deadline after(int milliseconds);
  /* at a moment of the monotonic clock in nanoseconds; -1: none. */
  static Deadline at(long long ns) {
    Deadline d;
    d.at_ns_ = ns;
    return d;
  }
  bool limited() const { return at_ns_ >= 0; }
  long long at_ns() const { return at_ns_; }
  /* The poll() timeout until it: -1 without a limit, 0 once it has passed,
   * else the milliseconds left, rounded up. */
  int poll_timeout() const;

 private:
  long long at_ns_ = -1;
};

/* The monotonic clock in nanoseconds. */
long long now_ns();

}  // namespace tavo::sock_internal

#endif /* TAVO_DEADLINE_H */
