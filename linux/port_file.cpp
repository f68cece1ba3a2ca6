// SPDX-License-Identifier: MIT
// port_file.cpp - the port file: the daemon's TCP port as "/etc/tavo.conf"
// names it on a TAVO_TCP_PORT line, and the rule of a port value, which
// decides the TAVO_TCP_PORT environment variable as well.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "port_rule.h"
#include "sock_api.h"

namespace {

constexpr const char *kConfigPath = "/etc/tavo.conf";
constexpr const char *kPortKey = "TAVO_TCP_PORT";
constexpr int kLineBuffer = 256;  // one read: at most 255 characters and the NUL
constexpr long kHighestPort = 65535;

// The port a line sets, or 0 when the line does not count: the key, the
// first "=" after it, and a value by port_value's rule.
int port_of_line(char *str) {
  std::size_t n = std::strlen(str);
  if (n > 0 && str[n - 1] == '\n') str[n - 1] = '\0';
  const char *key = std::strstr(str, kPortKey);
  if (key == nullptr) return 0;
  const char *eq = std::strchr(key, '=');
  if (eq == nullptr) return 0;
  int port = 0;
  return tavo::sock_internal::port_value(eq + 1, &port) ? port : 0;
}

}  // namespace

namespace tavo::sock_internal {

bool port_value(const char *text, int *port) {
  const char *start = text;
  while (*start == ' ') ++start;  // only blanks: a tab is left to strtol
  if (*start == '\0') return false;
  // The value runs to the next blank; what follows it is not read.
  const char *value_end = start + std::strcspn(start, " ");
  char *end = nullptr;
  errno = 0;
  const long num = std::strtol(start, &end, 0);
  // Trailing characters, or not a port. A value above 65535 is refused
  // rather than cut to its low 16 bits, which would name another port.
  if (end != value_end || errno == ERANGE || num < 1 || num > kHighestPort) return false;
  *port = static_cast<int>(num);
  return true;
}

}  // namespace tavo::sock_internal

extern "C" {

TAVO_status_t TAVO_get_tcp_port(int *tavo_port) {
  std::FILE *f = std::fopen(kConfigPath, "r");
  if (f == nullptr) return TAVO_STATUS_FAILURE;
  char str[kLineBuffer];
  while (std::fgets(str, sizeof str, f) != nullptr) {
    int num = port_of_line(str);
    if (num >= 1) {
      *tavo_port = num;  // the first line that counts wins
      break;
    }
  }
  std::fclose(f);
  return TAVO_STATUS_SUCCESS;
}

}  // extern "C"
