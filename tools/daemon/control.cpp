// SPDX-License-Identifier: MIT
// control.cpp - the steering commands: one JSON object in, one out.
#include "control.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "faults.h"
#include "input_error.h"

namespace tavosim {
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
using Fields = std::array<std::string_view, 2>;  // the unused ones empty

void only_fields(const json &cmd, const Fields &keys) {
  for (const auto &item : cmd.items()) {
    if (item.key() == "cmd") continue;
    bool known = false;
    for (std::string_view k : keys) known = known || (!k.empty() && item.key() == k);
    if (!known) throw Refused("unknown field \"" + item.key() + "\"");
  }
}

json ok() {
  return json{{"ok", true}};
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
      out += control_line({{"connection", e.connection},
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

// What a command works on: the handler, the request log, and where the
// log's answer, a stream, is set.
struct Context {
  Handler &h;
  RequestLog &log;
  std::unique_ptr<AnswerStream> *stream;
};

json set_cmd(const json &cmd, Context &c) {
  if (std::string why = c.h.steer_set(text_field(cmd, "path"), text_field(cmd, "value"));
      !why.empty())
    throw Refused(why);
  return ok();
}

json get_cmd(const json &cmd, Context &c) {
  std::string why;
  const Node *n = c.h.steered_property(text_field(cmd, "path"), why);
  if (n == nullptr) throw Refused(why);
  json a = ok();
  a["value"] = n->value;
  return a;
}

json fault_add_cmd(const json &cmd, Context &c) {
  FaultRule rule;
  try {
    rule = parse_fault(text_field(cmd, "rule"));
  } catch (const InputError &e) {
    throw Refused(e.what());
  }
  int id = 0;
  if (std::string why = c.h.add_fault(std::move(rule), &id); !why.empty()) throw Refused(why);
  json a = ok();
  a["id"] = id;
  return a;
}

json fault_remove_cmd(const json &cmd, Context &c) {
  auto it = cmd.find("id");
  if (it == cmd.end() || !it->is_number_integer()) throw Refused("\"id\" is not a rule number");
  if (!c.h.remove_fault(it->get<int>()))
    throw Refused("no fault rule " + std::to_string(it->get<long long>()));
  return ok();
}

json faults_cmd(const json &, Context &c) {
  json list = json::array();
  for (const FaultRule &f : c.h.faults()) list.push_back({{"id", f.id}, {"rule", f.source}});
  json a = ok();
  a["faults"] = std::move(list);
  return a;
}

json log_cmd(const json &, Context &c) {
  *c.stream = std::make_unique<LogStream>(c.log);
  return nullptr;
}

json log_clear_cmd(const json &, Context &c) {
  c.log.clear();
  return ok();
}

json reset_cmd(const json &, Context &c) {
  if (std::string why = c.h.reset(); !why.empty()) throw Refused(why);
  json a = ok();
  a["nodes"] = c.h.model().tree.size();
  return a;
}

// Every command: its name, the fields it may carry beside "cmd", what it
// does.
struct Command {
  std::string_view name;
  Fields fields;
  json (*run)(const json &cmd, Context &c);
};

const Command kCommands[] = {
    {"set", {"path", "value"}, set_cmd},
    {"get", {"path"}, get_cmd},
    {"fault_add", {"rule"}, fault_add_cmd},
    {"fault_remove", {"id"}, fault_remove_cmd},
    {"faults", {}, faults_cmd},
    {"log", {}, log_cmd},
    {"log_clear", {}, log_clear_cmd},
    {"reset", {}, reset_cmd},
};

json dispatch(const json &cmd, Handler &h, RequestLog &log, std::unique_ptr<AnswerStream> *stream) {
  if (!cmd.is_object()) throw Refused("a command is a JSON object");
  const std::string name = text_field(cmd, "cmd");
  for (const Command &c : kCommands) {
    if (c.name != name) continue;
    only_fields(cmd, c.fields);
    Context ctx{h, log, stream};
    return c.run(cmd, ctx);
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
  if (!a.rest) a.text = control_line(answer);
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
