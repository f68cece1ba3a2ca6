// embedded.cpp - a server in a forked child, started and stopped by a
// test suite.
#include "embedded.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "serve_loop.h"

namespace tavosim {

EmbeddedServer::EmbeddedServer(EmbeddedServer &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)), port_(other.port_) {}

EmbeddedServer &EmbeddedServer::operator=(EmbeddedServer &&other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    port_ = other.port_;
  }
  return *this;
}

int EmbeddedServer::wait_for_exit() {
  int status = 0;
  pid_t pid = std::exchange(pid_, -1);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

int EmbeddedServer::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  return wait_for_exit();
}

void EmbeddedServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_for_exit();
}

EmbeddedServer start(const Options &options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw StartError(std::string("pipe: ") + std::strerror(errno));
  std::fflush(nullptr);  // the child must not write the parent's buffered output again
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw StartError(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::close(fds[0]);
    // A test that dies must not leave its server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    int code = 0;
    try {
      serve(options, [&](int port, std::size_t nodes) {
        std::string line = "ready " + std::to_string(port) + " " + std::to_string(nodes) + "\n";
        (void)!::write(fds[1], line.data(), line.size());
        ::close(fds[1]);
        fds[1] = -1;
      });
    } catch (const std::exception &e) {
      std::string line = std::string("error ") + e.what() + "\n";
      if (fds[1] >= 0) (void)!::write(fds[1], line.data(), line.size());
      code = 1;
    }
    ::_exit(code);  // not exit(): the parent's atexit work is not the child's
  }
  ::close(fds[1]);
  std::string line;
  char ch;
  while (true) {
    ssize_t n = ::read(fds[0], &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || ch == '\n') break;
    line += ch;
  }
  ::close(fds[0]);
  if (line.rfind("ready ", 0) != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw StartError(line.rfind("error ", 0) == 0 ? line.substr(6) : "the server did not start");
  }
  return EmbeddedServer(pid, std::stoi(line.substr(6)));
}

}  // namespace tavosim
