// SPDX-License-Identifier: MIT
// fuzz_check.h - what every fuzz target shares: a check that aborts with the
// failed condition (so libFuzzer and the replay test both report it), and
// the big-endian word helpers (from the support library) the targets use
// to read and write frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "be32.h"

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace tavo_fuzz {

using tavo_test::get_be32;
using tavo_test::put_be32;

}  // namespace tavo_fuzz
