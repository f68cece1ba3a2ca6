// SPDX-License-Identifier: MIT
#include "daemon_settings.h"

#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <tavo/tavo.hpp>

namespace tavo_exporter {

void apply_daemon_settings(const DaemonSettings &settings) {
  if (settings.port) ::setenv("TAVO_TCP_PORT", std::to_string(*settings.port).c_str(), 1);
  // Set once, before the collector's thread starts: the library keeps the
  // bound in a plain process-wide setting. 0 (no --timeout) waits without
  // limit, as the scrape then does.
  const auto ms = settings.timeout.count();
  if (ms < 0 || ms > INT_MAX || TAVO_set_timeout(static_cast<int>(ms)) != TAVO_STATUS_SUCCESS)
    throw std::invalid_argument("timeout of " + std::to_string(ms) + " ms refused");
}

}  // namespace tavo_exporter
