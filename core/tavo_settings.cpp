// tavo_settings.cpp - the client's settings: which port TAVO_init connects
// to and where that port comes from, for the calls and for the tools that
// report it. The value rule lives with the port file in the socket layer,
// so that the variable and the file's line are read alike, and a tool that
// asks and the library that connects never disagree.

#include "tavo_settings.h"

#include <cstdlib>

#include "sock_internal.h"
#include "tavo_api.h"

namespace tavo::settings {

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
