#include "daemon_settings.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <string>
#include <tavo/tavo.hpp>

namespace tavo_exporter {

void apply_daemon_settings(const DaemonSettings &settings) {
  if (settings.port) ::setenv("TAVO_TCP_PORT", std::to_string(*settings.port).c_str(), 1);
  // Switch on once the library has it (it bounds connect, send and receive):
  // (void)TAVO_set_timeout(static_cast<int>(settings.timeout.count()));
}

void bound_connection(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0 || client_sock.sock == TAVO_SOCKET_CLOSED) return;
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  // A refusal leaves the connection unbounded; the HTTP side is bounded
  // either way, so it is not worth failing the scrape for.
  (void)::setsockopt(client_sock.sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(client_sock.sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace tavo_exporter
