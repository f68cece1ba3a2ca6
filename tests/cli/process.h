// SPDX-License-Identifier: MIT
// Programs run as a person runs them, for the tavoctl tests: a child
// process with real arguments, its output collected, and tavosim started
// and stopped around a test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavo_test {

struct Ran {
  int exit_code = -1;  // 128 + signal when killed by one
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with the arguments, standard input empty, and waits
// for it to end.
Ran run_program(const std::vector<std::string> &argv);

// tavosim in a child process, serving until stop() or destruction. Its
// standard error (the -v log) goes to log_path.
class Tavosim {
 public:
  // Starts tavosim with args and waits for its "serving" line; started()
  // says whether it came, serving_line() holds it.
  Tavosim(const std::string &program, const std::vector<std::string> &args,
          const std::string &log_path);
  ~Tavosim() { stop(); }
  Tavosim(const Tavosim &) = delete;
  Tavosim &operator=(const Tavosim &) = delete;

  bool started() const { return started_; }
  const std::string &serving_line() const { return line_; }
  // SIGTERM and wait; the exit code (0 for a clean end).
  int stop();

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  std::string line_;
};

// A directory made for this process on its first use (under /tmp).
const std::string &scratch_dir();

// A file of this test process, in scratch_dir(): /tmp shows the host's
// files too, and a fixed name could meet one of them.
std::string scratch(const std::string &name);

std::vector<std::string> lines_of(const std::string &text);

#ifdef TAVOCTL_PROGRAM
// tavoctl, the one under test, run with args.
inline Ran ctl(std::vector<std::string> args) {
  args.insert(args.begin(), TAVOCTL_PROGRAM);
  return run_program(args);
}
#endif

// A tree of 40 groups G0..G39 of 500 properties P0..P499 in tavosim's tree
// format, each described as description + its number: big enough for a
// walk to take seconds.
std::string big_tree_json(const std::string &description);

// tmux with a server socket of this process (one in the host's /tmp could
// belong to a tmux server outside the test's namespaces); have_tmux() says
// whether it is installed.
bool have_tmux();
Ran tmux(std::vector<std::string> args);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

}  // namespace tavo_test
