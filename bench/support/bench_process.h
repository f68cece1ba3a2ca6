// SPDX-License-Identifier: MIT
// bench_process.h - what the shared main sets up for bench_support.
#pragma once

#include <string>

namespace tavo_bench {

void set_process(bool smoke_mode, std::string namespace_error);
void run_at_exit();

}  // namespace tavo_bench
