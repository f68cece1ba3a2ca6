// SPDX-License-Identifier: MIT
// Steering commands: each command and its answer on the built-in tree,
// then the same commands through the embedded server while a client of the
// library watches their effect.
#include "control.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "sim_client.h"

namespace tavosim {
namespace {

using nlohmann::json;

struct Steered {
  Steered() {
    handler = std::make_unique<Handler>(Model::from(load_tree(builtin_tree_json(), "builtin.json")),
                                        HandlerConfig{});
  }
  json run(const std::string &line) { return json::parse(run_control(line, *handler, log)); }
  std::unique_ptr<Handler> handler;
  RequestLog log;
};

// Each command once, in order on one handler: the answer, field by field.
TEST(Control, EachCommandAndItsAnswer) {
  struct Case {
    const char *command;
    const char *answer;
  };
  const Case cases[] = {
      // set: any property, read-only ones too; the value must suit its type.
      {R"({"cmd":"set","path":"/Adapter/Temperature","value":"71"})", R"({"ok":true})"},
      {R"({"cmd":"get","path":"/Adapter/Temperature"})", R"({"ok":true,"value":"71"})"},
      {R"({"cmd":"set","path":"/Port/Network/MTU","value":"9001"})",
       R"({"ok":false,"error":"/Port/Network/MTU: \"9001\" is not in 576 to 9000"})"},
      // A NUL, which a client's value cannot carry and a tree file may not hold.
      {R"({"cmd":"set","path":"/Adapter/Serial","value":"NX\u0000-1"})",
       R"({"ok":false,"error":"/Adapter/Serial: the text holds a NUL character"})"},
      {R"({"cmd":"set","path":"/Port/Network","value":"1"})",
       R"({"ok":false,"error":"/Port/Network is a group"})"},
      {R"({"cmd":"set","path":"/Port/Nope","value":"1"})",
       R"({"ok":false,"error":"no node \"/Port/Nope\""})"},
      {R"({"cmd":"set","path":"/Port/Network/MTU"})",
       R"({"ok":false,"error":"\"value\" is missing"})"},
      {R"({"cmd":"set","path":"/Port/Network/MTU","value":9000})",
       R"({"ok":false,"error":"\"value\" is not a string"})"},
      {R"({"cmd":"set","path":"/Port/Network/MTU","value":"9000","force":true})",
       R"({"ok":false,"error":"unknown field \"force\""})"},
      // Fault rules: numbered from 1, listed in order, removed by number; a
      // node path that names no node is refused.
      {R"({"cmd":"fault_add","rule":"api=109,delay=200"})", R"({"ok":true,"id":1})"},
      {R"({"cmd":"fault_add","rule":"node=/Port/Network/MTU,status=4"})", R"({"ok":true,"id":2})"},
      {R"({"cmd":"fault_add","rule":"node=/Port/Netwrok,status=4"})",
       R"({"ok":false,"error":"fault rule \"node=/Port/Netwrok,status=4\": no node \"/Port/Netwrok\""})"},
      {R"({"cmd":"fault_add","rule":"api=109"})",
       R"j({"ok":false,"error":"fault rule \"api=109\": it does nothing (give delay, status or close)"})j"},
      {R"({"cmd":"fault_remove","id":1})", R"({"ok":true})"},
      {R"({"cmd":"fault_remove","id":1})", R"({"ok":false,"error":"no fault rule 1"})"},
      {R"({"cmd":"faults"})",
       R"({"ok":true,"faults":[{"id":2,"rule":"node=/Port/Network/MTU,status=4"}]})"},
      // The log: empty until the serving loop adds to it.
      {R"({"cmd":"log"})", R"({"ok":true,"log":[],"dropped":0})"},
      {R"({"cmd":"log_clear"})", R"({"ok":true})"},
      // Reset: the tree as loaded, the value set above gone.
      {R"({"cmd":"reset"})", R"({"ok":true,"nodes":44})"},
      {R"({"cmd":"get","path":"/Adapter/Temperature"})", R"({"ok":true,"value":"47"})"},
      // Lines that are no command.
      {R"({"cmd":"shutdown"})", R"({"ok":false,"error":"unknown command \"shutdown\""})"},
      {R"(["set"])", R"({"ok":false,"error":"a command is a JSON object"})"},
      {R"({"path":"/"})", R"({"ok":false,"error":"\"cmd\" is missing"})"},
      {"set /Port/Network/MTU 9000", R"({"ok":false,"error":"not a JSON line"})"},
  };
  Steered s;
  for (const Case &c : cases) EXPECT_EQ(s.run(c.command), json::parse(c.answer)) << c.command;
}

TEST(Control, TheLogListsEachRequestAndIsBounded) {
  Steered s;
  s.log.add({3, TAVO_API_GET_PROPERTY_VAL, 0, "106 get_property_val parent=5 tag=9 -> 0 \"x\""});
  EXPECT_EQ(s.run(R"({"cmd":"log"})"),
            json::parse(R"({"ok":true,"dropped":0,"log":[{"connection":3,"api":106,
              "call":"get_property_val","status":0,
              "line":"106 get_property_val parent=5 tag=9 -> 0 \"x\""}]})"));
  for (std::size_t i = 0; i < RequestLog::kMax; ++i) s.log.add({4, TAVO_API_INIT, 0, ""});
  json a = s.run(R"({"cmd":"log"})");
  EXPECT_EQ(a["dropped"], 1);
  EXPECT_EQ(a["log"].size(), RequestLog::kMax);
  EXPECT_EQ(a["log"][0]["connection"], 4) << "the oldest entry goes first";
}

