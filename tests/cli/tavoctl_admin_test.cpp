// SPDX-License-Identifier: MIT
// tavoctl in an administrator's day: walk, diff, watch, batch, global
// options anywhere, the port and its source, the time bound, and the whole
// table of exit codes. tavosim serves on a free port (--port 0) that
// tavoctl learns from TAVO_TCP_PORT, so these tests need no namespaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

using nlohmann::json;
using tavo_test::Ran;
using tavo_test::Tavosim;

using tavo_test::lines_of;
using tavo_test::scratch;

using tavo_test::ctl;

Ran shell(const std::string &script) {
  return tavo_test::run_program({"/bin/bash", "--norc", "-c", script});
}

// A loopback port that nothing listens on (bound, then closed).
int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// How often word occurs in text.
std::size_t occurrences(const std::string &text, const std::string &word) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += word.size()) ++n;
  return n;
}

// tavosim on a free port, named to tavoctl by TAVO_TCP_PORT.
class Served {
 public:
  explicit Served(std::vector<std::string> args, const std::string &log = "tavosim.log") {
    args.insert(args.begin(), {"-v", "--port", "0"});
    log_ = scratch(log);
    sim_ = std::make_unique<Tavosim>(TAVOSIM_PROGRAM, args, log_);
    const std::string &line = sim_->serving_line();
    if (sim_->started()) port_ = line.substr(line.rfind(':') + 1);
  }
  bool started() const { return !port_.empty(); }
  const std::string &port() const { return port_; }
  std::string log() const { return tavo_test::read_file(log_); }
  int stop() { return sim_->stop(); }

 private:
  std::string log_, port_;
  std::unique_ptr<Tavosim> sim_;
};

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<Served>(std::vector<std::string>{});
    ASSERT_TRUE(sim_->started()) << sim_->log();
    ::setenv("TAVO_TCP_PORT", sim_->port().c_str(), 1);
    ::unsetenv("TAVO_TIMEOUT_MS");
  }
  void TearDown() override { ::unsetenv("TAVO_TCP_PORT"); }
  std::unique_ptr<Served> sim_;
};

