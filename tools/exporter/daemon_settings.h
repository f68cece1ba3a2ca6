// daemon_settings.h - how the exporter reaches the daemon: the port and the
// bound on every exchange, applied to the library in one place.
#pragma once

#include <chrono>
#include <optional>

namespace tavo_exporter {

struct DaemonSettings {
  std::optional<int> port;                  // none: the library's own choice
  std::chrono::milliseconds timeout{5000};  // a whole scrape, and each exchange
};

// Hands the settings to the library; call once, before the first TAVO_init.
// The port travels in TAVO_TCP_PORT, which TAVO_init reads ahead of
// "/etc/tavo.conf".
void apply_daemon_settings(const DaemonSettings &settings);

// Bounds each wait for the daemon on the connection TAVO_init has just
// made, so that a daemon that stops answering fails the exchange (and the
// library drops the connection) instead of holding the collector for ever.
// Interim: the library's own bound (TAVO_set_timeout) makes it redundant.
void bound_connection(std::chrono::milliseconds timeout);

}  // namespace tavo_exporter
