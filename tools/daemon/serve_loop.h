// SPDX-License-Identifier: MIT
// serve_loop.h - the serving loop on the library's daemon side.
#pragma once

#include <cstddef>
#include <functional>

#include "setup.h"

namespace tavosim {

// Listens and serves until SIGINT or SIGTERM, then closes every connection
// and returns. ready(port, nodes) is called once the listener is up.
// Throws StartError when it cannot start.
void serve(const Options &options, const std::function<void(int port, std::size_t nodes)> &ready);

}  // namespace tavosim