TEST_F(AdminTest, WalkPrintsPathEqualsValueInTreeOrder) {
  Ran r = ctl({"walk", "/Port/Network"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "/Port/Network/IPAddress = 192.168.10.20\n"
            "/Port/Network/SubnetMask = 255.255.255.0\n"
            "/Port/Network/Gateway = 192.168.10.1\n"
            "/Port/Network/DHCP = false\n"
            "/Port/Network/MTU = 1500\n"
            "/Port/Network/VLANId = 0\n"
            "/Port/Network/MACAddress = 00:1b:21:3c:4d:5e\n"
            "/Port/Network/LastPing = \n");
  // --json before the subcommand or after it: the same whole document.
  const json adapter = {{"/Adapter/Model", "NX-2200"},
                        {"/Adapter/Serial", "NX22-4711-0815"},
                        {"/Adapter/FirmwareVersion", "4.2.118.0"},
                        {"/Adapter/Temperature", "47"},
                        {"/Adapter/Beacon", "false"}};
  for (const auto &args : {std::vector<std::string>{"--json", "walk", "/Adapter"},
                           {"walk", "/Adapter", "--json"},
                           {"walk", "--json", "#2"}}) {
    Ran j = ctl(args);
    ASSERT_EQ(j.exit_code, 0) << j.err;
    EXPECT_EQ(json::parse(j.out), adapter) << args[0];
  }
  // The whole tree: every property once, the root's path first.
  auto all = lines_of(ctl({"walk"}).out);
  EXPECT_EQ(all.size(), 26u);
  EXPECT_EQ(all.front(), "/Adapter/Model = NX-2200");
  EXPECT_EQ(ctl({"walk", "/Nope"}).exit_code, 5);
}

// path = value needs a property's name and value, not its description:
// the kinds come from each group's lists by kind, so only the start node
// is described, and the actions are not visited at all.
TEST_F(AdminTest, WalkAsksTwoExchangesAProperty) {
  Ran r = ctl({"walk"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(lines_of(r.out).size(), 26u);
  const std::string log = sim_->log();
  EXPECT_EQ(occurrences(log, " get_node_description "), 1u);
  EXPECT_EQ(occurrences(log, " get_property_val "), 26u);
  // The 26 properties and the 10 groups above them, the root included.
  EXPECT_EQ(occurrences(log, " get_node_name "), 36u);
}

// A walk whose daemon does not answer within the bound says so once the
// bound is up: it is not walked again, one request at a time, on a new
// connection (which would wait the bound a second time).
TEST(AdminFaults, AWalkThatRunsOutOfTimeIsNotWalkedAgain) {
  Served sim({"--fault", "api=get_property_val,delay=3000"}, "slow-walk.log");
  ASSERT_TRUE(sim.started()) << sim.log();
  ::unsetenv("TAVO_TIMEOUT_MS");
  for (const auto &[args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"walk", "/Adapter"}, "tavoctl: walk /Adapter: no answer within 0.3 s\n"},
           {{"tree", "/Adapter", "--brief"}, "tavoctl: tree /Adapter: no answer within 0.3 s\n"}}) {
    std::vector<std::string> a{"--port", sim.port(), "--timeout", "0.3"};
    a.insert(a.end(), args.begin(), args.end());
    Ran r = ctl(a);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(r.err, err);
  }
  EXPECT_EQ(occurrences(sim.log(), " connected"), 2u) << "one connection a run";
}

// A property the daemon will not give is reported; the rest is listed.
TEST(AdminFaults, WalkGoesOnPastAValueItCannotRead) {
  Served sim({"--fault", "api=get_property_val,node=/Adapter/Serial,status=4,text=busy"});
  ASSERT_TRUE(sim.started()) << sim.log();
  ::setenv("TAVO_TCP_PORT", sim.port().c_str(), 1);
  Ran r = ctl({"walk", "/Adapter"});
  EXPECT_EQ(r.exit_code, 14);
  EXPECT_EQ(r.err, "tavoctl: walk /Adapter/Serial: Resource Busy: busy\n");
  EXPECT_EQ(r.out,
            "/Adapter/Model = NX-2200\n/Adapter/FirmwareVersion = 4.2.118.0\n"
            "/Adapter/Temperature = 47\n/Adapter/Beacon = false\n");
}

// Every code of the table, each by a command that meets it.
TEST_F(AdminTest, EveryExitCodeOfTheTable) {
  const std::string nowhere = std::to_string(unused_port());
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"status"}, 0},
      {{"frobnicate"}, 1},
      {{"--port", nowhere, "status"}, 2},
      {{"snapshot", "-o", scratch("no/such/dir/x.json")}, 4},
      {{"get", "/No/Such"}, 5},
      {{"diff", scratch("missing.json"), "-"}, 6},
      {{"set", "/Port/Network/DHCP", "maybe"}, 16},
      {{"set", "/Port/Network/MTU", "99999"}, 17},
      {{"run", "/iSCSI/Targets/AddTarget", "Name=" + std::string(35, 'n'), "10.0.0.1"}, 18},
      {{"run", "/Port/Network/Ping"}, 19},
      {{"set", "/Adapter/Serial", "X"}, 20},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    Ran r = ctl(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
  }
}

// Connections that end early, a daemon that answers too slowly, and a
// status outside the table.
TEST(AdminFaults, LostHandshakeTimeoutAndOddStatus) {
  {
    Served sim({"--fault", "api=init,close=before"}, "handshake.log");
    ASSERT_TRUE(sim.started()) << sim.log();
    ::setenv("TAVO_TCP_PORT", sim.port().c_str(), 1);
    Ran r = ctl({"status"});
    EXPECT_EQ(r.exit_code, 3);
    // tavoctl's line alone: the library writes none of its own.
    EXPECT_EQ(r.err, "tavoctl: status: the daemon on 127.0.0.1 port " + sim.port() +
                         " (TAVO_TCP_PORT) closed the connection before it answered\n");
  }
  {
    Served sim(
        {"--fault", "api=get_property_val,delay=5000", "--fault", "node=/Adapter/Model,status=42"},
        "slow.log");
    ASSERT_TRUE(sim.started()) << sim.log();
    ::unsetenv("TAVO_TCP_PORT");
    // --port and --timeout after the subcommand too.
    Ran slow = ctl({"get", "/Adapter/Serial", "--port", sim.port(), "--timeout", "0.3"});
    EXPECT_EQ(slow.exit_code, 3) << slow.err;
    // A bound that ran out says so, and names the bound.
    EXPECT_EQ(slow.err, "tavoctl: get /Adapter/Serial: no answer within 0.3 s\n");
    Ran odd = ctl({"--port", sim.port(), "describe", "/Adapter/Model"});
    EXPECT_EQ(odd.exit_code, 25) << odd.err;
  }
}

