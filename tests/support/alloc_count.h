// SPDX-License-Identifier: MIT
// alloc_count.h - counts the heap calls of one thread, and makes one
// allocation fail: the n-th, or one of a given size. The binary that
// compiles alloc_count.cpp in replaces malloc, calloc, realloc, the aligned
// forms and free (the executable's definitions win over the C library's)
// with wrappers that count and then forward to glibc's own allocator.
// Everything the thread calls is seen, the C library's and libstdc++'s own
// allocations included (operator new ends in malloc, and fails with
// std::bad_alloc when malloc does). Only the counting thread is counted, so
// a daemon thread in the same process allocates freely.
//
// Built with TAVO_ALLOC_COUNT_NOT_UNDER_ASAN, the wrappers are left out
// under AddressSanitizer (which then owns malloc) and hooked() says so.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavo_test::heap {

struct Tally {
  std::uint64_t allocations = 0;  // malloc, calloc, realloc and the aligned forms
  std::uint64_t frees = 0;        // free of a block (not of a null pointer)
  std::uint64_t bytes = 0;        // bytes asked for by the allocations
  long live = 0;                  // blocks allocated and not yet freed, by this thread
  bool failed = false;            // whether the allocation chosen to fail was reached
};

// Counts this thread's heap calls from now on, from zero. refuse: a malloc
// of exactly that many bytes fails (0: none fails).
void start(std::size_t refuse = 0);
// The same, and the fail_at-th allocation fails (1 for the first; 0: none).
void start_failing(unsigned fail_at);
// Stops counting; what was counted since start.
Tally stop();
// What was counted since start, counting on.
Tally now();

// Blocks allocated while counting (a handful at most is tracked) and not
// freed since, by whichever thread.
int tracked();

// False when the wrappers are left out (see above): nothing is counted.
bool hooked();

}  // namespace tavo_test::heap
