// SPDX-License-Identifier: MIT
// log_lines.h - the log: the line that tells what each request asked and
// was answered (Handler::last_log(), made in log_lines.cpp), and the
// bounded log of those lines that the control socket's "log" command reads.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "tavo_api.h"

namespace tavosim {

// The requests served and their answers, oldest first, for the "log"
// command. Bounded: past kMax entries, or kMaxBytes of them, the oldest go,
// and are counted. (A line can be long: a refused value of escaped control
// bytes makes one of 1.5 KB.)
class RequestLog {
 public:
  static constexpr std::size_t kMax = 100000;
  static constexpr std::size_t kMaxBytes = 16 << 20;
  struct Entry {
    int connection;        // the connection's number, as in the -v lines
    int api;               // the request's api number
    TAVO_status_t status;  // the status the answer carried
    std::string line;      // Handler::last_log()
  };
  void add(Entry e);
  void clear();
  const std::deque<Entry> &entries() const { return entries_; }
  std::size_t dropped() const { return dropped_; }
  // What the entries take, as counted against kMaxBytes.
  std::size_t bytes() const { return bytes_; }
  // Every entry ever added has a number, counting up from 0; entries()
  // holds those from first() to end() - 1.
  std::size_t first() const { return first_; }
  std::size_t end() const { return first_ + entries_.size(); }

 private:
  static std::size_t cost(const Entry &e) { return sizeof(Entry) + e.line.size(); }
  std::deque<Entry> entries_;
  std::size_t dropped_ = 0;
  std::size_t bytes_ = 0;
  std::size_t first_ = 0;
};

}  // namespace tavosim
