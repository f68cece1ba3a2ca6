// SPDX-License-Identifier: MIT
// embedded.h - a tavosim server in a forked child, for test suites: the
// installed header tavo/sim.hpp, under its in-tree name.
#pragma once

#include "tavo/sim.hpp"  // IWYU pragma: export
