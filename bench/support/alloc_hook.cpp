// SPDX-License-Identifier: MIT
// The malloc hook of the benchmark binaries: every allocation function of
// the C library is replaced here (the executable's definitions win over
// libc's) and forwards to glibc's own allocator after counting. Counting
// is per thread, so a daemon thread in the same process does not blur the
// client's figures. operator new ends in malloc and is counted with it.
#include <malloc.h>

#include <cstddef>
#include <cstdint>

#include "bench_support.h"

extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *__libc_memalign(std::size_t, std::size_t);
void __libc_free(void *);
}

namespace {

struct Tally {
  int armed = 0;
  std::uint64_t calls = 0;
  std::uint64_t bytes = 0;
};

// initial-exec TLS: no allocation on first touch, safe inside malloc.
thread_local Tally tally __attribute__((tls_model("initial-exec")));

inline void count(std::size_t n) {
  if (tally.armed) {
    ++tally.calls;
    tally.bytes += n;
  }
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#define TAVO_BENCH_NO_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVO_BENCH_NO_HOOK 1
#endif
#endif

#ifndef TAVO_BENCH_NO_HOOK
extern "C" {

void *malloc(std::size_t n) {
  count(n);
  return __libc_malloc(n);
}

void *calloc(std::size_t m, std::size_t n) {
  count(m * n);
  return __libc_calloc(m, n);
}

void *realloc(void *p, std::size_t n) {
  count(n);
  return __libc_realloc(p, n);
}

void *memalign(std::size_t align, std::size_t n) {
  count(n);
  return __libc_memalign(align, n);
}

void *aligned_alloc(std::size_t align, std::size_t n) {
  count(n);
  return __libc_memalign(align, n);
}

int posix_memalign(void **out, std::size_t align, std::size_t n) {
  if (align < sizeof(void *) || (align & (align - 1)) != 0) return 22;  // EINVAL
  count(n);
  void *p = __libc_memalign(align, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}

void free(void *p) {
  __libc_free(p);
}

}  // extern "C"
#endif

namespace tavo_bench {

void AllocationCounter::start() {
  tally.calls = 0;
  tally.bytes = 0;
  tally.armed = 1;
}

void AllocationCounter::stop() {
  tally.armed = 0;
  calls_ += tally.calls;
  bytes_ += tally.bytes;
}

bool allocations_counted() {
#ifdef TAVO_BENCH_NO_HOOK
  return false;
#else
  return true;
#endif
}

}  // namespace tavo_bench
