// SPDX-License-Identifier: MIT
// tavo_settings.h - the client's settings as the calls use them: the port
// to connect to and where it came from, and how long a call may wait.
// Internal to libtavo.
#ifndef TAVO_CORE_TAVO_SETTINGS_H
#define TAVO_CORE_TAVO_SETTINGS_H

namespace tavo::settings {

// The port a client connects to: the TAVO_TCP_PORT environment variable
// when it holds a port, else (when read_file) the file's line, else 4001.
// env_passed_over: the variable is set but does not hold a port.
struct PortChoice {
  int port;
  int source;  // TAVO_PORT_FROM_DEFAULT, _FILE or _ENVIRONMENT
  bool env_passed_over;
};
PortChoice choose_port(bool read_file);

// The bound of a call in milliseconds, 0 for none: the value of
// TAVO_set_timeout once the program has called it, until then the
// TAVO_TIMEOUT_MS environment variable's (0 when unset or not a count).
int timeout_ms();

// Forgets TAVO_set_timeout's value, so that TAVO_TIMEOUT_MS applies again:
// for tests that run one after another in one process.
void forget_set_timeout();

}  // namespace tavo::settings

#endif  // TAVO_CORE_TAVO_SETTINGS_H
