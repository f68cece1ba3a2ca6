// SPDX-License-Identifier: MIT
// alloc_hook.h - makes the n-th allocation fail. The test binary that links
// alloc_hook.cpp is linked with --wrap for malloc, calloc, realloc, free and
// the global operator new, so every allocation the library makes passes
// through here (allocations inside the C library itself do not). Only the
// thread that armed the hook is counted, so a peer thread in the same
// process allocates freely.
#pragma once

namespace tavo_rel::alloc {

// From now on, on this thread, count allocations and fail the fail_at-th
// (1 for the first); 0 counts without failing.
void arm(unsigned fail_at);

struct Counted {
  unsigned allocations = 0;  // allocations attempted while armed
  bool failed = false;       // whether the one chosen was reached (and failed)
};
Counted disarm();

// Blocks allocated (by malloc, calloc or realloc) while armed and not freed
// since, by any thread.
int live();

}  // namespace tavo_rel::alloc
