// SPDX-License-Identifier: MIT
// control.h - steering a running tavosim from a test: one JSON command a
// line in, one JSON answer a line out (docs/tavosim.md lists them).
//
//     {"cmd":"set","path":"/Port/Network/MTU","value":"9000"}   -> {"ok":true}
//     {"cmd":"fault_add","rule":"api=109,delay=200"}           -> {"ok":true,"id":2}
//     {"cmd":"nonsense"}              -> {"ok":false,"error":"unknown command \"nonsense\""}
//
// The commands work on the handler and the request log; the transport (a
// Unix socket, or the embedded server's socket pair) is the serving loop's.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "handler.h"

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

// The rest of a long answer, made a piece at a time, so that writing it
// never holds the serving loop up for long, however much there is.
class AnswerStream {
 public:
  virtual ~AnswerStream() = default;
  // Appends the next piece (about kPiece bytes) to out; false once the
  // piece appended was the last.
  virtual bool next(std::string &out) = 0;
  static constexpr std::size_t kPiece = 64 << 10;
};

// An answer: its text, or (for the log) the stream that makes it.
struct ControlAnswer {
  std::string text;                    // without its newline
  std::unique_ptr<AnswerStream> rest;  // when set, text is empty: the stream has it all
};

// Runs one command line. Never throws for what the line holds. The log's
// stream reads log as it goes (it must outlive the stream): entries added
// meanwhile are not in the answer, and those dropped before their turn
// are counted in its "dropped".
ControlAnswer start_control(std::string_view line, Handler &handler, RequestLog &log);

// The same, the whole answer line at once, without its newline.
std::string run_control(std::string_view line, Handler &handler, RequestLog &log);

}  // namespace tavosim
