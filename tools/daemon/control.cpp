// SPDX-License-Identifier: MIT
// control.cpp - the steering commands: one JSON object in, one out.
#include "control.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "faults.h"
#include "input_error.h"

namespace tavosim {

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

namespace {

using json = nlohmann::json;

// A refusal of the command itself: {"ok":false,"error":what}.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The string field key of the command; refused when absent or not a string.
std::string text_field(const json &cmd, const char *key) {
  auto it = cmd.find(key);
  if (it == cmd.end()) throw Refused(std::string("\"") + key + "\" is missing");
  if (!it->is_string()) throw Refused(std::string("\"") + key + "\" is not a string");
  return it->get<std::string>();
}

// The fields the command may carry beside "cmd"; others are refused, so
// that a misspelt field is not silently ignored.
void only_fields(const json &cmd, std::initializer_list<const char *> keys) {
  for (const auto &item : cmd.items()) {
    if (item.key() == "cmd") continue;
    bool known = false;
    for (const char *k : keys) known = known || item.key() == k;
    if (!known) throw Refused("unknown field \"" + item.key() + "\"");
  }
}

json ok() {
  return json{{"ok", true}};
}

std::string dump(const json &j) {
  // Texts from the tree are checked UTF-8; replace rather than throw if one is not.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// {"ok":true,"log":[...],"dropped":N}, an entry at a time: the entries
// there when the command came, as far as they are still there when their
// turn comes.
class LogStream : public AnswerStream {
 public:
  explicit LogStream(const RequestLog &log)
      : log_(log), next_(log.first()), end_(log.end()), dropped_(log.dropped()) {}

  bool next(std::string &out) override {
    const std::size_t limit = out.size() + kPiece;
    if (!started_) {
      out += R"({"ok":true,"log":[)";
      started_ = true;
    }
    // Entries dropped (or cleared) since the command came are not there.
    const std::size_t first = std::min(std::max(next_, log_.first()), end_);
    dropped_ += first - next_;
    next_ = first;
    for (; next_ < end_ && out.size() < limit; ++next_) {
      const RequestLog::Entry &e = log_.entries()[next_ - log_.first()];
      if (!first_entry_) out += ',';
      first_entry_ = false;
      out += dump({{"connection", e.connection},
                   {"api", e.api},
                   {"call", std::string(api_name(e.api))},
                   {"status", e.status},
                   {"line", e.line}});
    }
    if (next_ < end_) return true;
    out += R"(],"dropped":)" + std::to_string(dropped_) + "}";
    return false;
  }

 private:
  const RequestLog &log_;
  std::size_t next_;
  std::size_t end_;
  std::size_t dropped_;
  bool started_ = false;
  bool first_entry_ = true;
};

// Every command: its name, its fields, what it does. The log's answer is
// a stream, set in *stream.
json dispatch(const json &cmd, Handler &h, RequestLog &log, std::unique_ptr<AnswerStream> *stream) {
  if (!cmd.is_object()) throw Refused("a command is a JSON object");
  const std::string name = text_field(cmd, "cmd");
  if (name == "set") {
    only_fields(cmd, {"path", "value"});
    if (std::string why = h.steer_set(text_field(cmd, "path"), text_field(cmd, "value"));
        !why.empty())
      throw Refused(why);
    return ok();
  }
  if (name == "get") {
    only_fields(cmd, {"path"});
    const std::string path = text_field(cmd, "path");
    const Node *n = h.model().tree.resolve(path, kRootTag);
    if (n == nullptr || path.empty() || path.front() != '/')
      throw Refused("no node " + in_quotes(path));
    if (n->kind != Kind::property) throw Refused(path + " is a " + std::string(kind_name(n->kind)));
    json a = ok();
    a["value"] = n->value;
    return a;
  }
  if (name == "fault_add") {
    only_fields(cmd, {"rule"});
    FaultRule rule;
    try {
      rule = parse_fault(text_field(cmd, "rule"));
    } catch (const InputError &e) {
      throw Refused(e.what());
    }
    int id = 0;
    if (std::string why = h.add_fault(std::move(rule), &id); !why.empty()) throw Refused(why);
    json a = ok();
    a["id"] = id;
    return a;
  }
  if (name == "fault_remove") {
    only_fields(cmd, {"id"});
    auto it = cmd.find("id");
    if (it == cmd.end() || !it->is_number_integer()) throw Refused("\"id\" is not a rule number");
    if (!h.remove_fault(it->get<int>()))
      throw Refused("no fault rule " + std::to_string(it->get<long long>()));
    return ok();
  }
  if (name == "faults") {
    only_fields(cmd, {});
    json list = json::array();
    for (const FaultRule &f : h.faults()) list.push_back({{"id", f.id}, {"rule", f.source}});
    json a = ok();
    a["faults"] = std::move(list);
    return a;
  }
  if (name == "log") {
    only_fields(cmd, {});
    *stream = std::make_unique<LogStream>(log);
    return nullptr;
  }
  if (name == "log_clear") {
    only_fields(cmd, {});
    log.clear();
    return ok();
  }
  if (name == "reset") {
    only_fields(cmd, {});
    if (std::string why = h.reset(); !why.empty()) throw Refused(why);
    json a = ok();
    a["nodes"] = h.model().tree.size();
    return a;
  }
  throw Refused("unknown command " + in_quotes(name));
}

}  // namespace

ControlAnswer start_control(std::string_view line, Handler &handler, RequestLog &log) {
  json answer;
  ControlAnswer a;
  try {
    answer = dispatch(json::parse(line), handler, log, &a.rest);
  } catch (const json::parse_error &) {
    answer = {{"ok", false}, {"error", "not a JSON line"}};
  } catch (const std::exception &e) {  // Refused, and out of memory
    answer = {{"ok", false}, {"error", e.what()}};
  }
  if (!a.rest) a.text = dump(answer);
  return a;
}

std::string run_control(std::string_view line, Handler &handler, RequestLog &log) {
  ControlAnswer a = start_control(line, handler, log);
  if (a.rest)
    while (a.rest->next(a.text)) {
    }
  return a.text;
}

}  // namespace tavosim
