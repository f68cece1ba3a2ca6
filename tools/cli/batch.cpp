// SPDX-License-Identifier: MIT
// batch: tavoctl commands from a file, one a line, run over the one session
// main() opened, so that a thousand commands cost one handshake.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <iostream>
#include <optional>
#include <sstream>

#include "cli.h"
#include "format.h"
#include "params.h"
#include "walk.h"

namespace tavoctl {
namespace {

constexpr std::streamoff kFlushAt = 64 * 1024;
// get lines read ahead at most, together.
constexpr std::size_t kReadAheadLines = 4096;

// Lines of the input, read from its descriptor, with room to look ahead of
// the one that runs. Looking ahead takes only the lines already there: a
// program that writes a line and waits for its answer is never waited for.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  bool next(std::string &line) {
    if (ahead_.empty() && !take(true)) return false;
    line = std::move(ahead_.front());
    ahead_.pop_front();
    return true;
  }
  // The n-th line after the one that runs (0: the next), when it has come.
  const std::string *peek(std::size_t n) {
    while (ahead_.size() <= n)
      if (!take(false)) return nullptr;
    return &ahead_[n];
  }
  // Whether the next line can be read without waiting for the writer.
  bool ready() {
    return !ahead_.empty() || ended_ || partial_.find('\n', at_) != std::string::npos || readable();
  }

 private:
  // Moves one more line to ahead_, reading for it (waiting only when wait
  // is set); false at the end of the input or where it would wait.
  bool take(bool wait) {
    for (;;) {
      if (std::size_t nl = partial_.find('\n', at_); nl != std::string::npos) {
        ahead_.push_back(partial_.substr(at_, nl - at_));
        at_ = nl + 1;
        return true;
      }
      partial_.erase(0, at_);
      at_ = 0;
      if (ended_) {
        if (partial_.empty()) return false;
        ahead_.push_back(std::move(partial_));  // a last line without its newline
        partial_.clear();
        return true;
      }
      if (!wait && !readable()) return false;
      char buf[64 * 1024];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        if (stop_requested()) return false;
        continue;
      }
      if (n <= 0)
        ended_ = true;  // an unreadable input ends as an empty one
      else
        partial_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Whether a read would return at once (data, or the end of the input).
  bool readable() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  int fd_;
  bool ended_ = false;
  std::string partial_;  // read, from at_ on not yet taken
  std::size_t at_ = 0;
  std::deque<std::string> ahead_;
};

// The paths of a line when it is a get, or nothing.
std::optional<std::vector<std::string>> get_paths(CommandLine &cli, const std::string &line) {
  try {
    std::vector<std::string> words = split_words(line);
    std::ostringstream quiet;
    std::streambuf *err = std::cerr.rdbuf(quiet.rdbuf());  // its errors are for its own turn
    const int rc = words.empty() ? 0 : cli.parse(words);
    std::cerr.rdbuf(err);
    if (rc < 0 && cli.is("get")) return cli.paths();
  } catch (const UsageError &) {
  }
  return std::nullopt;
}

// The values of the paths of the get lines from this one on, read with
// the window: the lines that follow one another cost one round trip, not
// three exchanges each. A path refused is read again on its line, so that
// its error is what it always was. Reads only: no line runs sooner. A
// failed exchange throws.
Options::ReadAhead read_ahead(tavo::Session &s, const Options &o, CommandLine &peeker,
                              const std::vector<std::string> &first, Lines &lines,
                              std::size_t &covered) {
  std::vector<std::string> paths = first;
  covered = 1;
  while (covered < kReadAheadLines) {
    const std::string *line = lines.peek(covered - 1);
    if (line == nullptr) break;
    auto more = get_paths(peeker, *line);
    if (!more) break;
    paths.insert(paths.end(), more->begin(), more->end());
    ++covered;
  }
  Options::ReadAhead r;
  std::vector<std::optional<tavo::NodeRef>> refs = s.try_lookup_all(paths, o.window);
  std::vector<tavo::NodeRef> found;
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (refs[i]) {
      found.push_back(*refs[i]);
      which.push_back(i);
    }
  std::vector<std::optional<std::string>> values;
  values = s.try_get_all(found, o.window);
  for (std::size_t k = 0; k < values.size(); ++k)
    if (values[k]) r.values.emplace(paths[which[k]], std::move(*values[k]));
  return r;
}

}  // namespace

int run_batch(tavo::Session &s, const Options &o, const std::string &file, bool keep_going) {
  StopOnSignal stop;
  int fd = STDIN_FILENO;
  if (file != "-") {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::cerr << "tavoctl: batch: cannot read " << printable(file) << ": " << std::strerror(errno)
                << '\n';
      return kExitInput;
    }
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd != STDIN_FILENO) ::close(fd);
    }
  } closer{fd};
  int first = kExitSuccess;
  long number = 0;
  CommandLine cli(true), peeker(true);
  const bool interactive = file == "-" && ::isatty(STDIN_FILENO) != 0;
  auto &results = dynamic_cast<std::ostringstream &>(*o.out);
  Lines lines(fd);
  Options::ReadAhead ahead;
  std::size_t ahead_lines = 0;  // lines from this one on that ahead serves
  for (std::string line; !stop_requested() && lines.next(line);) {
    if (ahead_lines > 0) --ahead_lines;
    const std::string origin = "line " + std::to_string(++number) + ": ";
    int rc = -1;
    std::vector<std::string> words;
    try {
      words = split_words(line);
    } catch (const UsageError &e) {
      std::cerr << "tavoctl: batch: " << origin << e.what() << '\n';
      rc = kExitUsage;
    }
    if (rc < 0 && words.empty()) continue;
    cli.set_origin(origin);
    if (rc < 0) rc = cli.parse(words);
    if (rc < 0) {
      Options lo = o;
      lo.command = cli.command();
      lo.json = o.json || cli.globals().json;
      lo.quiet = o.quiet || cli.globals().quiet;
      if (cli.globals().wide) lo.width = 0;
      lo.origin = o.origin + origin;
      // A person typing commands gets each answer at once: nothing is
      // read ahead of the line typed.
      if (!interactive && o.window > 1 && cli.is("get")) {
        if (ahead_lines == 0) {
          try {
            ahead = read_ahead(s, o, peeker, cli.paths(), lines, ahead_lines);
          } catch (const tavo::Error &e) {
            // Each line then reads for itself, on a new connection where
            // this one ended with requests in flight: the line that one
            // request at a time fails at fails as it would.
            ahead = {};
            ahead_lines = 1;
            if (e.connection_lost()) {
              try {
                renew(s, e);
              } catch (const tavo::Error &) {
                ahead.lost = e;  // the daemon is gone
              }
            }
          }
        }
        lo.read_ahead = &ahead;
      }
      rc = cli.run(&s, lo);
    }
    // A person typing commands, or a program that waits for each answer
    // before it writes the next line, sees each answer at once; a file's
    // answers go out in large writes (a write a line would cost more than a
    // get).
    if ((interactive || results.tellp() >= kFlushAt || !lines.ready()) && !o.flush())
      return kExitFile;
    if (rc == kExitSuccess) continue;
    if (first == kExitSuccess) first = rc;
    if (!keep_going || rc == kExitLost) break;  // nothing goes on over a lost connection
  }
  if (first == kExitSuccess && stop_requested()) return 128 + stopped_by();
  return first;
}

}  // namespace tavoctl