TEST_F(AdminTest, ThePortUsedAndWhereItCameFrom) {
  const std::string env_port = sim_->port();
  Ran env = ctl({"-v", "status", "--json"});
  ASSERT_EQ(env.exit_code, 0) << env.err;
  EXPECT_EQ(env.err, "tavoctl: port " + env_port + " (TAVO_TCP_PORT)\n");
  EXPECT_EQ(json::parse(env.out),
            json({{"port", {{"number", std::stoi(env_port)}, {"source", "TAVO_TCP_PORT"}}},
                  {"code", 0},
                  {"text", "Success"}}));
  // --port goes ahead of the environment.
  ::setenv("TAVO_TCP_PORT", "1", 1);
  Ran flag = ctl({"status", "--port", env_port});
  ASSERT_EQ(flag.exit_code, 0) << flag.err;
  EXPECT_EQ(lines_of(flag.out).at(0), "port  " + env_port + " (--port)");
  // A value that is no port is passed over, and said to be (-v says so
  // before connecting; whatever answers on the port that applies then).
  ::setenv("TAVO_TCP_PORT", "70000", 1);
  Ran passed = ctl({"-v", "status", "--timeout", "1"});
  EXPECT_NE(lines_of(passed.err).at(0).find("; TAVO_TCP_PORT=\"70000\" is no port, passed over)"),
            std::string::npos)
      << passed.err;
}

TEST_F(AdminTest, DiffComparesSnapshotsAndTheLiveTreeByPath) {
  ASSERT_EQ(ctl({"snapshot", "-o", scratch("before.json")}).exit_code, 0);
  Ran same = ctl({"diff", scratch("before.json"), "-"});
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.out, "");
  ASSERT_EQ(ctl({"set", "/Port/Network/MTU", "9000"}).exit_code, 0);
  ASSERT_EQ(ctl({"run", "/iSCSI/Targets/AddTarget", "disk1", "10.0.0.5"}).exit_code, 0);
  Ran d = ctl({"diff", scratch("before.json"), "-"});
  EXPECT_EQ(d.exit_code, 1) << d.err;
  EXPECT_EQ(d.out,
            "~ /Port/Network/MTU = 1500 -> 9000\n"
            "+ /iSCSI/Targets/disk1 (group)\n"
            "+ /iSCSI/Targets/disk1/Address = 10.0.0.5\n"
            "+ /iSCSI/Targets/disk1/Login (action)\n"
            "+ /iSCSI/Targets/disk1/Logout (action)\n"
            "+ /iSCSI/Targets/disk1/Port = 3260\n"
            "+ /iSCSI/Targets/disk1/Status = disconnected\n");
  // Two files need no daemon; the other way round, the nodes are removed.
  ASSERT_EQ(ctl({"snapshot", "-o", scratch("after.json")}).exit_code, 0);
  EXPECT_EQ(sim_->stop(), 0);
  Ran back = ctl({"diff", scratch("after.json"), scratch("before.json"), "--json"});
  EXPECT_EQ(back.exit_code, 1) << back.err;
  json mtu = {{"kind", "property"},
              {"description", "Largest frame payload in bytes"},
              {"datatype", "integer"},
              {"min", 576},
              {"max", 9000}};
  json mtu_from = mtu, mtu_to = mtu;
  mtu_from["value"] = "9000";
  mtu_to["value"] = "1500";
  json doc = json::parse(back.out);
  ASSERT_EQ(doc["removed"].size(), 6u) << doc.dump(2);
  EXPECT_EQ(doc["removed"][1], json({{"path", "/iSCSI/Targets/disk1/Address"},
                                     {"node",
                                      {{"kind", "property"},
                                       {"description", "Portal address"},
                                       {"datatype", "ipv4"},
                                       {"value", "10.0.0.5"}}}}));
  doc["removed"] = json::array();
  EXPECT_EQ(
      doc,
      json({{"same", false},
            {"added", json::array()},
            {"removed", json::array()},
            {"changed", {{{"path", "/Port/Network/MTU"}, {"from", mtu_from}, {"to", mtu_to}}}}}));
  // Trouble is 2 or more, never the 1 of "they differ".
  tavo_test::write_file(scratch("not.json"), "[1, 2]\n");
  Ran bad = ctl({"diff", scratch("not.json"), scratch("before.json")});
  EXPECT_EQ(bad.exit_code, 6);
  EXPECT_EQ(bad.err, "tavoctl: diff: " + scratch("not.json") +
                         ": not a snapshot (a JSON object with \"nodes\")\n");
  EXPECT_EQ(ctl({"diff", scratch("before.json")}).exit_code, 2);
  EXPECT_EQ(ctl({"diff", scratch("before.json"), "-"}).exit_code, 2);  // no daemon
}

