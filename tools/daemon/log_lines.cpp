// SPDX-License-Identifier: MIT
// log_lines.cpp - the log: each request's line, and the bounded log of them.
#include "log_lines.h"

#include "handler.h"

namespace tavosim {

void Handler::log_line(const api_req &req, const Result &r) {
  log_ = std::to_string(req.api_number) + " " + std::string(api_name(req.api_number));
  if (const Row *row = find_row(req.api_number)) {
    LogArgs args{log_};
    row->log(args, req.api_req_u);
  }
  log_ += " -> " + std::to_string(r.status);
  if (r.status != TAVO_STATUS_SUCCESS && !r.text.empty()) log_ += " " + in_quotes(r.text);
  if (!r.log.empty()) log_ += " " + r.log;
}

void RequestLog::add(Entry e) {
  bytes_ += cost(e);
  entries_.push_back(std::move(e));
  while (entries_.size() > kMax || (bytes_ > kMaxBytes && entries_.size() > 1)) {
    bytes_ -= cost(entries_.front());
    entries_.pop_front();
    ++first_;
    ++dropped_;
  }
}

void RequestLog::clear() {
  first_ = end();
  entries_.clear();
  dropped_ = 0;
  bytes_ = 0;
}

}  // namespace tavosim
