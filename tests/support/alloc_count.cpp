// SPDX-License-Identifier: MIT
#include "alloc_count.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *__libc_memalign(std::size_t, std::size_t);
void __libc_free(void *);
}

namespace tavo_test::heap {
namespace {

struct State {
  bool armed = false;
  std::size_t refuse = 0;
  std::uint64_t fail_at = 0;
  Tally tally;
};

// initial-exec TLS: no allocation on first touch, safe inside malloc.
thread_local State state __attribute__((tls_model("initial-exec")));

// The blocks allocated while counting, for tracked(); a free by any thread
// clears its slot. Frees look only while some slot is taken.
constexpr int kSlots = 64;
std::atomic<void *> g_slots[kSlots];
std::atomic<int> g_taken{0};

// Counts an allocation of n bytes; false when it is the one to fail.
inline bool allocation(std::size_t n, bool is_malloc = false) {
  if (!state.armed) return true;
  ++state.tally.allocations;
  state.tally.bytes += n;
  if (state.fail_at != 0 && state.tally.allocations == state.fail_at) {
    state.tally.failed = true;
    return false;
  }
  return !(is_malloc && state.refuse != 0 && n == state.refuse);
}

inline void track(void *p) {
  if (p == nullptr || !state.armed) return;
  for (auto &slot : g_slots) {
    void *expected = nullptr;
    if (slot.compare_exchange_strong(expected, p)) {
      ++g_taken;
      return;
    }
  }
}

inline void untrack(void *p) {
  if (p == nullptr || g_taken.load(std::memory_order_relaxed) == 0) return;
  for (auto &slot : g_slots) {
    void *expected = p;
    if (slot.compare_exchange_strong(expected, nullptr)) {
      --g_taken;
      return;
    }
  }
}

// A new block: counted live and tracked while counting.
inline void *born(void *p) {
  if (state.armed && p != nullptr) ++state.tally.live;
  track(p);
  return p;
}

}  // namespace

void start(std::size_t refuse) {
  state.tally = Tally{};
  state.refuse = refuse;
  state.fail_at = 0;
  state.armed = true;
}

void start_failing(unsigned fail_at) {
  start();
  state.fail_at = fail_at;
}

Tally stop() {
  state.armed = false;
  return state.tally;
}

Tally now() {
  return state.tally;
}

int tracked() {
  int n = 0;
  for (auto &slot : g_slots)
    if (slot.load() != nullptr) ++n;
  return n;
}

}  // namespace tavo_test::heap

#if defined(TAVO_ALLOC_COUNT_NOT_UNDER_ASAN)
#if defined(__SANITIZE_ADDRESS__)
#define TAVO_ALLOC_COUNT_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVO_ALLOC_COUNT_OFF 1
#endif
#endif
#endif

bool tavo_test::heap::hooked() {
#ifdef TAVO_ALLOC_COUNT_OFF
  return false;
#else
  return true;
#endif
}

#ifndef TAVO_ALLOC_COUNT_OFF
using tavo_test::heap::allocation;
using tavo_test::heap::born;
using tavo_test::heap::state;
using tavo_test::heap::track;
using tavo_test::heap::untrack;

// The entry points: the allocator's own names, over glibc's allocator; or,
// built with TAVO_ALLOC_COUNT_WRAP for a binary linked with --wrap for
// malloc, calloc, realloc, free and the global operator new, __wrap_NAME
// over __real_NAME. Under --wrap only the binary's own calls pass through
// here (the C library's and libstdc++'s inner ones do not), and the
// sanitizers' allocator stays in place.
#ifdef TAVO_ALLOC_COUNT_WRAP
#define TAVO_ENTRY(name) __wrap_##name
#define TAVO_REAL(name) __real_##name
#else
#define TAVO_ENTRY(name) name
#define TAVO_REAL(name) __libc_##name
#endif

extern "C" {

#ifdef TAVO_ALLOC_COUNT_WRAP
void *__real_malloc(std::size_t);
void *__real_calloc(std::size_t, std::size_t);
void *__real_realloc(void *, std::size_t);
void __real_free(void *);
void *__real__Znwm(std::size_t size);
void *__real__Znam(std::size_t size);
void *__real__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t &);
void *__real__ZnamRKSt9nothrow_t(std::size_t size, const std::nothrow_t &);
#endif

void *TAVO_ENTRY(malloc)(std::size_t n) {
  if (!allocation(n, true)) return nullptr;
  return born(TAVO_REAL(malloc)(n));
}

void *TAVO_ENTRY(calloc)(std::size_t m, std::size_t n) {
  if (!allocation(m * n)) return nullptr;
  return born(TAVO_REAL(calloc)(m, n));
}

void *TAVO_ENTRY(realloc)(void *p, std::size_t n) {
  if (!allocation(n)) return nullptr;  // the old block stays, as realloc leaves it
  void *q = TAVO_REAL(realloc)(p, n);
  if (p == nullptr) return born(q);
  if (q != nullptr) {
    untrack(p);
    track(q);
  }
  return q;
}

void TAVO_ENTRY(free)(void *p) {
  if (state.armed && p != nullptr) {
    ++state.tally.frees;
    --state.tally.live;
  }
  untrack(p);
  TAVO_REAL(free)(p);
}

#ifdef TAVO_ALLOC_COUNT_WRAP
// The throwing forms fail as they must, with std::bad_alloc; a library
// built without exceptions uses the nothrow forms.
void *__wrap__Znwm(std::size_t size) {
  if (!allocation(size)) throw std::bad_alloc();
  return __real__Znwm(size);
}

void *__wrap__Znam(std::size_t size) {
  if (!allocation(size)) throw std::bad_alloc();
  return __real__Znam(size);
}

void *__wrap__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t &t) {
  return allocation(size) ? __real__ZnwmRKSt9nothrow_t(size, t) : nullptr;
}

void *__wrap__ZnamRKSt9nothrow_t(std::size_t size, const std::nothrow_t &t) {
  return allocation(size) ? __real__ZnamRKSt9nothrow_t(size, t) : nullptr;
}
#else
// The aligned forms (glibc's memalign serves them all); operator new ends
// in malloc.
void *memalign(std::size_t align, std::size_t n) {
  if (!allocation(n)) return nullptr;
  return born(__libc_memalign(align, n));
}

void *aligned_alloc(std::size_t align, std::size_t n) {
  if (!allocation(n)) return nullptr;
  return born(__libc_memalign(align, n));
}

int posix_memalign(void **out, std::size_t align, std::size_t n) {
  if (align < sizeof(void *) || (align & (align - 1)) != 0) return 22;  // EINVAL
  if (!allocation(n)) return 12;                                        // ENOMEM
  void *p = born(__libc_memalign(align, n));
  if (p == nullptr) return 12;
  *out = p;
  return 0;
}
#endif

}  // extern "C"
#endif
