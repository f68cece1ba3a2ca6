// SPDX-License-Identifier: MIT
// control.h - steering a running tavosim from a test: one JSON command a
// line in, one JSON answer a line out (docs/tavosim.md lists them).
//
//     {"cmd":"set","path":"/Port/Network/MTU","value":"9000"}   -> {"ok":true}
//     {"cmd":"fault_add","rule":"api=109,delay=200"}           -> {"ok":true,"id":2}
//     {"cmd":"nonsense"}              -> {"ok":false,"error":"unknown command \"nonsense\""}
//
// The commands work on the handler and the request log (log_lines.h); the
// transport (a Unix socket, or the embedded server's socket pair) is the
// serving loop's.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "handler.h"
#include "log_lines.h"

namespace tavosim {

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
