// SPDX-License-Identifier: MIT
#include "alloc_hook.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
void *__real_malloc(std::size_t size);
void *__real_calloc(std::size_t n, std::size_t size);
void *__real_realloc(void *p, std::size_t size);
void __real_free(void *p);
void *__real__Znwm(std::size_t size);
void *__real__Znam(std::size_t size);
void *__real__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t &);
void *__real__ZnamRKSt9nothrow_t(std::size_t size, const std::nothrow_t &);
}

namespace tavo_rel::alloc {
namespace {

thread_local bool t_armed = false;
thread_local unsigned t_fail_at = 0;
thread_local unsigned t_count = 0;
thread_local bool t_failed = false;

// The blocks allocated while armed; the library holds a handful at most.
constexpr int kSlots = 64;
std::atomic<void *> g_live[kSlots];

// True when this allocation is the one to fail.
bool fail_now() {
  if (!t_armed) return false;
  ++t_count;
  if (t_fail_at != 0 && t_count == t_fail_at) {
    t_failed = true;
    return true;
  }
  return false;
}

void *track(void *p) {
  if (p == nullptr || !t_armed) return p;
  for (auto &slot : g_live) {
    void *expected = nullptr;
    if (slot.compare_exchange_strong(expected, p)) break;
  }
  return p;
}

void untrack(void *p) {
  if (p == nullptr) return;
  for (auto &slot : g_live) {
    void *expected = p;
    if (slot.compare_exchange_strong(expected, nullptr)) return;
  }
}

}  // namespace

void arm(unsigned fail_at) {
  t_fail_at = fail_at;
  t_count = 0;
  t_failed = false;
  t_armed = true;
}

Counted disarm() {
  t_armed = false;
  return {t_count, t_failed};
}

int live() {
  int n = 0;
  for (auto &slot : g_live)
    if (slot.load() != nullptr) ++n;
  return n;
}

}  // namespace tavo_rel::alloc

using tavo_rel::alloc::fail_now;
using tavo_rel::alloc::track;
using tavo_rel::alloc::untrack;

extern "C" {

void *__wrap_malloc(std::size_t size) {
  return fail_now() ? nullptr : track(__real_malloc(size));
}

void *__wrap_calloc(std::size_t n, std::size_t size) {
  return fail_now() ? nullptr : track(__real_calloc(n, size));
}

void *__wrap_realloc(void *p, std::size_t size) {
  if (fail_now()) return nullptr;  // the old block stays, as realloc leaves it
  void *q = __real_realloc(p, size);
  if (q != nullptr) {
    untrack(p);
    track(q);
  }
  return q;
}

void __wrap_free(void *p) {
  untrack(p);
  __real_free(p);
}

// The throwing forms fail as they must, with std::bad_alloc; a library
// built without exceptions uses the nothrow forms.
void *__wrap__Znwm(std::size_t size) {
  if (fail_now()) throw std::bad_alloc();
  return __real__Znwm(size);
}

void *__wrap__Znam(std::size_t size) {
  if (fail_now()) throw std::bad_alloc();
  return __real__Znam(size);
}

void *__wrap__ZnwmRKSt9nothrow_t(std::size_t size, const std::nothrow_t &t) {
  return fail_now() ? nullptr : __real__ZnwmRKSt9nothrow_t(size, t);
}

void *__wrap__ZnamRKSt9nothrow_t(std::size_t size, const std::nothrow_t &t) {
  return fail_now() ? nullptr : __real__ZnamRKSt9nothrow_t(size, t);
}

}  // extern "C"
