// tavo_settings.h - the client's settings as the calls use them: the port
// to connect to and where it came from. Internal to libtavo.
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

}  // namespace tavo::settings

#endif  // TAVO_CORE_TAVO_SETTINGS_H
