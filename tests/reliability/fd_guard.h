// SPDX-License-Identifier: MIT
// fd_guard.h - counts the library's uses of descriptor numbers that are not
// open. The test binaries that link fd_guard.cpp are linked with --wrap for
// close, shutdown, send and recv, so every such call from the static
// library (and the tests) passes through here; one that fails with EBADF
// used a number after it was closed, or closed one twice. (The Sentinel of
// rel_support.h catches the other case: a number that has been reused.)
#pragma once

namespace tavo_rel {

// Calls that failed with EBADF since the process started.
unsigned bad_descriptor_uses();

}  // namespace tavo_rel
