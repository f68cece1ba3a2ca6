// SPDX-License-Identifier: MIT
// file_read.cpp - a whole file with read(2), every failure's errno kept.
#include "file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavo::files {

ReadOutcome read_file(const std::string &path) {
  ReadOutcome r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.error = errno;
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    r.error = EISDIR;
    return r;
  }
  std::string text;
  if (S_ISREG(st.st_mode) && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      r.error = errno;
      r.opened = true;
      ::close(fd);
      return r;
    }
  }
  ::close(fd);
  r.text = std::move(text);
  return r;
}

}  // namespace tavo::files
