// SPDX-License-Identifier: MIT
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Starts child programs for the tests and supplies their scratch files and input data. run_program
// drains both output pipes of a child to their end and then collects its exit status, while a
// Tavosim stays running after its constructor has read its first line, until stop ends it. Both
// use c_argv for the arguments and decode_status for the result. The tmux helper is a run_program
// call whose socket lies in the one scratch directory of the process.
extern char **environ;

namespace tavo_test {
namespace {

// The longest a child may take to say it serves; only a guard against a
// hung test, not a measure.
constexpr int kStartLimitMs = 20000;

// The pointers borrow the strings of argv, which must outlive the result and stay unchanged while
// it is in use.
std::vector<char *> c_argv(const std::vector<std::string> &argv) {
  std::vector<char *> v;
  for (const auto &a : argv) v.push_back(const_cast<char *>(a.c_str()));
  v.push_back(nullptr);
  return v;
}

// An exit with 3 gives 3; death by SIGTERM, signal 15, gives 128 + 15 = 143.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Ran run_program(const std::vector<std::string> &argv) {
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes as 1
  // and 2 stay open there.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  auto args = c_argv(argv);
  // No PATH search takes place, so argv[0] must be a path, and argv must not be empty. Errors come
  // back as the return value.
  int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  // The write ends are closed next: one left open in this process would keep the reads below from
  // ever reaching end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  Ran r;
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // Both pipes at once: a child that fills one while we wait on the other
  // must not stall.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *into[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, so a finished pipe can keep its slot. Any event leads to
      // a read, because a hang-up may come without POLLIN.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Waiting before the pipes are drained could deadlock with a child blocked on a full pipe.
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = decode_status(status);
  return r;
}

Tavosim::Tavosim(const std::string &program, const std::vector<std::string> &args,
                 const std::string &log_path) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The error output goes straight to a file, so nobody has to drain it while the child runs.
  posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cargs = c_argv(argv);
  int rc = ::posix_spawn(&pid_, cargs[0], &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    // With -1 here, stop returns at once instead of signalling some process.
    pid_ = -1;
    ::close(out[0]);
    return;
  }
  // The serving line is the sign that it listens; nothing is guessed from
  // time. It is read byte by byte so that nothing after it is taken.
  std::string line;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    // The limit applies to each byte's wait, not to the whole line.
    if (::poll(&p, 1, kStartLimitMs) <= 0) break;
    char c;
    if (::read(out[0], &c, 1) != 1) break;
    if (c == '\n') {
      started_ = line.starts_with("tavosim: serving");
      line_ = line;
      break;
    }
    line += c;
  }
  ::close(out[0]);
}

int Tavosim::stop() {
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // A second stop then returns -1 and cannot signal a process that has since been given the same
  // id.
  pid_ = -1;
  return decode_status(status);
}

const std::string &scratch_dir() {
  static const std::string dir = [] {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char name[] = "/tmp/tavoctl-test-XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
    return std::string(name);
  }();
  return dir;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string, just as an empty file does.
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing first brings buffered write errors to light here; the destructor would swallow them.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string scratch(const std::string &name) {
  return scratch_dir() + "/" + name;
}

// A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Builds 40 groups of 500 properties, 20000 in all. The description goes in unescaped, so it must
// already be valid inside a JSON string; "d" gives property P7 the description "d7" and the value
// "7".
std::string big_tree_json(const std::string &description) {
  std::string nodes;
  for (int g = 0; g < 40; ++g) {
    std::string children;
    for (int p = 0; p < 500; ++p) {
      const std::string n = std::to_string(p);
      children += std::string(p ? "," : "") + R"({"kind":"property","name":"P)" + n +
                  R"(","description":")" + description + n + R"(","value":")" + n + R"("})";
    }
    nodes += std::string(g ? "," : "") + R"({"kind":"group","name":"G)" + std::to_string(g) +
             R"(","children":[)" + children + "]}";
  }
  return R"({"nodes":[)" + nodes + "]}";
}

namespace {
constexpr const char *kTmux = "/usr/bin/tmux";
}

bool have_tmux() {
  return ::access(kTmux, X_OK) == 0;
}

Ran tmux(std::vector<std::string> args) {
  // A socket of its own and an empty configuration keep the user's tmux server and settings out of
  // the tests.
  args.insert(args.begin(), {kTmux, "-S", scratch("tmux.sock"), "-f", "/dev/null"});
  return run_program(args);
}

}  // namespace tavo_test