// Long lines (a refused value of escaped control bytes is 1.5 KB) are
// bounded by what they take, not only by their number.
TEST(Control, TheLogIsBoundedByBytes) {
  Steered s;
  const std::string line(2000, 'x');
  const std::size_t added = RequestLog::kMaxBytes / line.size() + 1000;
  for (std::size_t i = 0; i < added; ++i)
    s.log.add({static_cast<int>(i), TAVO_API_SET_PROPERTY_VAL, 6, line});
  EXPECT_LE(s.log.bytes(), RequestLog::kMaxBytes);
  EXPECT_GT(s.log.dropped(), 1000u);
  json a = s.run(R"({"cmd":"log"})");
  EXPECT_EQ(a["log"].size() + a["dropped"].get<std::size_t>(), added);
  EXPECT_EQ(a["log"].back()["connection"], added - 1) << "the newest entry stays";
}

// The log's answer is made a piece at a time from the log as it stands
// when each piece is made: it holds the entries there when the command
// came, and counts as dropped those gone before their turn.
TEST(Control, TheLogIsAnsweredAPieceAtATime) {
  Steered s;
  const std::string line(1000, 'y');
  for (int i = 0; i < 1000; ++i) s.log.add({i, TAVO_API_GET_NODE_NAME, 0, line});
  ControlAnswer a = start_control(R"({"cmd":"log"})", *s.handler, s.log);
  ASSERT_TRUE(a.rest);
  EXPECT_TRUE(a.text.empty());
  std::string text;
  int pieces = 0;
  bool more = true;
  while (more) {
    const std::size_t before = text.size();
    more = a.rest->next(text);
    ++pieces;
    EXPECT_LE(text.size() - before, AnswerStream::kPiece + 2 * line.size()) << "piece " << pieces;
    if (pieces == 2) {
      for (int i = 0; i < 10; ++i) s.log.add({2000 + i, TAVO_API_INIT, 0, "later"});
    }
  }
  EXPECT_GT(pieces, 10);
  json whole = json::parse(text);
  EXPECT_EQ(whole["log"].size(), 1000u) << "entries added meanwhile are not in it";
  EXPECT_EQ(whole["dropped"], 0);
  EXPECT_EQ(json::parse(run_control(R"({"cmd":"log"})", *s.handler, s.log))["log"].size(), 1010u);

  // Cleared while it is written: what was not written yet counts as dropped.
  a = start_control(R"({"cmd":"log"})", *s.handler, s.log);
  text.clear();
  ASSERT_TRUE(a.rest->next(text));
  s.log.clear();
  while (a.rest->next(text)) {
  }
  whole = json::parse(text);
  EXPECT_EQ(whole["log"].size() + whole["dropped"].get<std::size_t>(), 1010u);
  EXPECT_LT(whole["log"].size(), 1010u);
}

}  // namespace
}  // namespace tavosim

namespace tavosim_test {
namespace {

// Through the embedded server, while the library's client is connected:
// what the client sees changes at once, and its requests are in the log.
TEST_F(SimTest, SteeringReachesTheServingLoop) {
  ASSERT_TRUE(start());
  server_.set("/Adapter/Temperature", "99");
  EXPECT_EQ(value("/Adapter/Temperature"), "99") << "a read-only value set by steering";

  int rule = server_.add_fault("api=106,node=/Port/Network/MTU,status=4,text=steered busy");
  std::string v;
  EXPECT_EQ(get("/Port/Network/MTU", v), 4);
  EXPECT_EQ(last_status().second, "steered busy");
  server_.remove_fault(rule);
  EXPECT_EQ(get("/Port/Network/MTU", v), TAVO_STATUS_SUCCESS);
  EXPECT_THROW(server_.add_fault("node=/Nowhere,delay=5"), tavosim::ControlError);

  auto log = nlohmann::json::parse(server_.log());
  ASSERT_FALSE(log["log"].empty());
  EXPECT_EQ(log["log"][0]["call"], "init") << log.dump();
  EXPECT_EQ(log["log"].back()["call"], "get_property_val");
  server_.clear_log();
  EXPECT_TRUE(nlohmann::json::parse(server_.log())["log"].empty());

  server_.reset();
  EXPECT_EQ(value("/Adapter/Temperature"), "47");
}

// A log answer of many pieces through the serving loop: whole, in order,
// with the client served between the commands.
TEST_F(SimTest, ALongLogAnswerComesWhole) {
  ASSERT_TRUE(start());
  const std::string controls(TAVO_VALUE_LEN - 1, '\x01');  // escaped: 6 bytes each
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(set("/iSCSI/Initiator/Alias", controls), TAVO_STATUS_INVALID_SIZE);
  for (int round = 0; round < 2; ++round) {
    const std::string text = server_.log();
    EXPECT_GT(text.size(), 4 * tavosim::AnswerStream::kPiece);
    auto log = nlohmann::json::parse(text);
    int sets = 0;
    for (const auto &e : log["log"]) sets += e["call"] == "set_property_val";
    EXPECT_EQ(sets, 200);
    EXPECT_EQ(log["log"][0]["call"], "init");
    EXPECT_EQ(log["dropped"], 0);
    EXPECT_EQ(value("/iSCSI/Initiator/Alias"), "host1");
  }
}

}  // namespace
}  // namespace tavosim_test
