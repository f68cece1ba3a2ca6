// SPDX-License-Identifier: MIT
// file_write.cpp - replacing a file through a temporary, or writing in
// place what cannot be replaced.
#include "file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace tavo::files {
namespace {

Outcome failure(const char *step, int err) {
  Outcome o;
  o.ok = false;
  o.error = std::string(step) + ": " + std::strerror(err);
  return o;
}

// close() is not retried after EINTR: on Linux the descriptor is gone
// whatever it answers. Its error is the last word on a write's success.
bool close_fd(int fd) {
  return ::close(fd) == 0 || errno == EINTR;
}

std::string dir_of(const std::string &path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process's umask, read without changing it (umask() would, for every
// thread at once). 022 where /proc cannot say.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  return 022;
}

// The descriptor of this process that a path names (/dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N), or -1. Such a path may lead to
// a regular file that the caller's shell opened for appending (`-o
// /dev/stdout >> log`): the text goes to that descriptor as it stands,
// where the shell put it, rather than into a file reopened at offset 0 or
// renamed over.
int named_descriptor(const std::string &path) {
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const std::string p(prefix);
    if (path.size() > p.size() && path.compare(0, p.size(), p) == 0) {
      const std::string digits = path.substr(p.size());
      if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
      return std::stoi(digits);
    }
  }
  return -1;
}

// Writes into what path already is (a FIFO, a device, a terminal), without
// truncating a device.
Outcome write_in_place(const std::string &path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failure("open", errno);
  if (!write_all(fd, text)) {
    int err = errno;
    ::close(fd);
    return failure("write", err);
  }
  if (!close_fd(fd)) return failure("close", errno);
  return {};
}

// Writes to a descriptor the process already has; a regular file behind it
// is synced as a replaced file would be.
Outcome write_to_descriptor(int fd, std::string_view text, const Seams &seams) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure("open", errno);
  if (!write_all(fd, text)) return failure("write", errno);
  if (S_ISREG(st.st_mode) && seams.fsync(fd) != 0) return failure("fsync", errno);
  return {};
}

Outcome replace(const std::string &target, std::string_view text, const struct stat *old,
                const Seams &seams) {
  const std::string dir = dir_of(target);
  std::string tmp = dir + "/." + base_of(target) + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // 0600, O_EXCL: never an existing name
  if (fd < 0) return failure(("cannot make a temporary in " + dir).c_str(), errno);
  auto discard = [&](const char *step, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return failure(step, err);
  };
  const mode_t mode = old != nullptr ? (old->st_mode & 07777) : (0666 & ~current_umask());
  if (::fchmod(fd, mode) != 0) return discard("fchmod", errno);
  // Root replacing another user's file gives it back to that user; anyone
  // else is refused (EPERM) and keeps the file as their own. Any other
  // failure is the file system's, and the old file stays.
  if (old != nullptr && (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) &&
      ::fchown(fd, old->st_uid, old->st_gid) != 0 && errno != EPERM)
    return discard("fchown", errno);
  if (!write_all(fd, text)) return discard("write", errno);
  // fsync before rename: the name must never point at data a crash loses.
  if (seams.fsync(fd) != 0) return discard("fsync", errno);
  if (!close_fd(fd)) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failure("close", err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failure("rename", err);
  }
  Outcome done;
  done.replaced = true;
  // The rename itself is durable only once the directory is.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || seams.fsync(dfd) != 0) {
    Outcome o = failure("fsync of the directory", errno);
    o.replaced = true;
    if (dfd >= 0) ::close(dfd);
    return o;
  }
  ::close(dfd);
  return done;
}

}  // namespace

bool write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;  // a write that takes nothing will not take the rest either
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Seams system_seams() {
  return Seams{&::fsync};
}

Outcome write_file(const std::string &path, std::string_view text) {
  return write_file(path, text, system_seams());
}

Outcome write_file(const std::string &path, std::string_view text, const Seams &seams) {
  if (path.empty()) return failure("open", ENOENT);
  if (int fd = named_descriptor(path); fd >= 0) return write_to_descriptor(fd, text, seams);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return failure("stat", errno);
    // Nothing there; but a dangling symlink is not followed to create a
    // file somewhere else: it is replaced like any name.
    return replace(path, text, nullptr, seams);
  }
  if (!S_ISREG(st.st_mode)) return write_in_place(path, text);
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) == nullptr) return failure("realpath", errno);
    return replace(real, text, &st, seams);
  }
  return replace(path, text, &st, seams);
}

}  // namespace tavo::files
