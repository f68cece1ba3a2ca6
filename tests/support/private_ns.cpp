// SPDX-License-Identifier: MIT
#include "private_ns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tavo_test {
namespace {

std::string g_error = "not entered";

std::string failed(const char *step) {
  return std::string(step) + ": " + std::strerror(errno);
}

bool bring_loopback_up(std::string &error) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return (error = failed("socket")), false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!ok) error = failed("bring lo up");
  ::close(fd);
  return ok;
}

// Makes `dir` a private overlay of itself: reads see the host's files, writes
// stay in `upper` (on the scratch tmpfs) and vanish with the namespace.
bool overlay(const char *dir, const std::string &upper, const std::string &work,
             std::string &error) {
  ::mkdir(upper.c_str(), 0755);
  ::mkdir(work.c_str(), 0755);
  const std::string options =
      std::string("lowerdir=") + dir + ",upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", dir, "overlay", 0, options.c_str()) != 0)
    return (error = failed((std::string("overlay on ") + dir).c_str())), false;
  return true;
}

bool write_file(const char *path, const std::string &text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Without root: a user namespace of its own first, in which this process is
// root (its own user and group mapped to 0, as `unshare --map-root-user`
// does) and so may make the other two. Mapped to root rather than to itself,
// so that a test sees what it sees under real root (a directory's mode does
// not stop it; programs it starts keep the rights inside). The kernel may
// refuse user namespaces (a sysctl, a seccomp filter); then nothing changed.
bool enter_user_namespace(std::string &error) {
  const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0)
    return (error = failed("unshare of a user namespace")), false;
  // setgroups must be refused before an unprivileged process may map a group.
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", "0 " + uid + " 1\n") ||
      !write_file("/proc/self/gid_map", "0 " + gid + " 1\n"))
    return (error = failed("map the user to root")), false;
  return true;
}

// The network and mount namespaces, as root or inside a user namespace.
bool unshare_namespaces(std::string &error) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0) return true;
  if (errno != EPERM) return (error = failed("unshare")), false;
  const std::string as_user = failed("unshare (not root)");
  if (enter_user_namespace(error)) return true;
  error = as_user + "; " + error;
  return false;
}

}  // namespace

bool enter_private_namespaces() {
  if (!unshare_namespaces(g_error)) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return (g_error = failed("make / private")), false;
  // The scratch tmpfs needs a mount point outside /etc and /tmp; it is
  // detached again once the overlays hold it, and the empty directory goes.
  char scratch[] = "/run/tavo-test-XXXXXX";
  char fallback[] = "/dev/shm/tavo-test-XXXXXX";
  const char *base = ::mkdtemp(scratch);
  if (base == nullptr) base = ::mkdtemp(fallback);
  if (base == nullptr) return (g_error = failed("scratch directory")), false;
  const std::string root = base;
  bool ok = ::mount("tavo-test", base, "tmpfs", 0, "mode=0755") == 0;
  if (!ok) g_error = failed("tmpfs for the overlays");
  // /tmp stays readable (a build tree may live there) but private for writes.
  ok = ok && overlay("/etc", root + "/etc-upper", root + "/etc-work", g_error) &&
       overlay("/tmp", root + "/tmp-upper", root + "/tmp-work", g_error);
  ::umount2(base, MNT_DETACH);
  ::rmdir(base);
  if (!ok) return false;
  if (!bring_loopback_up(g_error)) return false;
  ::unlink("/etc/tavo.conf");  // the host's own file must not steer the tests
  g_error.clear();
  return true;
}

const std::string &private_namespace_error() {
  return g_error;
}

void write_tavo_conf(std::string_view contents) {
  if (!g_error.empty()) throw std::logic_error("write_tavo_conf outside the private namespaces");
  std::ofstream out("/etc/tavo.conf", std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write the private /etc/tavo.conf");
}

void remove_tavo_conf() {
  if (!g_error.empty()) throw std::logic_error("remove_tavo_conf outside the private namespaces");
  ::unlink("/etc/tavo.conf");
}

}  // namespace tavo_test
