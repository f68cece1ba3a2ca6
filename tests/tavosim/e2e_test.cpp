// SPDX-License-Identifier: MIT
// tavosim end to end: the library's client calls against a server started
// by the test, on a free port that TAVO_TCP_PORT names to the library.
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "sim_client.h"
#include "state_store.h"

namespace tavosim_test {
namespace {

using tavosim::Kind;

// Runs the client library against a real tavosim server process and compares what the client sees
// with the tree, the fault rules and the state file. The usual path is start(), a change through
// set() or action(), then a read back through value() or tag(). Restart tests stop or kill the
// server and start it again with the same Options, so that the state file alone carries the
// changes over. Where the library cannot produce the traffic needed, raw_connection() opens a
// plain socket. Seen is what walk() records for one node.
struct Seen {
  int kind = 0;
  std::string value;  // properties
  // Stays -1 for a node that is no action, which keeps it apart from an action with 0 parameters.
  int params = -1;    // actions
};

// Walks the daemon's tree with the client calls, checking on the way that
// names, parents and kinds agree from every side.
void walk(node_tag_t tag, const std::string &path, std::map<std::string, Seen> &out) {
  TAVO_node_info info{};
  ASSERT_EQ(TAVO_get_node_description(tag, &info), 0) << path;
  Seen s;
  s.kind = info.node_type;
  // Kind 2 is a property and 3 an action; anything else is taken for a group and asked for its
  // children.
  if (s.kind == 2) {
    char val[TAVO_VALUE_LEN];
    node_tag_t p = -1;
    // Reading a property takes its parent's tag as well as its own, so the parent is asked for
    // first.
    ASSERT_EQ(TAVO_get_parent_tag(tag, &p), 0);
    ASSERT_EQ(TAVO_get_property_val(p, tag, val, sizeof val), 0) << path;
    s.value = val;
  } else if (s.kind == 3) {
    TAVO_param_info pi{};
    ASSERT_EQ(TAVO_get_param_info(tag, &pi), 0) << path;
    s.params = pi.param_count;
  } else {
    // Each level of the recursion has its own array, since the loop below still needs it after
    // walking a child.
    std::vector<node_tag_t> children(TAVO_MAX_CHILD_TAGS);
    unsigned count = 0;
    ASSERT_EQ(TAVO_get_child_tags(tag, children.data(), &count, 0), 0) << path;
    for (unsigned i = 0; i < count; ++i) {
      node_tag_t c = children[i];
      char name[TAVO_NAME_LEN];
      ASSERT_EQ(TAVO_get_node_name(c, name, 0), 0);
      node_tag_t p = -1, found = -1;
      // The child is checked from both directions: its parent must be this node, and looking its
      // name up under this node must give the same tag back.
      ASSERT_EQ(TAVO_get_parent_tag(c, &p), 0);
      EXPECT_EQ(p, tag);
      ASSERT_EQ(TAVO_get_node_tag(tag, name, &found, 0), 0);
      EXPECT_EQ(found, c);
      // The root already ends in a slash, so none is added there: "/" and "Port" give "/Port",
      // then "/Port" and "Network" give "/Port/Network".
      walk(c, (path == "/" ? "/" : path + "/") + name, out);
    }
  }
  // A failed ASSERT returns from this call alone, before this line, so such a node is missing from
  // the map while its siblings may still be walked.
  out[path] = s;
}

TEST_F(SimTest, WalkOfTheWholeBuiltinTreeMatchesTheFile) {
  ASSERT_TRUE(start());
  std::map<std::string, Seen> seen;
  // The walk starts at tag 1, the root; a parent tag of 0 below means that it has no parent.
  walk(1, "/", seen);
  node_tag_t root_parent = -1;
  EXPECT_EQ(TAVO_get_parent_tag(1, &root_parent), 0);
  EXPECT_EQ(root_parent, 0);

  tavosim::TreeFile file = tavosim::load_tree(tavosim::builtin_tree_json(), "builtin.json");
  // The loop below only looks for the file's nodes among those seen. Equal sizes add the other
  // direction: the server shows no node that the file lacks.
  ASSERT_EQ(seen.size(), file.tree.size());
  for (const auto &[t, n] : file.tree.nodes()) {
    const std::string path = file.tree.path(t);
    ASSERT_TRUE(seen.contains(path)) << path;
    const Seen &s = seen[path];
    EXPECT_EQ(s.kind, static_cast<int>(n.kind)) << path;
    if (n.kind == Kind::property) {
      EXPECT_EQ(s.value, n.value) << path;
    }
    if (n.kind == Kind::action) {
      EXPECT_EQ(s.params, static_cast<int>(n.action->params.size())) << path;
    }
  }
  // Instances of the port, and the parameters of an action as the client unpacks them.
  int instances[TAVO_MAX_INSTANCES];
  // Starts at a value no valid answer has, so a call that succeeds without filling it in is
  // noticed.
  int count = -1;
  char port[] = "Port";
  ASSERT_EQ(TAVO_get_valid_instances(1, port, instances, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(instances[0], 0);
  TAVO_param_info pi{};
  ASSERT_EQ(TAVO_get_param_info(tag("/iSCSI/Targets/AddTarget"), &pi), 0);
  ASSERT_EQ(pi.param_count, 3);
  EXPECT_STREQ(pi.params[1].param_name, "Address");
  EXPECT_EQ(pi.params[1].mandatory, 1);
  EXPECT_EQ(pi.params[2].datatype, 2);
  EXPECT_EQ(pi.params[2].maxval, 65535);
}

TEST_F(SimTest, ErrorAnswersAndTheLastStatus) {
  ASSERT_TRUE(start());
  struct Case {
    const char *what;
    // Held as a function so that the call is made in the loop below, directly before the last
    // status is read, and not while the table is built.
    std::function<TAVO_status_t()> call;
    TAVO_status_t status;
    const char *text;  // start of the last-status text
  } cases[] = {
      {"unknown tag",
       [] {
         node_tag_t p;
         return TAVO_get_parent_tag(4242, &p);
       },
       TAVO_STATUS_INVALID_VALUE, "Invalid Value: no node with tag 4242"},
      {"unknown name",
       [] {
         node_tag_t t;
         char n[] = "Nope";
         return TAVO_get_node_tag(1, n, &t, 0);
       },
       TAVO_STATUS_INVALID_VALUE, "Invalid Value: / has no child \"Nope\""},
      {"read-only", [] { return set("/Adapter/Serial", "X"); }, TAVO_STATUS_READONLY,
       "Read only property: /Adapter/Serial"},
      {"out of range", [] { return set("/Port/Network/MTU", "100"); },
       TAVO_STATUS_VALUE_OUT_OF_RANGE, "Value out of range: /Port/Network/MTU"},
      {"wrong type", [] { return set("/Port/Network/DHCP", "maybe"); }, TAVO_STATUS_INVALID_VALUE,
       "Invalid value. Please use valid value. /Port/Network/DHCP"},
      {"too long", [] { return set("/iSCSI/Initiator/Alias", std::string(40, 'a')); },
       TAVO_STATUS_INVALID_SIZE, "Invalid number of characters: /iSCSI/Initiator/Alias"},
      {"missing parameter",
       [] {
         // An empty string in a mandatory parameter's place counts as a missing parameter, even
         // with a later one given.
         return action("/Port/Network/Ping", {"", "3"});
       },
       TAVO_STATUS_MISSING_MANDATORY_PARAM, "Parameter Missing: /Port/Network/Ping: Address"},
      {"reserved selector",
       [] {
         char n[TAVO_NAME_LEN];
         // The same call with 0 as its last argument is the ordinary one used by walk(); 6 is
         // refused.
         return TAVO_get_node_name(1, n, 6);
       },
       TAVO_STATUS_NOT_IMPLIMENTED, "Not Implemented"},
      {"success", [] { return set("/Port/Network/MTU", "9000"); }, 0, "Success"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.call(), c.status) << c.what;
    // Read before any other library call, which could replace the status under test.
    auto [code, text] = last_status();
    EXPECT_EQ(code, c.status) << c.what;
    // Only the start is compared, because a text may go on with details after the part listed in
    // the table.
    EXPECT_EQ(text.substr(0, std::strlen(c.text)), c.text) << c.what;
  }
  EXPECT_EQ(value("/Port/Network/MTU"), "9000");
}

TEST_F(SimTest, HandshakeRefusesOtherVersionsAndHierarchies) {
  tavosim::Options o = options();
  o.accept_version = "11.0.0.1";
  // Started directly and not through the fixture's start(), so that the refused TAVO_init() is
  // called here and its status can be compared.
  ASSERT_NO_THROW(server_ = tavosim::start(o));
  name_port();
  EXPECT_EQ(TAVO_init(), TAVO_STATUS_VERSION_MISMATCH);
  server_.stop();
  ASSERT_TRUE(start());
  char other[] = "storage", root[] = "root";
  EXPECT_EQ(TAVO_init_hierarchy(other), TAVO_STATUS_INVALID_VALUE);
  EXPECT_EQ(TAVO_init_hierarchy(root), TAVO_STATUS_SUCCESS);
}

TEST_F(SimTest, ActionsCreateNodesAndMakeThemselvesPersistent) {
  ASSERT_TRUE(start());
  std::vector<node_tag_t> created;
  ASSERT_EQ(action("/iSCSI/Targets/AddTarget", {"disk1", "10.0.0.9", "3261"}, &created), 0);
  // AddTarget makes a group with its properties, six nodes in all; the tags come back with the new
  // group first.
  ASSERT_EQ(created.size(), 6u);
  EXPECT_EQ(tag("/iSCSI/Targets/disk1"), created[0]);
  EXPECT_EQ(tag("/iSCSI/Targets/disk1/Address"), created[1]);
  EXPECT_EQ(value("/iSCSI/Targets/disk1/Port"), "3261");
  EXPECT_EQ(action("/iSCSI/Targets/disk1/Login", {}), 0);
  EXPECT_EQ(value("/iSCSI/Targets/disk1/Status"), "connected");

  std::vector<node_tag_t> gtags(TAVO_MAX_PERSISTENT, -1);
  int count = 0;
  ASSERT_EQ(TAVO_get_persistent_nodes(gtags.data(), &count), 0);
  // Two actions have succeeded by now, but only AddTarget left a persistent node; Login just
  // changed a property.
  ASSERT_EQ(count, 1);
  EXPECT_EQ(gtags[0], created[0]);
  TAVO_persistency_info pinfo{};
  ASSERT_EQ(TAVO_get_persistence_info(created[0], &pinfo), 0);
  // The record names the action and the node it ran under, along with its parameters: what is
  // needed to run it again.
  EXPECT_EQ(pinfo.action, tag("/iSCSI/Targets/AddTarget"));
  EXPECT_EQ(pinfo.context, tag("/iSCSI/Targets"));
  EXPECT_STREQ(pinfo.params[0], "disk1");
  EXPECT_STREQ(pinfo.params[1], "10.0.0.9");
  EXPECT_STREQ(pinfo.params[2], "3261");
  // Three parameters were given, so a later slot reads as an empty string.
  EXPECT_STREQ(pinfo.params[5], "");

  ASSERT_EQ(action("/iSCSI/Targets/RemoveTarget", {"disk1"}), 0);
  EXPECT_EQ(tag("/iSCSI/Targets/disk1"), -1);
  // Removing the target takes its persistence record with it.
  ASSERT_EQ(TAVO_get_persistent_nodes(gtags.data(), &count), 0);
  EXPECT_EQ(count, 0);
}

// A private directory for a state file, inside the test's own /tmp.
std::string state_dir() {
  // mkdtemp() writes the chosen name over the X's, so this must be a writable array; the returned
  // std::string copies it before the array goes away.
  char tmpl[] = "/tmp/tavosim-e2e-XXXXXX";
  return ::mkdtemp(tmpl);
}

TEST_F(SimTest, RestartWithStateKeepsEveryChange) {
  tavosim::Options o = options();
  o.state_file = state_dir() + "/state.json";
  ASSERT_TRUE(start(o));
  std::vector<node_tag_t> created;
  ASSERT_EQ(set("/Port/Network/IPAddress", "10.1.2.3"), 0);
  ASSERT_EQ(set("/Port/Link/Speed", "25G"), 0);
  // Only this call's tags are kept; the check of disk2's tag after the restart is worked out from
  // them.
  ASSERT_EQ(action("/iSCSI/Targets/AddTarget", {"disk1", "10.0.0.9"}, &created), 0);
  ASSERT_EQ(action("/iSCSI/Targets/AddTarget", {"disk2", "10.0.0.10"}), 0);
  ASSERT_EQ(action("/iSCSI/Targets/disk2/Login", {}), 0);
  ASSERT_EQ(action("/iSCSI/Targets/RemoveTarget", {"disk1"}), 0);
  // Texts that JSON cannot hold are refused, not kept (and the server lives on).
  EXPECT_EQ(set("/iSCSI/Initiator/Alias", "bad\xff"), TAVO_STATUS_INVALID_VALUE);
  // The fifth parameter holds a byte that is not valid UTF-8, so the refusal must cover parameters
  // as well as property values.
  EXPECT_EQ(action("/iSCSI/Targets/AddTarget", {"disk9", "10.0.0.9", "", "", "\xfe"}),
            TAVO_STATUS_INVALID_VALUE);
  EXPECT_EQ(server_.stop(), 0);

  ASSERT_TRUE(start(o));
  EXPECT_EQ(value("/Port/Network/IPAddress"), "10.1.2.3");
  EXPECT_EQ(value("/Port/Link/Speed"), "25G");
  EXPECT_EQ(tag("/iSCSI/Targets/disk1"), -1);
  const node_tag_t disk2 = tag("/iSCSI/Targets/disk2");
  // The six nodes of disk1 came just before those of disk2. With disk1 at tags n to n+5, back() is
  // n+5 and disk2 must still be n+6, although disk1 was removed before the restart.
  EXPECT_EQ(disk2, created.back() + 1);  // the tags it was answered with
  EXPECT_EQ(value("/iSCSI/Targets/disk2/Status"), "connected");
  std::vector<node_tag_t> gtags(TAVO_MAX_PERSISTENT);
  int count = 0;
  ASSERT_EQ(TAVO_get_persistent_nodes(gtags.data(), &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(gtags[0], disk2);
  // New nodes still take fresh tags.
  ASSERT_EQ(action("/iSCSI/Targets/AddTarget", {"disk3", "10.0.0.11"}, &created), 0);
  // The nodes of disk2 hold its tag and the five after it, so a new node has to start above disk2
  // + 5.
  EXPECT_GT(created.front(), disk2 + 5);
}

// One state file, one tavosim, whatever name the second is given for it.
TEST_F(SimTest, TheStateLockGoesByTheFileNotItsName) {
  const std::string dir = state_dir();
  tavosim::Options o = options();
  o.state_file = dir + "/state.json";
  ASSERT_TRUE(start(o));
  // The directory must exist for "sub/.." to resolve.
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("state.json", (dir + "/link.json").c_str()), 0);
  ASSERT_EQ(::symlink(dir.c_str(), (dir + "/dirlink").c_str()), 0);
  // Four spellings of one file: a symbolic link to it, a detour through "..", a "." in the path,
  // and a symbolic link to its directory.
  for (const std::string &name : {dir + "/link.json", dir + "/sub/../state.json",
                                  dir + "/./state.json", dir + "/dirlink/state.json"}) {
    tavosim::Options again = options();
    again.state_file = name;
    try {
      tavosim::start(again);
      ADD_FAILURE() << name << ": a second tavosim started on the same state file";
    } catch (const tavosim::StartError &e) {
      // The search stops at "(pid " because the number after it differs from run to run.
      EXPECT_NE(std::string(e.what()).find(": in use by another tavosim (pid "), std::string::npos)
          << e.what();
    }
  }
  // A hard link is an equal name for the file that no path resolution leads back to the first, so
  // the refusal expected here goes by the link count. It is made after the loop, so the names
  // tried there meet a file with one link.
  ASSERT_EQ(::link(o.state_file.c_str(), (dir + "/hard.json").c_str()), 0);
  tavosim::Options hard = options();
  hard.state_file = dir + "/hard.json";
  try {
    tavosim::start(hard);
    ADD_FAILURE() << "a second tavosim started on a hard link to the state file";
  } catch (const tavosim::StartError &e) {
    EXPECT_NE(std::string(e.what()).find("hard.json: has 2 names (hard links)"), std::string::npos)
        << e.what();
  }
  // The first goes on keeping its changes.
  EXPECT_EQ(set("/Port/Network/MTU", "9000"), 0);
}

// A reset is a change like any other: it is kept, and a restart on the same
// state file shows the tree file's own values.
TEST_F(SimTest, ResetIsKeptInTheStateFile) {
  tavosim::Options o = options();
  o.state_file = state_dir() + "/state.json";
  ASSERT_TRUE(start(o));
  ASSERT_EQ(set("/Port/Network/MTU", "9000"), 0);
  ASSERT_EQ(action("/iSCSI/Targets/AddTarget", {"disk1", "10.0.0.9"}), 0);
  // Comes after both a changed value and a created node, so the restart has to show that each was
  // undone.
  server_.reset();
  EXPECT_EQ(server_.stop(), 0);

  ASSERT_TRUE(start(o));
  // The tree file's value, not the 9000 stored before the reset.
  EXPECT_EQ(value("/Port/Network/MTU"), "1500");
  EXPECT_EQ(tag("/iSCSI/Targets/disk1"), -1);
  std::vector<node_tag_t> tags(TAVO_MAX_PERSISTENT);
  int count = -1;
  ASSERT_EQ(TAVO_get_persistent_nodes(tags.data(), &count), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(SimTest, SigkillDuringABurstOfWritesLosesNoAnsweredOne) {
  tavosim::Options o = options();
  o.state_file = state_dir() + "/state.json";
  ASSERT_TRUE(start(o));
  const char *paths[] = {"/Port/Network/MTU", "/Port/Network/VLANId"};
  node_tag_t tags[2] = {tag(paths[0]), tag(paths[1])};
  node_tag_t parent_tag = parent(tags[0]);
  // Begins with the current values, so the final comparison has something to hold against even for
  // a property with no answered write.
  std::string acked[2] = {value(paths[0]), value(paths[1])};
  std::string in_flight[2];

  std::atomic<int> answered{0};
  std::atomic<bool> failed{false};  // the burst ended before the kill: a fault of its own
  const pid_t pid = server_.pid();
  // The kill comes from a second thread so that it can land while a write is under way. It waits
  // for 200 answers first, or for the failed flag if the burst ends early.
  std::thread killer([&] {
    while (answered.load() < 200 && !failed.load()) std::this_thread::yield();
    ::kill(pid, SIGKILL);
  });
  for (int i = 0;; ++i) {
    int k = i % 2;
    // The values stay in range and differ from one write of a property to its next. MTU gets 576 +
    // i % 8000, at most 8574 because i is even there; VLANId gets i % 4000, at most 3999. So i = 4
    // sends MTU 580 and i = 5 sends VLANId 5.
    std::string v = std::to_string(k == 0 ? 576 + i % 8000 : i % 4000);
    // Noted before the call, since the server may store the value and be killed before its answer
    // gets out.
    in_flight[k] = v;
    if (TAVO_set_property_val(parent_tag, tags[k], v.data(), static_cast<int>(v.size())) != 0)
      break;
    // Reached only after a success answer; from here on the value may not be lost.
    acked[k] = v;
    answered.fetch_add(1);
  }
  // Must be set before the join: with fewer than 200 answers the killer thread would otherwise
  // wait forever.
  failed = answered.load() < 200;
  killer.join();
  server_.kill();  // reaps it
  ASSERT_FALSE(failed) << "the server stopped answering after " << answered.load() << " writes";

  ASSERT_TRUE(start(o));
  for (int k = 0; k < 2; ++k) {
    std::string now = value(paths[k]);
    // Two results are right: the last answered value, or the one sent after it whose answer never
    // came. Anything older means that an answered write was lost.
    EXPECT_TRUE(now == acked[k] || now == in_flight[k])
        << paths[k] << ": " << now << ", answered " << acked[k];
  }
}

// A connection of the test's own to the server, for what the client
// library never sends.
int raw_connection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  // On a timeout recv() returns -1, whereas a connection closed by the server gives 0, so the
  // tests that expect 0 tell the two apart.
  timeval tv{20, 0};  // a bound for the test only: the server answers far sooner
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The caller owns the descriptor and closes it.
  return fd;
}

TEST_F(SimTest, AStalledClientDoesNotHoldUpABusyOne) {
  ASSERT_TRUE(start());
  // Begins like a real request, with api number 106 in the first four bytes, high byte first, and
  // then breaks off short of a full frame.
  char part[100] = {0, 0, 0, 106};
  int stalled = raw_connection(server_.port());
  ASSERT_EQ(::send(stalled, part, sizeof part, MSG_NOSIGNAL), 100);
  int gone = raw_connection(server_.port());  // sends part of a frame and goes away
  ASSERT_EQ(::send(gone, part, sizeof part, MSG_NOSIGNAL), 100);
  ::close(gone);
  // Goes over the library's own connection while the stalled one is still open with its frame
  // unfinished.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(value("/Adapter/Model"), "NX-2200") << i;
  char byte;
  EXPECT_EQ(::recv(stalled, &byte, 1, 0), 0);  // dropped, not answered
  ::close(stalled);
}

// Many connections at once, each with a request waiting: every one is
// answered, on its own connection, with its own answer. (Each connects and
// is served once first: the listen backlog is only 5, and a burst of
// connects beyond it waits for the kernel's retries.)
TEST_F(SimTest, ManyClientsAtOnceAreEachAnswered) {
  ASSERT_TRUE(start());
  constexpr int kNodes = 44, kClients = 300;
  // One slot more than there are nodes, so a tag from 1 to 44 is its own index and slot 0 stays
  // unused.
  std::vector<std::string> names(kNodes + 1);
  for (node_tag_t t = 1; t <= kNodes; ++t) {
    char name[TAVO_NAME_LEN];
    ASSERT_EQ(TAVO_get_node_name(t, name, 0), 0);
    names[t] = name;
  }
  std::vector<connection_t> conns(kClients);
  // One set of buffers serves all the connections, because the sends and receives below run
  // strictly one after another.
  std::vector<char> out(TAVO_REQUEST_FRAME_SIZE), in(TAVO_RESPONSE_FRAME_SIZE);
  auto req = std::make_unique<api_req>();
  auto resp = std::make_unique<api_resp>();
  auto ask_name = [&](connection_t &c, node_tag_t t) {
    // Clears what the previous request left behind, as the same struct is used again.
    std::memset(req.get(), 0, sizeof *req);
    req->api_number = TAVO_API_GET_NODE_NAME;
    req->api_req_u.gnn.tag = t;
    return send_request(req.get(), &c, out.data());
  };
  auto answered_name = [&](connection_t &c) {
    // A failed receive becomes a text that matches no node name, so it shows up in the comparison.
    if (receive_response(resp.get(), &c, in.data()) != 0) return std::string("(no answer)");
    return std::string(resp->api_resp_u.gnn.name);
  };
  for (int i = 0; i < kClients; ++i) {
    conns[i] = connection_t{};
    conns[i].sock = raw_connection(server_.port());
    ASSERT_EQ(ask_name(conns[i], 1), 0) << i;
    ASSERT_EQ(answered_name(conns[i]), "root") << i;
  }
  // All 300 requests go out before any answer is read. The tags go round: connection 0 asks for
  // tag 1, 43 for tag 44, and 44 for tag 1 again, so neighbours expect answers about different
  // nodes.
  for (int i = 0; i < kClients; ++i) ASSERT_EQ(ask_name(conns[i], 1 + i % kNodes), 0) << i;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(answered_name(conns[i]), names[1 + i % kNodes]) << i;
    TAVOShutdownConnection(&conns[i].sock);
  }
}

TEST_F(SimTest, UndecodableFrameGetsNoAnswerAndItsConnectionCloses) {
  ASSERT_TRUE(start());
  int fd = raw_connection(server_.port());
  // A whole frame, so the server has nothing more to wait for and must decide on the number alone.
  std::vector<char> frame(TAVO_REQUEST_FRAME_SIZE, 0);
  frame[3] = 99;  // no such api number
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size()));
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
  EXPECT_EQ(value("/Adapter/Model"), "NX-2200");
}

TEST_F(SimTest, EachKindOfFaultRuleIsSeenByTheClient) {
  tavosim::Options o = options();
  // An api can be given by number or by name. The text in the first rule holds a comma of its own,
  // and the last status below must show it uncut.
  o.faults = {"api=106,node=/Port/Network/IPAddress,status=4,text=Resource busy, try later",
              "api=get_node_description,delay=50", "node=/Adapter/Serial,close=mid,bytes=100",
              "api=refresh_group,close=before"};
  ASSERT_TRUE(start(o));
  // Filled beforehand so that the check below can see the failed get() leave it empty.
  std::string v = "untouched";
  EXPECT_EQ(get("/Port/Network/IPAddress", v), TAVO_STATUS_IN_USE);
  EXPECT_EQ(v, "");
  EXPECT_EQ(last_status(), std::make_pair(TAVO_status_t{TAVO_STATUS_IN_USE},
                                          std::string("Resource busy, try later")));
  // The same api on another node is answered normally: a rule with both api and node applies only
  // where both match.
  EXPECT_EQ(value("/Port/Network/Gateway"), "192.168.10.1");

  TAVO_node_info info{};
  EXPECT_EQ(TAVO_get_node_description(tag("/Port"), &info), 0);  // slow, but answered
  EXPECT_EQ(info.node_type, 1);

  EXPECT_EQ(get("/Adapter/Serial", v), TAVO_STATUS_FAILURE);  // cut in the middle
  // The rule cut the connection in the middle of the answer, so a new one is needed before the
  // next call.
  reconnect();
  EXPECT_EQ(TAVO_refresh_group(tag("/Port")), TAVO_STATUS_FAILURE);  // closed, no answer
  reconnect();
  EXPECT_EQ(value("/Adapter/Model"), "NX-2200");
}

TEST_F(SimTest, FaultRulesFromTheTreeFile) {
  tavosim::Options o = options();
  // This tree takes the place of the built-in one and brings its own fault rule, with none given
  // in the options.
  o.tree_json = R"({"nodes": [{"kind": "property", "name": "P", "value": "v"}],
                    "faults": ["api=get_property_val,node=/P,status=6,text=no such thing"]})";
  ASSERT_TRUE(start(o));
  std::string v;
  EXPECT_EQ(get("/P", v), TAVO_STATUS_INVALID_VALUE);
  EXPECT_EQ(last_status().second, "no such thing");
}

TEST_F(SimTest, EmbeddedServerStartsAndStopsTwice) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(start()) << round;
    EXPECT_GT(server_.port(), 0);
    EXPECT_EQ(set("/Port/Network/MTU", "2000"), 0);
    // The client leaves before the server is stopped, so the next round begins with a new
    // connection.
    TAVO_exit();
    EXPECT_EQ(server_.stop(), 0) << round;  // a clean exit
    EXPECT_FALSE(server_.running());
  }
  // A free port of the system's choosing, and a clear failure for a taken one.
  tavosim::Options o = options();
  // Port 0 lets the system choose; port() then tells the number in use, which the second start
  // asks for while this server still holds it.
  o.port = 0;
  tavosim::EmbeddedServer free_port = tavosim::start(o);
  EXPECT_GT(free_port.port(), 0);
  o.port = free_port.port();
  try {
    tavosim::start(o);
    ADD_FAILURE() << "started on a port in use";
  } catch (const tavosim::StartError &e) {
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
  }
}