// A file that cannot be read is said to be so, whatever the failure: not
// found, a directory, or a read that fails once the file is open.
TEST_F(AdminTest, FilesThatCannotBeReadSaySo) {
  tavo_test::write_file(scratch("ok.json"), R"({"nodes":[]})");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"diff", scratch("missing.json"), scratch("ok.json")},
       6,
       "tavoctl: diff: " + scratch("missing.json") +
           ": cannot read it: No such file or directory\n"},
      {{"diff", "/tmp", scratch("ok.json")},
       6,
       "tavoctl: diff: /tmp: cannot read it: Is a directory\n"},
      {{"diff", scratch("ok.json"), "/proc/self/mem"},
       6,
       "tavoctl: diff: /proc/self/mem: cannot read it: Input/output error\n"},
      {{"snapshot", "--base", "/tmp"}, 1, "--base /tmp: cannot be read"},
      {{"snapshot", "--base", "/proc/self/mem"}, 1, "--base /proc/self/mem: cannot be read"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    Ran r = ctl(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    if (c.err.back() == '\n') {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
}

// The first values, then a line for each change; Ctrl-C ends it cleanly
// with what was seen on standard output.
TEST_F(AdminTest, WatchPrintsTheFirstValuesAndEveryChange) {
  const std::string t = TAVOCTL_PROGRAM;
  Ran r = shell(t + " watch /Port/Network/MTU /Adapter/Serial --interval 0.05 --json" + " > " +
                scratch("watch.out") + " & p=$!; sleep 0.5; " + t +
                " set /Port/Network/MTU 9000; sleep 0.5; kill -INT $p; wait $p; echo rc=$?");
  EXPECT_EQ(r.out, "rc=0\n") << r.err;
  auto lines = lines_of(tavo_test::read_file(scratch("watch.out")));
  ASSERT_EQ(lines.size(), 3u);
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4})");
  const json expected[] = {
      {{"path", "/Port/Network/MTU"}, {"value", "1500"}},
      {{"path", "/Adapter/Serial"}, {"value", "NX22-4711-0815"}},
      {{"path", "/Port/Network/MTU"}, {"value", "9000"}},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    json j = json::parse(lines[i]);
    EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), stamp)) << lines[i];
    j.erase("time");
    EXPECT_EQ(j, expected[i]);
  }
  Ran plain = ctl({"watch", "/Port/Network/MTU", "--count", "2", "--interval", "0.01"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  auto one = lines_of(plain.out);
  ASSERT_EQ(one.size(), 1u);  // no change in the second poll
  EXPECT_TRUE(std::regex_match(one[0], std::regex(R"(\S+ /Port/Network/MTU = 9000)"))) << one[0];
}

TEST_F(AdminTest, BatchRunsEveryLineOverOneConnection) {
  tavo_test::write_file(scratch("ok.txt"),
                        "# a comment, then commands\n"
                        "set /Port/Network/MTU 9000\n"
                        "\n"
                        "get /Port/Network/MTU\n"
                        "run /iSCSI/Targets/AddTarget 'disk 1' Address=10.0.0.5\n"
                        "get \"/iSCSI/Targets/disk 1/Port\" --json\n");
  Ran ok = ctl({"batch", scratch("ok.txt")});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out,
            "9000\n#45 /iSCSI/Targets/disk 1\n#46 /iSCSI/Targets/disk 1/Address\n"
            "#47 /iSCSI/Targets/disk 1/Port\n#48 /iSCSI/Targets/disk 1/Status\n"
            "#49 /iSCSI/Targets/disk 1/Login\n#50 /iSCSI/Targets/disk 1/Logout\n"
            "{\n  \"/iSCSI/Targets/disk 1/Port\": \"3260\"\n}\n");
  EXPECT_EQ(occurrences(sim_->log(), " 100 init "), 1u);

  // The first failure ends it and gives the exit code; --keep-going runs
  // the rest, still with the first failure's code.
  tavo_test::write_file(scratch("bad.txt"),
                        "get /Adapter/Model\nset /Port/Network/MTU 1\nget /Nope\n"
                        "get /Adapter/Serial\n");
  Ran stop = ctl({"batch", scratch("bad.txt")});
  EXPECT_EQ(stop.exit_code, 17);
  EXPECT_EQ(stop.out, "NX-2200\n");
  EXPECT_EQ(stop.err,
            "tavoctl: line 2: set /Port/Network/MTU: Value out of range: \"1\" is not in 576 "
            "to 9000\n");
  Ran on =
      shell(std::string(TAVOCTL_PROGRAM) + " --quiet batch --keep-going - < " + scratch("bad.txt"));
  EXPECT_EQ(on.exit_code, 17);
  EXPECT_EQ(on.out, "NX-2200\nNX22-4711-0815\n");
  EXPECT_EQ(lines_of(on.err).at(1),
            "tavoctl: line 3: get /Nope: no such node: / has no child \"Nope\"");

  tavo_test::write_file(scratch("usage.txt"), "get /Adapter/Model\nfrobnicate\nget 'open\n");
  Ran usage = ctl({"batch", "--keep-going", scratch("usage.txt")});
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_EQ(usage.err,
            "tavoctl: line 2: \"frobnicate\" is no command; the commands are tree, walk, get, "
            "set, run, params, describe, instances, persistent, refresh, status, snapshot, diff, "
            "watch, batch (tavoctl --help)\n"
            "tavoctl: batch: line 3: a quote ' is not closed\n");
  EXPECT_EQ(ctl({"batch", scratch("none.txt")}).exit_code, 6);
}

