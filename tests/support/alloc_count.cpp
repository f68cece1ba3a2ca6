// SPDX-License-Identifier: MIT
#include "alloc_count.h"

#include <cstddef>
#include <cstdint>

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
  Tally tally;
};

// initial-exec TLS: no allocation on first touch, safe inside malloc.
thread_local State state __attribute__((tls_model("initial-exec")));

// Counts an allocation of n bytes; false when it is the one to refuse.
inline bool allocation(std::size_t n, bool may_refuse = false) {
  if (!state.armed) return true;
  ++state.tally.allocations;
  state.tally.bytes += n;
  return !(may_refuse && state.refuse != 0 && n == state.refuse);
}

inline void *born(void *p) {
  if (state.armed && p != nullptr) ++state.tally.live;
  return p;
}

}  // namespace

void start(std::size_t refuse) {
  state.tally = Tally{};
  state.refuse = refuse;
  state.armed = true;
}

Tally stop() {
  state.armed = false;
  return state.tally;
}

Tally now() {
  return state.tally;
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

extern "C" {

void *malloc(std::size_t n) {
  if (!allocation(n, true)) return nullptr;
  return born(__libc_malloc(n));
}

void *calloc(std::size_t m, std::size_t n) {
  allocation(m * n);
  return born(__libc_calloc(m, n));
}

void *realloc(void *p, std::size_t n) {
  allocation(n);
  void *q = __libc_realloc(p, n);
  return p == nullptr ? born(q) : q;
}

void *memalign(std::size_t align, std::size_t n) {
  allocation(n);
  return born(__libc_memalign(align, n));
}

void *aligned_alloc(std::size_t align, std::size_t n) {
  allocation(n);
  return born(__libc_memalign(align, n));
}

int posix_memalign(void **out, std::size_t align, std::size_t n) {
  if (align < sizeof(void *) || (align & (align - 1)) != 0) return 22;  // EINVAL
  allocation(n);
  void *p = born(__libc_memalign(align, n));
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}

void free(void *p) {
  if (state.armed && p != nullptr) {
    ++state.tally.frees;
    --state.tally.live;
  }
  __libc_free(p);
}

}  // extern "C"
#endif
