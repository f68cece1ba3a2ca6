// port_file.cpp - the port file: the daemon's TCP port as "/etc/tavo.conf"
// names it on a TAVO_TCP_PORT line.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sock_api.h"

namespace {

constexpr const char *kConfigPath = "/etc/tavo.conf";
constexpr const char *kPortKey = "TAVO_TCP_PORT";
constexpr int kLineBuffer = 256;  // one read: at most 255 characters and the NUL

// The value of a line that holds the key, copied into value (kLineBuffer
// bytes); false when the line has no "=" after the key or nothing but spaces
// after that "=".
bool port_value(const char *line, char *value) {
  const char *key = std::strstr(line, kPortKey);
  if (key == nullptr) return false;
  const char *eq = std::strchr(key, '=');
  if (eq == nullptr) return false;
  const char *start = eq + 1;
  while (*start == ' ') ++start;  // only blanks: a tab is left to strtol
  if (*start == '\0') return false;
  std::size_t n = std::strcspn(start, " ");
  std::memcpy(value, start, n);  // n < kLineBuffer: start lies inside the line
  value[n] = '\0';
  return true;
}

// The port a line sets, or 0 when the line does not count.
int port_of_line(char *str) {
  std::size_t n = std::strlen(str);
  if (n > 0 && str[n - 1] == '\n') str[n - 1] = '\0';
  char valid_string[kLineBuffer];
  if (!port_value(str, valid_string)) return 0;
  char *end = nullptr;
  int num = static_cast<int>(std::strtol(valid_string, &end, 0));
  if (*end != '\0' || num < 1) return 0;  // trailing characters, or not a port
  return num;
}

}  // namespace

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
