// SPDX-License-Identifier: MIT
// tavo_settings.cpp - the client's settings: which port TAVO_init connects
// to and where that port comes from, for the calls and for the tools that
// report it; and how long a call may wait for the daemon. The value rule lives with the port file
// in the socket layer, so that the variable and the file's line are read alike, and a tool that
// asks and the library that connects never disagree.

#include "tavo_settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "port_rule.h"
#include "tavo_api.h"

namespace {

// TAVO_set_timeout's value; -1 until the program calls it.
int g_timeout_ms = -1;

// TAVO_TIMEOUT_MS: decimal digits only, 0 .. INT_MAX; anything else is
// passed over as if unset (no limit).
int timeout_from_environment() {
  const char *env = ::secure_getenv("TAVO_TIMEOUT_MS");
  if (env == nullptr || *env < '0' || *env > '9') return 0;
  char *end = nullptr;
  errno = 0;
  const long ms = std::strtol(env, &end, 10);
  if (*end != '\0' || errno == ERANGE || ms > INT_MAX) return 0;
  return static_cast<int>(ms);
}

}  // namespace

namespace tavo::settings {

// Read at every call, not once: the variable is the program's setting
// until it calls TAVO_set_timeout, and a setting the program has changed
// in its own environment is not kept stale.
int timeout_ms() {
  return g_timeout_ms >= 0 ? g_timeout_ms : timeout_from_environment();
}

void forget_set_timeout() {
  g_timeout_ms = -1;
}

PortChoice choose_port(bool read_file) {
  PortChoice choice{TAVO_DEFAULT_TCP_PORT, TAVO_PORT_FROM_DEFAULT, false};
  // secure_getenv: a set-user-ID program is not pointed at another daemon.
  if (const char *env = ::secure_getenv("TAVO_TCP_PORT"); env != nullptr) {
    if (sock_internal::port_value(env, &choice.port)) {
      choice.source = TAVO_PORT_FROM_ENVIRONMENT;
      return choice;
    }
    choice.env_passed_over = true;  // the file, then 4001, as if it were unset
  }
  if (read_file) {
    int port = 0;
    (void)TAVO_get_tcp_port(&port);  // a missing file: no line counts
    if (port != 0) {
      choice.port = port;
      choice.source = TAVO_PORT_FROM_FILE;
    }
  }
  return choice;
}

}  // namespace tavo::settings

extern "C" {

TAVO_status_t TAVO_set_timeout(int milliseconds) {
  if (milliseconds < 0) return TAVO_STATUS_FAILURE;
  g_timeout_ms = milliseconds;
  return TAVO_STATUS_SUCCESS;
}

TAVO_status_t TAVO_parse_port(const char *text, int *port) {
  if (text == nullptr || port == nullptr) return TAVO_STATUS_FAILURE;
  return tavo::sock_internal::port_value(text, port) ? TAVO_STATUS_SUCCESS : TAVO_STATUS_FAILURE;
}

TAVO_status_t TAVO_get_daemon_port(int *port, int *source, int *env_passed_over) {
  if (port == nullptr) return TAVO_STATUS_FAILURE;
  const tavo::settings::PortChoice choice = tavo::settings::choose_port(true);
  *port = choice.port;
  if (source != nullptr) *source = choice.source;
  if (env_passed_over != nullptr) *env_passed_over = choice.env_passed_over ? 1 : 0;
  return TAVO_STATUS_SUCCESS;
}

}  // extern "C"