TEST_F(SimTest, AFullDiskRefusesTheChangeAndKeepsTheOldState) {
  TAVO_REQUIRE_PRIVATE_NAMESPACE();  // it mounts a small tmpfs
  const std::string dir = "/tmp/tavosim-full";
  ::mkdir(dir.c_str(), 0700);
  // Small enough to fill at once, and apart from the rest of /tmp, so only this server's state
  // file runs out of space.
  ASSERT_EQ(::mount("tavosim-full", dir.c_str(), "tmpfs", 0, "size=64k"), 0)
      << std::strerror(errno);
  tavosim::Options o = options();
  o.state_file = dir + "/state.json";
  ASSERT_TRUE(start(o));
  // Succeeds while there is still room, giving the old value that the refused change must leave in
  // place.
  ASSERT_EQ(set("/Port/Network/MTU", "2000"), 0);
  {
    // The inner scope closes the stream, so the filler is finished with before the next change is
    // tried.
    std::ofstream filler(dir + "/filler", std::ios::binary);
    std::string block(4096, 'x');
    // Writes blocks until one fails, which is how the full disk shows itself.
    while (filler.write(block.data(), block.size())) {
    }
  }
  EXPECT_EQ(set("/Port/Network/MTU", "3000"), TAVO_STATUS_FAILURE);
  auto [code, text] = last_status();
  EXPECT_EQ(code, TAVO_STATUS_FAILURE);
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  // The refused value must not show in the running server either: it goes on answering with 2000.
  EXPECT_EQ(value("/Port/Network/MTU"), "2000");
  EXPECT_EQ(action("/iSCSI/Targets/AddTarget", {"disk1", "10.0.0.9"}), TAVO_STATUS_FAILURE);
  // The action is undone as a whole; no node remains from it.
  EXPECT_EQ(tag("/iSCSI/Targets/disk1"), -1);

  ::unlink((dir + "/filler").c_str());
  EXPECT_EQ(set("/Port/Network/MTU", "3000"), 0);
  // Killed and not stopped, so the value read after the restart must have been on disk when the
  // change was answered, not written on the way out.
  server_.kill();
  ASSERT_TRUE(start(o));
  EXPECT_EQ(value("/Port/Network/MTU"), "3000");
  TAVO_exit();
  // The server goes before the unmount, as its state file lies on that tmpfs.
  server_.stop();
  ::umount2(dir.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace tavosim_test
