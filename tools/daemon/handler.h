// SPDX-License-Identifier: MIT
// handler.h - answers decoded requests from the tree: the daemon's logic,
// apart from sockets, so that tests and fuzzers can drive it on records.
// The answers are handler.cpp's; steering, keeping changes in the state
// file, matching fault rules and the log line each have a file of their
// own (steering.cpp, state_saving.cpp, fault_match.cpp, log_lines.cpp).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"
#include "state_store.h"
#include "text.h"

namespace tavosim {

struct HandlerConfig {
  std::string accept_version = TAVO_LIBRARY_VERSION;  // what the handshake must carry
  std::vector<FaultRule> faults;
  std::optional<StateFile> state;  // where changes are kept; none: memory only
  bool log = true;                 // keep last_log(); off, a request costs less
};

// What the transport does with an answer.
struct Disposition {
  int delay_ms = 0;                   // wait this long before answering
  CloseMode close = CloseMode::none;  // break the connection instead
  unsigned close_after = 0;           // bytes of the frame sent before close=mid
};

class Handler {
 public:
  Handler(Model model, HandlerConfig config);

  // Answers one request. resp is filled completely: a valid answer of the
  // request's api number, every field not set zero. Any record is safe to
  // pass, whatever its fields hold.
  Disposition handle(const api_req &req, api_resp &resp);

  // "106 get_property_val parent=5 tag=9 -> 0 \"10.0.0.5\"": the last
  // request handled and its answer, for the log.
  const std::string &last_log() const { return log_; }

  const Model &model() const { return model_; }
  TAVO_status_t last_status_code() const { return last_code_; }
  const std::string &last_status_text() const { return last_text_; }

  // Writes the state file now (at start, to find an unwritable one early).
  WriteResult save() const;

  // Steering, for tests (the control socket; steering.cpp). Each change is
  // kept in the state file like a client's; each returns "" or why it was
  // refused.
  //
  // Sets the property at path, read-only or not; the value must suit its type.
  std::string steer_set(std::string_view path, const std::string &value);
  // Adds a rule at the end (the first matching rule applies) and gives it
  // the next id in *id. Refused when its node= path names no node.
  std::string add_fault(FaultRule rule, int *id);
  bool remove_fault(int id);
  const std::vector<FaultRule> &faults() const { return config_.faults; }
  // Back to the tree as loaded (set_loaded; the constructor's by default).
  std::string reset();
  void set_loaded(Model loaded) { loaded_ = std::move(loaded); }
  // The property at an absolute path, as steering names nodes; nullptr, and
  // in why "no node \"PATH\"" or "PATH is a group", when there is none.
  const Node *steered_property(std::string_view path, std::string &why) const;

 private:
  using ReqBody = decltype(api_req::api_req_u);
  using RespBody = decltype(api_resp::api_resp_u);
  struct Result {
    TAVO_status_t status = TAVO_STATUS_SUCCESS;
    std::string text;  // last-status text; empty for success
    std::string log;   // what the answer carried, for the log
  };

  // The request's fields in the log line: " key=value" each.
  struct LogArgs {
    std::string &line;
    void num(const char *key, long value) {
      line += ' ' + std::string(key) + '=' + std::to_string(value);
    }
    template <std::size_t N>
    void text(const char *key, const char (&field)[N]) {
      line += ' ' + std::string(key) + '=' + in_quotes(field_text(field));
    }
  };

  // tavosim's facts of one api number, beside the library's row of it:
  // adding an api number means a row in each table and its handler.
  struct Row {
    int number;
    Result (*answer)(Handler &h, const ReqBody &req, RespBody &resp);
    void (*log)(LogArgs &args, const ReqBody &req);
    // The nodes the request names, for fault rules with node=; nullptr: none.
    std::vector<node_tag_t> (*subjects)(const Tree &tree, const ReqBody &req);
    bool keeps_last_status;  // the handshake and api 114 leave the last status as it was
  };
  // The row of an api number, nullptr outside 100 .. 114.
  static const Row *find_row(int api);

  Result dispatch(const api_req &req, api_resp &resp);
  // Makes last_log() (log_lines.cpp).
  void log_line(const api_req &req, const Result &r);
  Result init(const tavo_init_req &r) const;
  Result get_node_tag(const tavo_get_node_tag_req &r, tavo_get_node_tag_resp &a) const;
  Result get_node_name(const tavo_get_node_name_req &r, tavo_get_node_name_resp &a) const;
  Result get_child_tags(const tavo_get_child_tags_req &r, tavo_get_child_tags_resp &a) const;
  Result get_param_info(const tavo_get_param_info_req &r, tavo_get_param_info_resp &a) const;
  Result get_parent_tag(const tavo_get_parent_tag_req &r, tavo_get_parent_tag_resp &a) const;
  Result get_property_val(const tavo_get_property_val_req &r, tavo_get_property_val_resp &a) const;
  Result set_property_val(const tavo_set_property_val_req &r);
  Result get_node_description(const tavo_get_node_description_req &r,
                              tavo_get_node_description_resp &a) const;
  Result do_action(const tavo_do_action_req &r, tavo_do_action_resp &a);
  Result run_action(const Node &action, node_tag_t context, const std::vector<std::string> &values,
                    const std::array<std::string, TAVO_MAX_PARAMS> &sent,
                    std::vector<node_tag_t> &created);
  Result get_valid_instances(const tavo_get_valid_instances_req &r,
                             tavo_get_valid_instances_resp &a) const;
  Result get_persistent_nodes(const tavo_get_persistent_nodes_req &r,
                              tavo_get_persistent_nodes_resp &a) const;
  Result get_persistence_info(const tavo_get_persistence_info_req &r,
                              tavo_get_persistence_info_resp &a) const;
  Result refresh_group(const tavo_refresh_group_req &r) const;
  Result get_last_status(tavo_get_last_status_resp &a) const;

  // Keeps the change just made in the state file (state_saving.cpp): "" when it is written
  // (or there is none); else undo takes the change back, and the answer is
  // why ("cannot write the state file PATH: ...").
  std::string save_or_undo(const std::function<void()> &undo);
  // save_or_undo for a client's request: false, and r set to the refusal,
  // when the change was taken back.
  bool commit(Result &r, const std::function<void()> &undo);
  // The first fault rule the request meets, nullptr for none; the nodes
  // it names, for rules with node= (fault_match.cpp).
  const FaultRule *fault_for(const api_req &req) const;
  std::vector<node_tag_t> subjects(const api_req &req) const;
  Result fail(TAVO_status_t code, const std::string &detail) const;
  // A refusal whose text is back-end message number message and the detail.
  Result backend_fail(TAVO_status_t code, int message, const std::string &detail) const;

  Model model_;
  Model loaded_;  // what reset() goes back to
  HandlerConfig config_;
  int next_fault_id_ = 1;
  TAVO_status_t last_code_ = TAVO_STATUS_SUCCESS;
  std::string last_text_ = "Success";
  std::string log_;
};

}  // namespace tavosim