// Hand-written snapshots that are not what tavoctl writes: a missing value,
// a kind that is no text, nesting deeper than tavosim's loader takes. Each
// is compared or refused with exit 6 and a message; none crashes.
TEST(AdminDiff, HandWrittenSnapshotsAreComparedOrRefused) {
  auto chain = [](int levels, const std::string &leaf) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
      open += R"({"kind":"group","name":"g","children":[)";
      close += "]}";
    }
    return R"({"nodes":[)" + open + leaf + close + "]}";
  };
  const std::string no_value = R"({"nodes":[{"kind":"property","name":"A"}]})";
  const std::string valued = R"({"nodes":[{"kind":"property","name":"A","value":"1"}]})";
  struct Case {
    std::string a, b;
    int code;
    std::string out, err;  // err: its start after "tavoctl: diff: FILE"
  } cases[] = {
      {no_value, valued, 1, "~ /A: value none -> 1\n", ""},
      {valued, no_value, 1, "~ /A: value 1 -> none\n", ""},
      {R"({"nodes":[{"kind":5,"name":"A","value":"1"}]})", valued, 6, "",
       ": \"kind\" of /A is not a string\n"},
      {R"({"nodes":[{"kind":"group","name":"A","children":{}}]})", valued, 6, "",
       ": \"nodes\" or \"children\" is not a list\n"},
      // 64 levels of groups, as deep as tavosim serves; one more is refused.
      {chain(63, R"({"kind":"property","name":"P","value":"1"})"), valued, 1, "", ""},
      {chain(64, R"({"kind":"property","name":"P","value":"1"})"), valued, 6, "",
       ": nodes nest more than 64 levels deep under /g/g/g"},
      {chain(3000, ""), valued, 6, "", ": brackets nest more than"},
      {chain(200000, ""), valued, 6, "", ": brackets nest more than"},
  };
  const std::string a = scratch("a.json"), b = scratch("b.json");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.a.substr(0, 60));
    tavo_test::write_file(a, c.a);
    tavo_test::write_file(b, c.b);
    Ran r = ctl({"diff", a, b});
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(r.err.starts_with("tavoctl: diff: " + a + c.err)) << r.err;
    }
  }
}

// A watch that never ends would hold up every line after it: in a batch it
// needs --count, and the line that lacks it is refused by its number.
TEST_F(AdminTest, WatchInABatchNeedsACount) {
  tavo_test::write_file(scratch("watch.txt"),
                        "get /Adapter/Model\nwatch /Adapter/Model\nget /Adapter/Serial\n");
  // Bounded here, so that a watch that does run cannot hold up the suite.
  Ran refused =
      shell("timeout 20 " + std::string(TAVOCTL_PROGRAM) + " batch " + scratch("watch.txt"));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "NX-2200\n");
  EXPECT_EQ(refused.err,
            "tavoctl: line 2: watch: in a batch, watch needs --count N: without it, it never "
            "ends\n");
  tavo_test::write_file(scratch("counted.txt"),
                        "watch /Adapter/Model --count 2 --interval 0.01\nget /Adapter/Serial\n");
  Ran counted = ctl({"batch", scratch("counted.txt")});
  EXPECT_EQ(counted.exit_code, 0) << counted.err;
  auto lines = lines_of(counted.out);
  ASSERT_EQ(lines.size(), 2u) << counted.out;
  EXPECT_TRUE(lines[0].ends_with(" /Adapter/Model = NX-2200")) << lines[0];
  EXPECT_EQ(lines[1], "NX22-4711-0815");
}

