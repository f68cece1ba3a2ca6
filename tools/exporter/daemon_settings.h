// SPDX-License-Identifier: MIT
// daemon_settings.h - how the exporter reaches the daemon: the port and the
// bound on every exchange, applied to the library in one place.
#pragma once

#include <chrono>
#include <optional>

namespace tavo_exporter {

struct DaemonSettings {
  std::optional<int> port;                  // none: the library's own choice
  std::chrono::milliseconds timeout{5000};  // a whole scrape, and each call
};

// Hands the settings to the library; call once, before the first TAVO_init
// and before any thread that calls the library starts. The port travels in
// TAVO_TCP_PORT, which TAVO_init reads ahead of "/etc/tavo.conf". The
// timeout bounds each call (the connect and handshake, then every exchange):
// a daemon that accepts and never answers fails the call and loses the
// connection, so no call holds the collector longer than one scrape may
// take. Throws std::invalid_argument for a timeout the library refuses.
void apply_daemon_settings(const DaemonSettings &settings);

}  // namespace tavo_exporter
