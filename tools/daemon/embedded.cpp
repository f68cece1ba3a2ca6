// SPDX-License-Identifier: MIT
// embedded.cpp - a server in a forked child, started and stopped by a
// test suite.
#include "embedded.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "serve_loop.h"
#include "text.h"

namespace tavosim {

EmbeddedServer::EmbeddedServer(EmbeddedServer &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      port_(other.port_),
      control_(std::exchange(other.control_, -1)) {}

EmbeddedServer &EmbeddedServer::operator=(EmbeddedServer &&other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    port_ = other.port_;
    control_ = std::exchange(other.control_, -1);
  }
  return *this;
}

int EmbeddedServer::wait_for_exit() {
  if (control_ >= 0) ::close(std::exchange(control_, -1));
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

std::string EmbeddedServer::command(const std::string &json_line) {
  if (control_ < 0) throw ControlError("the server is not running");
  std::string line = json_line;
  for (char &c : line)
    if (c == '\n') c = ' ';  // one command, one line
  line += '\n';
  for (std::size_t off = 0; off < line.size();) {
    ssize_t n = ::send(control_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ControlError(std::string("control: ") + std::strerror(errno));
    off += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[4096];
  while (answer.empty() || answer.back() != '\n') {
    ssize_t n = ::recv(control_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ControlError("control: the server closed the connection");
    answer.append(buf, static_cast<std::size_t>(n));
  }
  answer.pop_back();
  return answer;
}

std::string EmbeddedServer::checked(const std::string &json_line) {
  std::string answer = command(json_line);
  nlohmann::json a = nlohmann::json::parse(answer, nullptr, false);
  if (!a.is_object() || a.value("ok", false) != true)
    throw ControlError(a.is_object() && a.contains("error") && a["error"].is_string()
                           ? a["error"].get<std::string>()
                           : answer);
  return answer;
}

void EmbeddedServer::set(const std::string &path, const std::string &value) {
  checked(control_line({{"cmd", "set"}, {"path", path}, {"value", value}}));
}
std::string EmbeddedServer::get(const std::string &path) {
  return nlohmann::json::parse(checked(control_line({{"cmd", "get"}, {"path", path}})))["value"];
}
int EmbeddedServer::add_fault(const std::string &rule) {
  return nlohmann::json::parse(checked(control_line({{"cmd", "fault_add"}, {"rule", rule}})))["id"];
}
void EmbeddedServer::remove_fault(int id) {
  checked(control_line({{"cmd", "fault_remove"}, {"id", id}}));
}
std::string EmbeddedServer::log() {
  return checked(R"({"cmd":"log"})");
}
void EmbeddedServer::clear_log() {
  checked(R"({"cmd":"log_clear"})");
}
void EmbeddedServer::reset() {
  checked(R"({"cmd":"reset"})");
}

EmbeddedServer start(const Options &given) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw StartError(std::string("pipe: ") + std::strerror(errno));
  // The steering channel: the child serves one end with its clients.
  int control[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw StartError(std::string("socketpair: ") + std::strerror(errno));
  }
  Options options = given;
  options.control_fd = control[1];
  std::fflush(nullptr);  // the child must not write the parent's buffered output again
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(control[0]);
    ::close(control[1]);
    throw StartError(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::close(control[0]);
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
  ::close(control[1]);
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
    ::close(control[0]);
    throw StartError(line.rfind("error ", 0) == 0 ? line.substr(6) : "the server did not start");
  }
  return EmbeddedServer(pid, std::stoi(line.substr(6)), control[0]);
}

}  // namespace tavosim