// --timeout below half a millisecond is still a bound, not "no limit".
TEST(AdminFaults, ATimeoutBelowAMillisecondIsStillABound) {
  Served sim({"--fault", "api=get_property_val,delay=400"}, "tiny.log");
  ASSERT_TRUE(sim.started()) << sim.log();
  ::unsetenv("TAVO_TIMEOUT_MS");
  Ran r = ctl({"--port", sim.port(), "get", "/Adapter/Model", "--timeout", "0.0004"});
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

// batch --json: every document on a line of its own (JSON Lines), as its
// --help says, whatever command printed it.
TEST_F(AdminTest, BatchJsonIsOneDocumentALine) {
  tavo_test::write_file(scratch("json.txt"),
                        "get /Adapter/Model\nwalk /Adapter\nset /Port/Network/MTU 9000\n"
                        "describe /Port/Network/MTU\nwatch /Adapter/Model --count 1\n"
                        "params /Port/Network/Ping\n");
  Ran r = ctl({"batch", "--json", scratch("json.txt")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  for (const auto &line : lines) EXPECT_TRUE(json::accept(line)) << line;
  EXPECT_EQ(json::parse(lines[0]), json({{"/Adapter/Model", "NX-2200"}}));
  EXPECT_EQ(json::parse(lines[2])["path"], "/Port/Network/MTU");
  EXPECT_EQ(json::parse(lines[3])["value"], "NX-2200");
  Ran help = ctl({"batch", "--help"});
  EXPECT_NE(help.out.find("JSON Lines"), std::string::npos) << help.out;
}

// batch - on a pipe, for a program that writes a line and waits for its
// answer before it writes the next: each answer comes while the pipe stays
// open, a get included (nothing waits to be read ahead). Two lines written
// together are answered together, and a line written in two pieces is one
// line; a set prints nothing, the get after it sees its value. No clock is asserted: a batch that
// held its answers back would leave the read below waiting until the guard ends the test.
TEST_F(AdminTest, BatchOnAPipeAnswersEachLineBeforeTheNextComes) {
  int to[2], from[2];
  ASSERT_EQ(::pipe2(to, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(to[0], STDIN_FILENO);
    ::dup2(from[1], STDOUT_FILENO);
    ::execl(TAVOCTL_PROGRAM, TAVOCTL_PROGRAM, "--json", "batch", "--keep-going", "-",
            static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(to[0]);
  ::close(from[1]);
  std::string got;
  // Reads until `lines` more whole lines have come, or the guard is out.
  auto answer = [&](std::size_t lines) {
    std::string text;
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines) {
      pollfd p{from[0], POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return text + "(no answer)";
      char buf[4096];
      const ssize_t n = ::read(from[0], buf, sizeof buf);
      if (n <= 0) return text + "(end)";
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  };
  auto say = [&](const std::string &text) {
    ASSERT_EQ(::write(to[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  const struct {
    std::vector<std::string> pieces;  // written one after the other
    std::size_t lines;                // of answer
    std::string expected;
  } turns[] = {
      {{"get /Adapter/Model\n"}, 1, "{\"/Adapter/Model\":\"NX-2200\"}\n"},
      {{"set /Port/Network/MTU 9000\n", "get /Port/Network/MTU\n"},
       1,
       "{\"/Port/Network/MTU\":\"9000\"}\n"},
      {{"get /Adapter/Model\nget /Port/Network/MTU\n"},
       2,
       "{\"/Adapter/Model\":\"NX-2200\"}\n{\"/Port/Network/MTU\":\"9000\"}\n"},
      {{"get /Port/Net", "work/MTU\n"}, 1, "{\"/Port/Network/MTU\":\"9000\"}\n"},
  };
  for (const auto &turn : turns) {
    for (const auto &piece : turn.pieces) say(piece);
    const std::string text = answer(turn.lines);
    SCOPED_TRACE(turn.pieces.front());
    EXPECT_EQ(text, turn.expected);
  }
  ::close(to[1]);
  EXPECT_EQ(answer(1), "(end)");
  ::close(from[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The man page's example error is the line tavoctl prints.
TEST_F(AdminTest, TheManPagesExampleErrorIsWhatIsPrinted) {
  Ran r = ctl({"set", "/Port/Network/MTU", "1"});
  ASSERT_EQ(r.exit_code, 17);
  const std::string page = tavo_test::read_file(TAVOCTL_MAN_PAGE);
  std::string shown = r.err.substr(0, r.err.size() - 1);
  // roff writes a minus sign as \-; the line has none, and no backslash.
  ASSERT_EQ(shown.find_first_of("-\\"), std::string::npos) << shown;
  EXPECT_NE(page.find("\n" + shown + "\n"), std::string::npos)
      << "docs/tavoctl.1 should show: " << shown;
}

// A daemon whose groups list their children in an order other than by tag:
// every node is still walked, in the daemon's order.
TEST(AdminWalk, ChildrenInAnotherOrderThanByTagAreAllListed) {
  tavo_test::write_file(scratch("order.json"), R"({"nodes": [
    {"kind": "group", "name": "G", "tag": 2, "children": [
      {"kind": "property", "name": "Z", "tag": 30, "value": "z"},
      {"kind": "group", "name": "Sub", "tag": 20, "children": [
        {"kind": "property", "name": "Y", "tag": 9, "value": "y"},
        {"kind": "property", "name": "X", "tag": 3, "value": "x"}]},
      {"kind": "action", "name": "Act", "tag": 4},
      {"kind": "property", "name": "W", "tag": 5, "value": "w"},
      {"kind": "group", "name": "Early", "tag": 6, "children": [
        {"kind": "property", "name": "V", "tag": 40, "value": "v"}]}]}]})");
  Served sim({"--tree", scratch("order.json")}, "order.log");
  ASSERT_TRUE(sim.started()) << sim.log();
  ::setenv("TAVO_TCP_PORT", sim.port().c_str(), 1);
  Ran r = ctl({"walk"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "/G/Z = z\n/G/Sub/Y = y\n/G/Sub/X = x\n/G/W = w\n/G/Early/V = v\n");
  ::unsetenv("TAVO_TCP_PORT");
}

// --count 3 is three reads, no more and no fewer, an interval apart.
TEST_F(AdminTest, WatchMakesExactlyItsCountOfReadsAnIntervalApart) {
  const auto start = std::chrono::steady_clock::now();
  Ran r = ctl({"watch", "/Adapter/Model", "--count", "3", "--interval", "0.2"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).size(), 1u) << r.out;  // the value never changes
  EXPECT_EQ(occurrences(sim_->log(), " get_property_val "), 3u) << sim_->log();
  // Two waits of the interval lie between the first read and the last.
  EXPECT_GE(took, std::chrono::milliseconds(400));
}

// A window of requests in flight changes nothing a person sees: output,
// errors and exit codes are those of one request at a time, also where the
// daemon refuses a value, a list of children or a name half-way.
TEST(AdminWindow, TheSameOutputWithAnyWindow) {
  tavo_test::write_file(scratch("window.json"), R"({"nodes": [
    {"kind": "group", "name": "G", "tag": 2, "instances": [0, 1], "children": [
      {"kind": "property", "name": "Z", "tag": 30, "value": "z"},
      {"kind": "group", "name": "Sub", "tag": 20, "children": [
        {"kind": "property", "name": "Y", "tag": 9, "value": "y"},
        {"kind": "action", "name": "Go", "tag": 10,
         "params": [{"name": "Level", "datatype": "integer", "min": 1, "max": 3}]}]},
      {"kind": "property", "name": "W", "tag": 5, "value": "w"}]},
    {"kind": "group", "name": "H", "tag": 3, "children": [
      {"kind": "property", "name": "V", "tag": 40, "value": "v"}]}]})");
  const std::vector<std::vector<std::string>> faults = {
      {},
      {"--fault", "api=get_property_val,node=/G/Sub/Y,status=4,text=busy"},
      {"--fault", "api=get_child_tags,node=/G/Sub,status=4,text=busy"},
      {"--fault", "api=get_node_name,node=/H/V,status=42"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"walk"},           {"tree"},     {"tree", "--depth", "1"},
      {"--json", "tree"}, {"snapshot"}, {"walk", "/G/Sub"}};
  for (const auto &fault : faults) {
    std::vector<std::string> args{"--tree", scratch("window.json")};
    args.insert(args.end(), fault.begin(), fault.end());
    Served sim(args, "window.log");
    ASSERT_TRUE(sim.started()) << sim.log();
    for (const auto &command : commands) {
      std::vector<std::string> one{"--port", sim.port(), "--window", "1"};
      one.insert(one.end(), command.begin(), command.end());
      Ran single = ctl(one);
      for (const char *window : {"2", "64"}) {
        SCOPED_TRACE((fault.empty() ? "" : fault[1]) + " " + command.back() + " " + window);
        std::vector<std::string> many{"--port", sim.port(), "--window", window};
        many.insert(many.end(), command.begin(), command.end());
        Ran r = ctl(many);
        EXPECT_EQ(r.exit_code, single.exit_code) << r.err;
        EXPECT_EQ(r.out, single.out);
        EXPECT_EQ(r.err, single.err);
      }
    }
  }
  EXPECT_EQ(ctl({"--window", "0", "walk"}).err,
            "tavoctl: walk: --window takes a number of requests, 1 to 4096 (not \"0\")\n");
}

// batch reads the get lines that follow one another ahead, with the
// window: what it prints is what one request at a time prints, a set
// between gets is seen by the gets after it, and a refused path fails on
// its own line with its own error.
TEST(AdminWindow, BatchReadsGetLinesAheadWithTheSameOutput) {
  tavo_test::write_file(scratch("gets.txt"),
                        "get /Adapter/Model\nget /Port/Network/MTU /Adapter/Serial\n"
                        "# a comment\nget #2/Serial --json\nset /Port/Network/MTU 9000\n"
                        "get /Port/Network/MTU\nget /Port/Network/MTU /Nope /Adapter/Model\n"
                        "get /port/network/mtu\nget /Adapter/Beacon\n");
  const std::vector<std::vector<std::string>> faults = {
      {}, {"--fault", "api=get_property_val,node=/Adapter/Serial,status=4,text=busy"}};
  for (const auto &fault : faults) {
    for (const char *keep : {"--keep-going", "--quiet"}) {
      std::string outputs[2];
      for (int i = 0; i < 2; ++i) {
        Served sim(fault, "gets.log");  // the same fresh tree for both runs
        ASSERT_TRUE(sim.started()) << sim.log();
        Ran r = ctl({"--port", sim.port(), "--window", i == 0 ? "1" : "64", "batch", keep,
                     scratch("gets.txt")});
        outputs[i] = std::to_string(r.exit_code) + "\n" + r.out + "--\n" + r.err;
      }
      SCOPED_TRACE(std::string(keep) + (fault.empty() ? "" : " busy"));
      EXPECT_EQ(outputs[1], outputs[0]);
      if (fault.empty()) {
        EXPECT_NE(outputs[0].find("9000"), std::string::npos) << outputs[0];
      }
    }
  }
}

TEST_F(AdminTest, QuietWideAndVersion) {
  Ran quiet = ctl({"params", "/Diagnostics/LoopbackTest", "-q"});
  EXPECT_EQ(quiet.out, "1  Mode  enum  yes  mac|phy  Where the frames turn round\n");
  Ran v = ctl({"--version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out,
            "tavoctl " TAVO_VERSION_TEXT "\nlibtavo " TAVO_VERSION_TEXT " (built against)\n");
}

// On a terminal (tmux) plain output fits the width and long cells end with
// an ellipsis; --wide shows them whole. Ctrl-C during a walk leaves no
// progress line behind.
TEST(AdminTerminal, CutToTheTerminalWideWholeAndCtrlCClearsTheProgress) {
  if (!tavo_test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  tavo_test::write_file(
      scratch("big.json"),
      tavo_test::big_tree_json(
          "a description long enough to be cut on a terminal of eighty columns, number "));
  Served sim({"--tree", scratch("big.json")}, "big.log");
  ASSERT_TRUE(sim.started()) << sim.log();
  auto wait_for = [&](const std::string &word) {
    std::string last;
    for (int i = 0; i < 1500 && last.find(word) == std::string::npos; ++i) {
      last = tavo_test::tmux({"capture-pane", "-p", "-J"}).out;
      ::usleep(20000);
    }
    return last;
  };
  const std::string t = std::string(TAVOCTL_PROGRAM) + " --port " + sim.port();
  const std::string command =
      "clear; " + t + " tree /G0/P7; " + t + " --wide tree /G0/P7; echo SHOWN-DONE; sleep 300";
  ASSERT_EQ(tavo_test::tmux({"new-session", "-d", "-x", "80", "-y", "20", command}).exit_code, 0);
  std::string shown = wait_for("SHOWN-DONE");
  auto lines = lines_of(shown);
  ASSERT_GE(lines.size(), 5u) << shown;
  // The terminal's width, the description cut with an ellipsis...
  EXPECT_LE(lines[1].size(), 80u + 2) << lines[1];  // the ellipsis is 3 bytes, 1 column
  EXPECT_TRUE(lines[1].ends_with("\u2026")) << lines[1];
  // ...and with --wide whole (wrapped by the terminal, joined again by
  // capture-pane -J).
  EXPECT_TRUE(lines[3].ends_with("eighty columns, number 7")) << shown;

  // The shell ignores SIGINT and lives on to tell how tavoctl ended.
  // One request at a time: a walk slow enough to be stopped half-way.
  tavo_test::tmux(
      {"respawn-pane", "-k",
       "trap '' INT; clear; " + t + " --window 1 tree > /dev/null; echo rc=$?; sleep 300"});
  wait_for("walking");
  tavo_test::tmux({"send-keys", "C-c"});
  std::string after = wait_for("rc=");
  tavo_test::tmux({"kill-server"});
  EXPECT_NE(after.find("rc=130"), std::string::npos) << after;
  EXPECT_EQ(after.find("walking"), std::string::npos) << after;
}

}  // namespace
