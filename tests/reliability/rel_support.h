// SPDX-License-Identifier: MIT
// rel_support.h - what the reliability tests share beyond the support
// library (raw sockets, frames, the peer, descriptor counts): settling
// descriptor counts, descriptor limits, and a sentinel that shows whether
// the library touched a descriptor number after it had closed it.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "be32.h"
#include "fds.h"
#include "frames.h"
#include "net.h"
#include "peer.h"
#include "tavo_api.h"

namespace tavo_rel {

// Raw sockets, frames, the peer and descriptor counting come from the
// shared support library; the tests name them tavo_rel:: as before.
using namespace tavo_test;

// ---- descriptors --------------------------------------------------------------

// open_descriptors() once it equals want, or after 5 s whatever it is: a
// peer thread closes its end of a connection only after the client did.
int settled_descriptors(int want);
// The lowest descriptor number not in use.
int lowest_free_descriptor();

// Sets the soft RLIMIT_NOFILE for its lifetime, and puts the old one back.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft);
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit &) = delete;
  DescriptorLimit &operator=(const DescriptorLimit &) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

// A connected socket pair placed on the descriptor numbers that were just
// freed, so that a library that still uses or closes one of those numbers
// hits the sentinel instead: intact() tells whether nothing was written to
// it, read from it or closed.
class Sentinel {
 public:
  Sentinel();
  ~Sentinel();
  Sentinel(const Sentinel &) = delete;
  Sentinel &operator=(const Sentinel &) = delete;
  int fd() const { return a_; }
  bool intact() const;

 private:
  int a_ = -1;  // the end on the low number
  int b_ = -1;
};

}  // namespace tavo_rel
