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

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

}  // namespace tavo_test
