// SPDX-License-Identifier: MIT
// server.h - tavosim's server: the options and the handler they build
// (setup.h), the serving loop (serve_loop.h) and an embedded server for
// test suites (embedded.h).
#pragma once

#include "embedded.h"
#include "serve_loop.h"
#include "setup.h"
