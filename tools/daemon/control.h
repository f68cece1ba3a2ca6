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
#include <string>
#include <string_view>

#include "handler.h"

namespace tavosim {

// The requests served and their answers, oldest first, for the "log"
// command. Bounded: past kMax entries the oldest go, and are counted.
class RequestLog {
 public:
  static constexpr std::size_t kMax = 100000;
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

 private:
  std::deque<Entry> entries_;
  std::size_t dropped_ = 0;
};

// Runs one command line; returns the answer line, without its newline.
// Never throws for what the line holds.
std::string run_control(std::string_view line, Handler &handler, RequestLog &log);

}  // namespace tavosim
