// SPDX-License-Identifier: MIT
// Fuzz target: the port file reader. TAVO_get_tcp_port reads the fixed path
// "/etc/tavo.conf", so the process first enters private namespaces in which
// /etc is an overlay whose writes stay private. Each input becomes the
// whole file, and the port read must be the one the file's rules give,
// worked out here independently: lines read in pieces of at most 255
// characters, the first line that counts wins.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "private_ns.h"
#include "sock_api.h"

namespace {

constexpr std::size_t kPiece = 255;  // characters one read of a line takes
constexpr int kDefaultPort = 4001;

// The port one line sets, or nothing when the line does not count.
std::optional<int> port_of_line(std::string line) {
  line = line.substr(0, line.find('\0'));  // the reader sees a C string
  if (!line.empty() && line.back() == '\n') line.pop_back();
  std::size_t key = line.find("TAVO_TCP_PORT");
  if (key == std::string::npos) return std::nullopt;
  std::size_t eq = line.find('=', key);
  if (eq == std::string::npos) return std::nullopt;
  std::size_t start = line.find_first_not_of(' ', eq + 1);
  if (start == std::string::npos) return std::nullopt;
  std::string value = line.substr(start, line.find(' ', start) - start);
  char *end = nullptr;
  errno = 0;
  long num = std::strtol(value.c_str(), &end, 0);
  if (*end != '\0' || errno == ERANGE || num < 1 || num > 65535) return std::nullopt;
  return static_cast<int>(num);
}

std::optional<int> port_of_file(std::string_view file) {
  std::size_t at = 0;
  while (at < file.size()) {
    std::size_t n = 0;
    while (n < kPiece && at + n < file.size())
      if (file[at + n++] == '\n') break;
    std::optional<int> port = port_of_line(std::string(file.substr(at, n)));
    if (port) return port;
    at += n;
  }
  return std::nullopt;
}

void write_file(const std::uint8_t *data, std::size_t size) {
  int fd = ::open("/etc/tavo.conf", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FUZZ_CHECK(fd >= 0);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    FUZZ_CHECK(n > 0 || (n < 0 && errno == EINTR));
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!tavo_test::enter_private_namespaces()) {
    std::fprintf(stderr, "fuzz_port_file needs private mount and network namespaces: %s\n",
                 tavo_test::private_namespace_error().c_str());
    std::exit(77);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  write_file(data, size);
  int port = kDefaultPort;
  FUZZ_CHECK(TAVO_get_tcp_port(&port) == 0);
  std::string_view file(reinterpret_cast<const char *>(data), size);
  FUZZ_CHECK(port == port_of_file(file).value_or(kDefaultPort));
  return 0;
}
