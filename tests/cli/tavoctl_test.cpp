// SPDX-License-Identifier: MIT
// tavoctl as a person runs it: the program with real arguments against
// tavosim serving its built-in tree on a free port (named to tavoctl in
// TAVO_TCP_PORT), its real output and exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "private_ns.h"
#include "process.h"
#include "scoped_env.h"

namespace {

using nlohmann::json;
using tavo_test::Ran;
using tavo_test::Tavosim;

using tavo_test::lines_of;
using tavo_test::scratch;

using tavo_test::ctl;

std::size_t columns(const std::string &s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// How often `what` occurs in `text`.
std::size_t occurrences(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// Every node of a `tree --json` document, depth first.
void flatten(const json &node, std::vector<json> &out) {
  out.push_back(node);
  if (node.contains("children"))
    for (const auto &c : node["children"]) flatten(c, out);
}

class TavoctlTest : public ::testing::Test {
 protected:
  void SetUp() override { serve({}); }
  // tavosim on a free port, which TAVO_TCP_PORT names to tavoctl.
  void serve(const std::vector<std::string> &args) {
    std::vector<std::string> a{"-v", "--port", "0"};
    a.insert(a.end(), args.begin(), args.end());
    sim_.reset();
    sim_ = std::make_unique<Tavosim>(TAVOSIM_PROGRAM, a, scratch("tavosim.log"));
    ASSERT_TRUE(sim_->started()) << tavo_test::read_file(scratch("tavosim.log"));
    const std::string &line = sim_->serving_line();  // "... on 127.0.0.1:PORT"
    port_ = line.substr(line.rfind(':') + 1);
    port_env_.reset();
    port_env_ = std::make_unique<tavo_test::ScopedEnv>("TAVO_TCP_PORT", port_);
  }
  // The requests tavosim logged (one line each), for what was sent.
  std::string log() const { return tavo_test::read_file(scratch("tavosim.log")); }

  std::unique_ptr<Tavosim> sim_;
  std::string port_;  // tavosim's, as text
  std::unique_ptr<tavo_test::ScopedEnv> port_env_;
  tavo_test::ScopedEnv bound_{"TAVO_TIMEOUT_MS", std::string("5000")};
};

// Output for another program (a pipe) is aligned and never cut; cutting to
// the terminal's width is in the terminal test below.
TEST_F(TavoctlTest, TreeShowsEveryNodeAlignedAndWholeInAPipe) {
  Ran r = ctl({"tree"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 45u);  // a heading and the 44 nodes
  EXPECT_TRUE(lines[0].starts_with("TAG  NAME")) << lines[0];
  const std::size_t kind_at = lines[0].find("KIND"), desc_at = lines[0].find("DESCRIPTION");
  std::size_t widest = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(lines[i].find("\u2026"), std::string::npos) << "cut for a pipe";
    widest = std::max(widest, columns(lines[i]));
    if (i == 0) continue;
    // Columns line up: every kind starts under KIND.
    std::string kind = lines[i].substr(kind_at, lines[i].find(' ', kind_at) - kind_at);
    EXPECT_TRUE(kind == "group" || kind == "property" || kind == "action");
  }
  EXPECT_GT(widest, 80u) << "the built-in tree has descriptions longer than a line";
  EXPECT_NE(desc_at, std::string::npos);
  EXPECT_TRUE(lines[1].starts_with("  1  root")) << lines[1];
  EXPECT_NE(r.out.find("      Serial           property  NX22-4711-0815"), std::string::npos);
  EXPECT_NE(r.out.find("        Ping           action"), std::string::npos);

  Ran j = ctl({"tree", "--json"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  std::vector<json> all;
  flatten(json::parse(j.out), all);
  ASSERT_EQ(all.size(), 44u);
  EXPECT_EQ(all[0]["tag"], 1);
  EXPECT_EQ(all[0]["name"], "root");
  EXPECT_EQ(all[0]["description"], "A one-port network and iSCSI adapter");  // whole in JSON
  auto serial = std::find_if(all.begin(), all.end(),
                             [](const json &n) { return n["path"] == "/Adapter/Serial"; });
  ASSERT_NE(serial, all.end());
  EXPECT_EQ((*serial)["kind"], "property");
  EXPECT_EQ((*serial)["value"], "NX22-4711-0815");
}

TEST_F(TavoctlTest, TreeUnderAPathAndToADepth) {
  Ran r = ctl({"tree", "/Port/Network", "--depth", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("Network"), std::string::npos);

  Ran j = ctl({"tree", "--depth", "1", "--json"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  json doc = json::parse(j.out);
  ASSERT_EQ(doc["children"].size(), 4u);
  for (const auto &c : doc["children"])  // not walked: no list rather than an empty one
    EXPECT_FALSE(c.contains("children")) << c.dump();

  Ran t = ctl({"tree", "#10", "--json"});  // the same group by its tag
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_EQ(json::parse(t.out)["path"], "/Port/Network");
}

// --brief lists the same nodes (tag, name, path, kind, value), whatever the
// window, without describing each one: the kinds come from the groups'
// lists by kind, and neither JSON nor text has a description.
TEST_F(TavoctlTest, BriefTreeListsTheSameNodesWithoutDescribingThem) {
  const std::vector<std::vector<std::string>> cases = {
      {"tree"}, {"tree", "/Adapter", "--depth", "1"}, {"--window", "1", "tree"}};
  for (const auto &args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto nodes = [&](bool brief) {
      std::vector<std::string> a{"--json"};
      a.insert(a.end(), args.begin(), args.end());
      if (brief) a.push_back("--brief");
      Ran r = ctl(a);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      std::vector<json> all;
      flatten(json::parse(r.out), all);
      for (auto &n : all) {
        if (brief) {
          for (const char *key : {"description", "datatype", "min", "max"})
            EXPECT_FALSE(n.contains(key)) << n.dump();
        }
        for (const char *key : {"description", "datatype", "min", "max", "children"}) n.erase(key);
      }
      return all;
    };
    const std::vector<json> full = nodes(false);
    const std::size_t described_before = occurrences(log(), "get_node_description");
    EXPECT_EQ(nodes(true), full);
    EXPECT_EQ(occurrences(log(), "get_node_description") - described_before, 1u)
        << "only the start node is described";
  }
  Ran text = ctl({"tree", "--brief"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("TAG  NAME")) << text.out;
  EXPECT_EQ(text.out.find("DESCRIPTION"), std::string::npos);
  EXPECT_NE(text.out.find("      Serial           property  NX22-4711-0815\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("        Ping           action\n"), std::string::npos);
}

TEST_F(TavoctlTest, GetAndSetProperties) {
  Ran one = ctl({"get", "/Port/Network/MTU"});
  EXPECT_EQ(one.exit_code, 0);
  EXPECT_EQ(one.out, "1500\n");  // a single value alone, for scripts
  Ran set = ctl({"set", "/Port/Network/MTU", "9000"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(ctl({"get", "#15"}).out, "9000\n");

  Ran two = ctl({"get", "/Adapter/Serial", "/Port/Network/MTU"});
  EXPECT_EQ(two.exit_code, 0);
  EXPECT_EQ(two.out, "/Adapter/Serial    NX22-4711-0815\n/Port/Network/MTU  9000\n");
  Ran j = ctl({"get", "/Adapter/Serial", "/Port/Network/MTU", "--json"});
  EXPECT_EQ(json::parse(j.out),
            json({{"/Adapter/Serial", "NX22-4711-0815"}, {"/Port/Network/MTU", "9000"}}));

  // A path that fails does not keep the others from being read.
  Ran partial = ctl({"get", "/Adapter/Nope", "/Adapter/Model"});
  EXPECT_EQ(partial.exit_code, 5);
  EXPECT_EQ(partial.err,
            "tavoctl: get /Adapter/Nope: no such node: /Adapter has no child \"Nope\"\n");
  EXPECT_EQ(partial.out, "/Adapter/Model  NX-2200\n");
}

// Each failure is one line naming the command, the path and the status
// text, with an exit code that tells the status; refused parameters never
// reach the daemon.
TEST_F(TavoctlTest, FailuresSayWhatFailedAndTheExitCodeTellsTheStatus) {
  const std::string name35(35, 'n');
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole line, or its start when it ends with "..."
  } cases[] = {
      // The daemon's last status text says why, beside the status name,
      // without what the line says already: the status again (in the
      // back-end's words too) and the path.
      {{"set", "/Adapter/Serial", "X"}, 20, "tavoctl: set /Adapter/Serial: Read only property"},
      {{"set", "/Port/Network/MTU", "1"},
       17,
       "tavoctl: set /Port/Network/MTU: Value out of range: \"1\" is not in 576 to 9000"},
      {{"set", "/Port/Network/DHCP", "yes"},
       16,
       "tavoctl: set /Port/Network/DHCP: Invalid Value: \"yes\" is not true or false"},
      // Named by its tag, the daemon's path adds something.
      {{"set", "#15", "1"},
       17,
       "tavoctl: set #15: Value out of range: /Port/Network/MTU: \"1\"..."},
      // A path that differs only in case, and a mistyped command.
      {{"get", "/port/network/mtu"},
       5,
       "tavoctl: get /port/network/mtu: no such node: / has no child \"port\"; did you mean "
       "/Port/Network/MTU?"},
      {{"get", "/Port/Network/MTUX"},
       5,
       "tavoctl: get /Port/Network/MTUX: no such node: /Port/Network has no child \"MTUX\""},
      {{"gte", "/Adapter/Model"},
       1,
       "tavoctl: \"gte\" is no command; did you mean get? (tavoctl --help)"},
      {{"snapshto"},
       1,
       "tavoctl: \"snapshto\" is no command; did you mean snapshot? (tavoctl --help)"},
      // A path that names no node has its own code, apart from invalid values.
      {{"get", "/No/Such"}, 5, "tavoctl: get /No/Such: no such node: / has no child \"No\""},
      {{"set", "/Port/Network/Nope", "1"},
       5,
       "tavoctl: set /Port/Network/Nope: no such node: /Port/Network has no child \"Nope\""},
      {{"describe", "#999"}, 5, "tavoctl: describe #999: no such node: no node with tag 999"},
      {{"get", "/Adapter//Serial"}, 5, "tavoctl: get /Adapter//Serial: no such node (empty..."},
      {{"get", "#12x"}, 5, "tavoctl: get #12x: no such node (\"#12x\" is no #TAG)"},
      {{"run", "/Port/Network/Ping", "--context", "/Nope", "10.0.0.1"},
       5,
       "tavoctl: run /Port/Network/Ping --context /Nope: no such node: / has no child \"Nope\""},
      {{"refresh", "/Adapter/Serial"}, 16, "tavoctl: refresh /Adapter/Serial: Invalid Value..."},
      {{"run", "/Port/Network/Ping"},
       19,
       "tavoctl: run /Port/Network/Ping: Parameter Missing (parameter Address is mandatory)"},
      {{"run", "/Port/Network/Ping", "10.0.0.1", "500"},
       17,
       "tavoctl: run /Port/Network/Ping: Value out of range (parameter Count takes 1..100)"},
      {{"run", "/Port/Network/Ping", "10.0.0.1", "many"},
       16,
       "tavoctl: run /Port/Network/Ping:..."},
      {{"run", "/Port/Network/Ping", "10.0.0.1", "+5"}, 16, "tavoctl: run /Port/Network/Ping:..."},
      {{"run", "/Port/Network/Ping", "10.0.0.1", "99999999999999999999"},
       17,
       "tavoctl: run /Port/Network/Ping: Value out of range..."},
      {{"run", "/Port/Network/Ping", "10.0.0.01"}, 16, "tavoctl: run /Port/Network/Ping:..."},
      {{"run", "/Port/Network/Ping", "10.0.0.300"},
       16,
       "tavoctl: run /Port/Network/Ping: Invalid Value (parameter Address takes an IPv4 address)"},
      {{"run", "/Diagnostics/LoopbackTest", "Mode=ring"},
       16,
       "tavoctl: run /Diagnostics/LoopbackTest: Invalid Value (parameter Mode takes one of "
       "mac|phy)"},
      {{"run", "/iSCSI/Targets/AddTarget", "Name=" + name35, "Address=10.0.0.1"},
       18,
       "tavoctl: run /iSCSI/Targets/AddTarget: Invalid number of characters..."},
      {{"run", "/iSCSI/Targets/AddTarget", "Address=10.0.0.1"}, 19, "tavoctl: run /iSCSI/..."},
      {{"run", "/Port/Network/Ping", "Adress=10.0.0.1"},
       1,
       "tavoctl: run /Port/Network/Ping: the action has no parameter Adress (it has Address, "
       "Count)"},
      {{"run", "/Port/Network/Ping", "10.0.0.1", "Address=10.0.0.2"},
       1,
       "tavoctl: run /Port/Network/Ping: parameter Address is given twice"},
      {{"run", "/Port/Network/Ping", "a", "b", "c"}, 1, "tavoctl: run /Port/Network/Ping: the..."},
      // Usage errors in sentences, not CLI11's wording.
      {{},
       1,
       "tavoctl: which command? One of tree, walk, get, set, run, params, describe, instances, "
       "persistent, refresh, status, snapshot, diff, watch, batch (tavoctl --help)"},
      {{"frobnicate"}, 1, "tavoctl: \"frobnicate\" is no command; the commands are tree, walk,..."},
      {{"tree", "--depth", "-1"},
       1,
       "tavoctl: tree: --depth takes a number of levels, 0 or more (not \"-1\")"},
      {{"tree", "--depth", "many"}, 1, "tavoctl: tree: --depth takes a number of levels..."},
      {{"tree", "--bogus"}, 1, "tavoctl: tree: unknown option --bogus (tavoctl tree --help)"},
      {{"get"}, 1, "tavoctl: get: PATH is required (see tavoctl get --help)"},
      {{"describe", "/A", "/B"},
       1,
       "tavoctl: describe: one argument too many: /B (tavoctl describe --help)"},
      {{"--port", "70000", "status"},
       1,
       "tavoctl: status: --port takes a TCP port, 1 to 65535 (not \"70000\")"},
      {{"status", "--timeout", "-2"},
       1,
       "tavoctl: status: --timeout takes seconds, 0 (no limit) or more (not \"-2\")"},
      {{"watch", "/Port/Network/MTU", "--interval", "0"},
       1,
       "tavoctl: watch: --interval takes seconds above 0 (not \"0\")"},
      {{"watch", "/Port/Network/MTU", "--count", "-1"}, 1, "tavoctl: watch: --count takes..."},
  };
  for (const auto &c : cases) {
    std::string shown;
    for (const auto &a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Ran r = ctl(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.err.ends_with("...")) {
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 3))) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err + "\n");
    }
  }
  EXPECT_EQ(log().find("do_action"), std::string::npos) << "a refused run reached the daemon";
}

// Daemons that break: a connection closed instead of an answer, statuses
// outside the table, a value refused, a handshake refused.
TEST_F(TavoctlTest, ABrokenDaemonGivesItsOwnExitCodes) {
  EXPECT_EQ(sim_->stop(), 0);
  serve(
      {"--fault", "node=/Adapter/Serial,close=before", "--fault", "node=/Adapter/Model,status=42"});
  Ran lost = ctl({"get", "/Adapter/Serial", "/Adapter/Model"});
  EXPECT_EQ(lost.exit_code, 3);
  // The later path is not tried on a connection that is gone; the line
  // says why it is gone, and the library writes none of its own.
  EXPECT_EQ(lost.err, "tavoctl: get /Adapter/Serial: the daemon closed the connection\n");
  EXPECT_EQ(lost.out, "");
  Ran lost_json = ctl({"describe", "/Adapter/Serial", "--json"});
  EXPECT_EQ(lost_json.exit_code, 3);
  EXPECT_EQ(lost_json.out, "");
  // A snapshot that fails half-way leaves the file it would replace alone.
  tavo_test::write_file(scratch("old.json"), "{}\n");
  Ran snap = ctl({"snapshot", "-o", scratch("old.json")});
  EXPECT_EQ(snap.exit_code, 25);  // the walk meets /Adapter/Model first
  EXPECT_EQ(tavo_test::read_file(scratch("old.json")), "{}\n");
  Ran odd = ctl({"describe", "/Adapter/Model"});
  EXPECT_EQ(odd.exit_code, 25);
  EXPECT_EQ(odd.err, "tavoctl: describe /Adapter/Model: Unknown status 42: Error\n");

  // A value the daemon will not give: reported by get, shown as such in the
  // tree, and no snapshot with a made-up value.
  EXPECT_EQ(sim_->stop(), 0);
  serve({"--fault", "api=get_property_val,node=/Port/Network/MTU,status=4,text=busy"});
  Ran busy = ctl({"get", "/Port/Network/MTU"});
  EXPECT_EQ(busy.exit_code, 14);
  EXPECT_EQ(busy.err, "tavoctl: get /Port/Network/MTU: Resource Busy: busy\n");
  Ran tree = ctl({"tree", "/Port/Network"});
  EXPECT_EQ(tree.exit_code, 0) << tree.err;
  auto mtu = lines_of(tree.out).at(6);
  EXPECT_TRUE(mtu.starts_with(" 15    MTU ")) << mtu;
  EXPECT_NE(mtu.find(" property  <Resource Busy> "), std::string::npos) << mtu;
  Ran snap_busy = ctl({"snapshot"});
  EXPECT_EQ(snap_busy.exit_code, 14);
  EXPECT_EQ(snap_busy.err, "tavoctl: snapshot /Port/Network/MTU: Resource Busy: busy\n");
  EXPECT_EQ(snap_busy.out, "");

  EXPECT_EQ(sim_->stop(), 0);
  serve({"--accept-version", "9.9.9.9"});
  Ran refused = ctl({"status"});
  EXPECT_EQ(refused.exit_code, 12);
  EXPECT_EQ(refused.err, "tavoctl: status: the daemon on 127.0.0.1 port " + port_ +
                             " (TAVO_TCP_PORT) refused the connection: Version mismatch\n");
}

TEST(TavoctlNoDaemon, SaysThatNoDaemonAnswersOnTheConfiguredPort) {
  TAVO_REQUIRE_PRIVATE_NAMESPACE();
  Ran r = ctl({"status"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "tavoctl: status: no daemon answers on 127.0.0.1 port 4001 (the default)\n");
  EXPECT_EQ(r.out, "");
  tavo_test::write_tavo_conf("TAVO_TCP_PORT=4555\n");
  Ran other = ctl({"get", "/Adapter/Serial"});
  EXPECT_EQ(other.exit_code, 2);
  EXPECT_EQ(other.err, "tavoctl: get: no daemon answers on 127.0.0.1 port 4555 (/etc/tavo.conf)\n");
  tavo_test::remove_tavo_conf();
}

TEST_F(TavoctlTest, RunTakesParametersByNameOrByPosition) {
  Ran pos = ctl({"run", "/Port/Network/Ping", "192.168.10.1", "3"});
  ASSERT_EQ(pos.exit_code, 0) << pos.err;
  EXPECT_EQ(pos.out, "");  // Ping creates nothing
  EXPECT_EQ(ctl({"get", "/Port/Network/LastPing"}).out, "3 of 3 replies from 192.168.10.1\n");

  Ran named = ctl({"run", "/Port/Network/Ping", "Count=5", "Address=10.0.0.1"});
  ASSERT_EQ(named.exit_code, 0) << named.err;
  EXPECT_EQ(ctl({"get", "/Port/Network/LastPing"}).out, "5 of 5 replies from 10.0.0.1\n");
  Ran optional = ctl({"run", "/Port/Network/Ping", "10.0.0.2"});  // Count left to its default
  ASSERT_EQ(optional.exit_code, 0) << optional.err;
  EXPECT_EQ(ctl({"get", "/Port/Network/LastPing"}).out, "4 of 4 replies from 10.0.0.2\n");

  Ran add = ctl({"run", "/iSCSI/Targets/AddTarget", "disk1", "Address=10.0.0.5", "Port=3261"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  EXPECT_EQ(add.out,
            "#45 /iSCSI/Targets/disk1\n#46 /iSCSI/Targets/disk1/Address\n"
            "#47 /iSCSI/Targets/disk1/Port\n#48 /iSCSI/Targets/disk1/Status\n"
            "#49 /iSCSI/Targets/disk1/Login\n#50 /iSCSI/Targets/disk1/Logout\n");
  Ran login = ctl({"run", "/iSCSI/Targets/disk1/Login", "--json"});
  ASSERT_EQ(login.exit_code, 0) << login.err;
  EXPECT_EQ(json::parse(login.out),
            json({{"path", "/iSCSI/Targets/disk1/Login"}, {"created", json::array()}}));
  EXPECT_EQ(ctl({"get", "/iSCSI/Targets/disk1/Status"}).out, "connected\n");

  Ran j = ctl({"run", "/iSCSI/Targets/AddTarget", "--json", "Name=disk2", "Address=10.0.0.6"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  json created = json::parse(j.out)["created"];
  ASSERT_EQ(created.size(), 6u);
  EXPECT_EQ(created[0], json({{"tag", 51}, {"path", "/iSCSI/Targets/disk2"}}));
  EXPECT_EQ(ctl({"get", "/iSCSI/Targets/disk2/Port"}).out, "3260\n");
}

TEST_F(TavoctlTest, ReadingCommandsInPlainTextAndJson) {
  Ran p = ctl({"params", "/iSCSI/Targets/AddTarget"});
  ASSERT_EQ(p.exit_code, 0) << p.err;
  EXPECT_EQ(p.out,
            "#  NAME     TYPE     MANDATORY  ACCEPTS           DESCRIPTION\n"
            "1  Name     string   yes        1..34 characters  Name of the target entry\n"
            "2  Address  ipv4     yes        IPv4 address      Target portal address\n"
            "3  Port     integer  no         1..65535          Target portal port\n");
  json pj = json::parse(ctl({"params", "/Diagnostics/LoopbackTest", "--json"}).out);
  EXPECT_EQ(pj["params"][0]["name"], "Mode");
  EXPECT_EQ(pj["params"][0]["datatype"], "enum");
  EXPECT_EQ(pj["params"][0]["list"], "mac,phy");
  EXPECT_EQ(pj["params"][0]["mandatory"], true);

  Ran d = ctl({"describe", "/Port/Network/MTU"});
  ASSERT_EQ(d.exit_code, 0) << d.err;
  EXPECT_EQ(d.out,
            "path         /Port/Network/MTU\ntag          15\nparent       10\n"
            "kind         property\ntype         integer, 576..9000\nvalue        1500\n"
            "description  Largest frame payload in bytes\n");
  json dj = json::parse(ctl({"describe", "#19", "--json"}).out);
  EXPECT_EQ(dj["path"], "/Port/Network/Ping");
  EXPECT_EQ(dj["kind"], "action");
  EXPECT_EQ(dj["params"], 2);

  EXPECT_EQ(ctl({"instances", "/Port"}).out, "0\n");
  EXPECT_EQ(json::parse(ctl({"instances", "/Port", "--json"}).out)["instances"], json::array({0}));
  EXPECT_EQ(ctl({"instances", "/Adapter"}).out, "");

  EXPECT_EQ(ctl({"refresh", "/Port"}).exit_code, 0);
  EXPECT_EQ(ctl({"persistent"}).out, "");
  ASSERT_EQ(ctl({"run", "/iSCSI/Targets/AddTarget", "disk1", "10.0.0.5"}).exit_code, 0);
  EXPECT_EQ(ctl({"persistent"}).out,
            "#45 /iSCSI/Targets/disk1\n"
            "  action   #38 /iSCSI/Targets/AddTarget\n"
            "  context  #37 /iSCSI/Targets\n"
            "  params   disk1, 10.0.0.5\n");
  json per = json::parse(ctl({"persistent", "--json"}).out);
  ASSERT_EQ(per.size(), 1u);
  EXPECT_EQ(per[0]["tag"], 45);
  EXPECT_EQ(per[0]["action"], json({{"tag", 38}, {"path", "/iSCSI/Targets/AddTarget"}}));
  EXPECT_EQ(per[0]["params"], json({"disk1", "10.0.0.5", "", "", "", ""}));

  EXPECT_EQ(ctl({"status"}).out, "port  " + port_ + " (TAVO_TCP_PORT)\ncode  0\ntext  Success\n");
  EXPECT_EQ(ctl({"set", "/Adapter/Serial", "X"}).exit_code, 20);
  EXPECT_EQ(json::parse(ctl({"status", "--json"}).out),
            json({{"port", {{"number", std::stoi(port_)}, {"source", "TAVO_TCP_PORT"}}},
                  {"code", 10},
                  {"text", "Read only property: /Adapter/Serial"}}));
}

TEST_F(TavoctlTest, HelpListsTheCommandsAndTheExitCodes) {
  Ran h = ctl({"--help"});
  EXPECT_EQ(h.exit_code, 0);
  for (const char *word : {"tree", "get", "set", "run", "params", "describe", "instances",
                           "persistent", "refresh", "status", "snapshot", "10 + N"})
    EXPECT_NE(h.out.find(word), std::string::npos) << word;
  Ran run = ctl({"run", "--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find("NAME=VALUE"), std::string::npos);
  EXPECT_EQ(h.out.find("complete-path"), std::string::npos);  // for the completion only
  EXPECT_EQ(ctl({"complete-path", "/Port/N"}).out, "/Port/Network/\n");
  EXPECT_EQ(ctl({"complete-path", "/Adapter/S"}).out, "/Adapter/Serial\n");
}

// The bash completion, driven as bash drives it: subcommands, options, and
// node paths that tavoctl asks the daemon for.
TEST_F(TavoctlTest, BashCompletesCommandsOptionsAndPaths) {
  const std::string bin = std::string(TAVOCTL_PROGRAM);
  const std::string dir = bin.substr(0, bin.rfind('/'));
  auto complete = [&](const std::string &words) {
    std::string script = "PATH=" + dir + ":$PATH; source " TAVOCTL_COMPLETION "; COMP_WORDS=(" +
                         words +
                         "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1));"
                         " _tavoctl; printf '%s|' \"${COMPREPLY[@]}\"";
    return tavo_test::run_program({"/bin/bash", "--norc", "-c", script}).out;
  };
  EXPECT_EQ(complete("tavoctl ge"), "get|");
  EXPECT_EQ(complete("tavoctl tree --de"), "--depth|");
  EXPECT_EQ(complete("tavoctl get /Port/Ne"), "/Port/Network/|");
  EXPECT_EQ(complete("tavoctl get /Adapter/Se"), "/Adapter/Serial |");
  EXPECT_EQ(complete("tavoctl set /Adapter/Serial X"), "|");  // a value is not a path
  EXPECT_EQ(complete("tavoctl wa"), "walk|watch|");
  EXPECT_EQ(complete("tavoctl --json ge"), "get|");  // global options before the subcommand
  // --port goes on to the tavoctl the completion asks.
  {
    tavo_test::ScopedEnv nowhere("TAVO_TCP_PORT", "1");
    EXPECT_EQ(complete("tavoctl --port " + port_ + " get /Adapter/Se"), "/Adapter/Serial |");
  }
  EXPECT_EQ(complete("tavoctl watch /Port/Network/MTU --in"), "--interval|");
  // Parameter names and the words of the node being set or run.
  EXPECT_EQ(complete("tavoctl run /Port/Network/Ping ''"), "Address=|Count=|");
  EXPECT_EQ(complete("tavoctl run /Port/Network/Ping 10.0.0.1 C"), "Count=|");
  EXPECT_EQ(complete("tavoctl run /Diagnostics/LoopbackTest Mode="), "Mode=mac |Mode=phy |");
  EXPECT_EQ(complete("tavoctl set /Port/Network/DHCP ''"), "true |false |");
  EXPECT_EQ(complete("tavoctl set /Port/Network/DHCP true ''"), "|");  // one value only
}

// A snapshot of a changed tree, served again by tavosim, walks to the same
// result: tags, values, instances, parameters and the persistent calls.
TEST_F(TavoctlTest, SnapshotIsServedBackAsTheSameTree) {
  ASSERT_EQ(ctl({"set", "/Port/Network/MTU", "9000"}).exit_code, 0);
  ASSERT_EQ(ctl({"run", "/iSCSI/Targets/AddTarget", "disk1", "10.0.0.5"}).exit_code, 0);
  ASSERT_EQ(ctl({"run", "/iSCSI/Targets/RemoveTarget", "disk1"}).exit_code, 0);
  ASSERT_EQ(ctl({"run", "/iSCSI/Targets/AddTarget", "disk2", "10.0.0.6", "3270"}).exit_code, 0);
  auto walk = [] {
    std::vector<std::string> out;
    for (auto args : {std::vector<std::string>{"tree", "--json"},
                      {"tree"},
                      {"persistent", "--json"},
                      {"params", "/Port/Network/Ping", "--json"},
                      {"instances", "/Port"}}) {
      Ran r = ctl(args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      out.push_back(r.out);
    }
    return out;
  };
  const auto before = walk();
  Ran snap = ctl({"snapshot", "-o", scratch("snap.json"), "--state", scratch("snap-state.json")});
  ASSERT_EQ(snap.exit_code, 0) << snap.err;
  EXPECT_EQ(snap.out, "");
  EXPECT_EQ(sim_->stop(), 0);

  serve({"--tree", scratch("snap.json"), "--state", scratch("snap-state.json")});
  EXPECT_EQ(sim_->serving_line(), "tavosim: serving 50 nodes on 127.0.0.1:" + port_);
  const auto after = walk();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
  // The snapshot on standard output is the same document.
  EXPECT_EQ(json::parse(ctl({"snapshot"}).out),
            json::parse(tavo_test::read_file(scratch("snap.json"))));
  Ran nowhere = ctl({"snapshot", "-o", scratch("no/such/dir/snap.json")});
  EXPECT_EQ(nowhere.exit_code, 4);
  EXPECT_TRUE(nowhere.err.starts_with("tavoctl: snapshot: cannot write " +
                                      scratch("no/such/dir/snap.json")))
      << nowhere.err;
}

// The node at path in a tree file's document, or null.
json node_at(const json &doc, const std::string &path) {
  json level = doc.value("nodes", json::array());
  json found;
  std::istringstream parts(path.substr(1));
  for (std::string name; std::getline(parts, name, '/');) {
    found = nullptr;
    for (const auto &n : level)
      if (n.value("name", "") == name) found = n;
    if (found.is_null()) return found;
    level = found.value("children", json::array());
  }
  return found;
}

// --base: what the client cannot see comes from the tree file the daemon
// serves, everything it sees from the daemon; tavosim serves the merge with
// the base's behaviour.
TEST_F(TavoctlTest, SnapshotWithBaseKeepsReadOnlyMarksEnumWordsAndActions) {
  ASSERT_EQ(ctl({"set", "/Port/Network/MTU", "9000"}).exit_code, 0);
  ASSERT_EQ(ctl({"set", "/Port/Link/Speed", "10G"}).exit_code, 0);
  Ran snap = ctl({"snapshot", "--base", TAVOSIM_BUILTIN_TREE, "-o", scratch("merged.json")});
  ASSERT_EQ(snap.exit_code, 0) << snap.err;
  const json doc = json::parse(tavo_test::read_file(scratch("merged.json")));
  EXPECT_EQ(node_at(doc, "/Port/Network/MTU")["value"], "9000");
  EXPECT_EQ(node_at(doc, "/Adapter/Serial")["readonly"], true);
  EXPECT_EQ(node_at(doc, "/Port/Link/Speed")["list"], "auto,1G,10G,25G");
  EXPECT_EQ(node_at(doc, "/Port/Link/Speed")["value"], "10G");
  const json ping = node_at(doc, "/Port/Network/Ping");
  EXPECT_EQ(ping["run"], json::parse(R"({"set": {"LastPing": "{2} of {2} replies from {1}"}})"));
  EXPECT_EQ(ping["params"][1]["default"], "4");
  // Without --base the same snapshot knows none of it.
  const json plain = json::parse(ctl({"snapshot"}).out);
  EXPECT_FALSE(node_at(plain, "/Adapter/Serial").contains("readonly"));
  EXPECT_FALSE(node_at(plain, "/Port/Network/Ping").contains("run"));

  EXPECT_EQ(sim_->stop(), 0);
  serve({"--tree", scratch("merged.json")});
  EXPECT_EQ(ctl({"get", "/Port/Network/MTU"}).out, "9000\n");
  EXPECT_EQ(ctl({"set", "/Adapter/Serial", "X"}).exit_code, 20);    // still read-only
  EXPECT_EQ(ctl({"set", "/Port/Link/Speed", "25G"}).exit_code, 0);  // every word, not just 10G
  ASSERT_EQ(ctl({"run", "/Port/Network/Ping", "10.0.0.1"}).exit_code, 0);
  EXPECT_EQ(ctl({"get", "/Port/Network/LastPing"}).out, "4 of 4 replies from 10.0.0.1\n");

  Ran bad = ctl({"snapshot", "--base", scratch("no-such-tree.json")});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("--base " + scratch("no-such-tree.json") + ": cannot be read"),
            std::string::npos)
      << bad.err;
}

// A snapshot holds secrets (CHAPSecret): a 0600 file stays 0600; a device
// is written in place, never replaced, and its error reported.
TEST_F(TavoctlTest, SnapshotKeepsTheModeAndLeavesDevicesInPlace) {
  const std::string secret = scratch("secret.json");
  int fd = ::open(secret.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(ctl({"snapshot", "-o", secret}).exit_code, 0);
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(tavo_test::read_file(secret).find("CHAPSecret"), std::string::npos);

  Ran full = ctl({"snapshot", "-o", "/dev/full"});
  EXPECT_EQ(full.exit_code, 4);
  EXPECT_EQ(full.err,
            "tavoctl: snapshot: cannot write /dev/full: write: No space left on device\n");
  ASSERT_EQ(::stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/full was replaced";
}

// The progress line as a person sees it: in a real terminal (tmux), over a
// tree big enough for the walk to take a few seconds; one line, overwritten
// in place, gone at the end. Without a terminal there is none.
TEST(TavoctlProgress, ShowsOneLineInATerminalAndClearsIt) {
  TAVO_REQUIRE_PRIVATE_NAMESPACE();
  if (!tavo_test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  tavo_test::write_file(scratch("big.json"), tavo_test::big_tree_json("property "));
  Tavosim sim(TAVOSIM_PROGRAM, {"--tree", scratch("big.json")}, scratch("tavosim.log"));
  ASSERT_TRUE(sim.started()) << tavo_test::read_file(scratch("tavosim.log"));

  // Standard error a pipe: not a word of progress.
  Ran piped = ctl({"tree"});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.err, "");

  // One request at a time: a walk slow enough to show its progress.
  const std::string command =
      std::string(TAVOCTL_PROGRAM) + " --window 1 tree > /dev/null; echo WALK-DONE; sleep 300";
  ASSERT_EQ(tavo_test::tmux({"new-session", "-d", "-x", "100", "-y", "10", command}).exit_code, 0);
  auto screen = [&] { return tavo_test::tmux({"capture-pane", "-p"}).out; };
  // Poll what the terminal shows until the walk ends (the bound only
  // guards against a hung test).
  std::string seen_progress, last;
  for (int i = 0; i < 3000 && last.find("WALK-DONE") == std::string::npos; ++i) {
    last = screen();
    if (last.find("tavoctl: walking") != std::string::npos) seen_progress = last;
    ::usleep(20000);
  }
  tavo_test::tmux({"kill-server"});
  ASSERT_NE(last.find("WALK-DONE"), std::string::npos) << last;
  ASSERT_FALSE(seen_progress.empty()) << "no progress line was seen";
  auto lines = lines_of(seen_progress);
  auto with_progress = std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
    return l.find("walking") != std::string::npos;
  });
  EXPECT_EQ(with_progress, 1) << seen_progress;  // overwritten in place, not scrolled
  // "tavoctl: walking N nodes, at /G3/P17"
  const std::string head = "tavoctl: walking ";
  ASSERT_TRUE(lines[0].starts_with(head)) << lines[0];
  std::size_t digits = lines[0].find_first_not_of("0123456789", head.size());
  EXPECT_GT(digits, head.size()) << lines[0];
  EXPECT_TRUE(lines[0].substr(digits).starts_with(" nodes, at /")) << lines[0];
  // Cleared: the next output starts on the line the progress stood on.
  EXPECT_EQ(lines_of(last).at(0), "WALK-DONE") << last;
  EXPECT_EQ(last.find("walking"), std::string::npos) << last;
}

}  // namespace
