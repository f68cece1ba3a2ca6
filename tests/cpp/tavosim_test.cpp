// SPDX-License-Identifier: MIT
// The C++ API against tavosim serving its built-in tree on a free port that
// TAVO_TCP_PORT names to the library: what the calls return from a real
// daemon.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tavo/tavo.hpp>
#include <vector>

#include "scoped_env.h"
#include "server.h"

namespace {

class ApiOnTavosim : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = tavosim::start({.port = 0});  // a free port, named to the library
    port_env_.emplace("TAVO_TCP_PORT", std::to_string(server_.port()));
  }
  tavosim::EmbeddedServer server_;
  std::optional<tavo_test::ScopedEnv> port_env_;
  tavo_test::ScopedEnv bound_{"TAVO_TIMEOUT_MS", std::string("5000")};
};

TEST_F(ApiOnTavosim, PathsPropertiesAndErrorsFromTheDaemon) {
  tavo::Session s;
  for (const char *path : {"/Adapter/Serial", "/Port/Network/MTU", "/iSCSI/Targets/AddTarget"})
    EXPECT_EQ(s.path_of(s.resolve(path)), path);
  EXPECT_EQ(s.node_name(tavo::root_tag), "root");
  EXPECT_EQ(s.parent_tag(tavo::root_tag), 0);
  std::vector<std::string> top;
  for (node_tag_t t : s.child_tags(tavo::root_tag, tavo::Kind::group))
    top.push_back(s.node_name(t));
  EXPECT_EQ(top, (std::vector<std::string>{"Adapter", "Port", "iSCSI", "Diagnostics"}));
  EXPECT_EQ(s.instances(tavo::root_tag, "Port"), (std::vector<int>{0}));

  tavo::NodeRef mtu = s.lookup("/Port/Network/MTU");
  tavo::NodeInfo info = s.describe(mtu.tag);
  EXPECT_EQ(info.kind, tavo::Kind::property);
  EXPECT_EQ(info.data_type, tavo::DataType::integer);
  EXPECT_EQ(info.minval, 576);
  EXPECT_EQ(info.maxval, 9000);
  s.set(mtu, "9000");
  EXPECT_EQ(s.get(mtu), "9000");

  struct Case {
    const char *path, *value;
    TAVO_status_t code;
    const char *last_text;
  } cases[] = {
      {"/Adapter/Serial", "X", TAVO_STATUS_READONLY, "Read only property: /Adapter/Serial"},
      {"/Port/Network/MTU", "100", TAVO_STATUS_VALUE_OUT_OF_RANGE,
       "Value out of range: /Port/Network/MTU: \"100\" is not in 576 to 9000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    try {
      s.set(s.lookup(c.path), c.value);
      ADD_FAILURE() << "no error";
    } catch (const tavo::Error &e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.text(), tavo_error_strings[c.code]);
      ASSERT_TRUE(e.last_status());
      EXPECT_EQ(e.last_status()->code, c.code);
      EXPECT_EQ(e.last_status()->text, c.last_text);
    }
  }
  EXPECT_THROW((void)s.resolve("/Adapter/Nope"), tavo::Error);
}

TEST_F(ApiOnTavosim, ActionsParametersAndPersistence) {
  tavo::Session s;
  tavo::NodeRef add = s.lookup("/iSCSI/Targets/AddTarget");
  std::vector<tavo::Param> params = s.params(add.tag);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].name, "Name");
  EXPECT_TRUE(params[0].mandatory);
  EXPECT_EQ(params[1].type, tavo::DataType::ipv4);
  EXPECT_EQ(params[2].maxval, 65535);

  std::vector<std::string> rows = {"disk1", "10.0.0.5"};
  std::vector<tag_t> created = s.run(add.parent, add.tag, rows);
  ASSERT_EQ(created.size(), 6u);
  EXPECT_EQ(s.path_of(created[0]), "/iSCSI/Targets/disk1");
  EXPECT_EQ(s.get(s.lookup("/iSCSI/Targets/disk1/Port")), "3260");  // the default
  EXPECT_EQ(s.persistent_nodes(), (std::vector<node_tag_t>{created[0]}));
  tavo::Persistence p = s.persistence(created[0]);
  EXPECT_EQ(p.action, add.tag);
  EXPECT_EQ(p.context, add.parent);
  EXPECT_EQ(p.params[0], "disk1");
  EXPECT_EQ(p.params[1], "10.0.0.5");
  EXPECT_EQ(p.params[2], "");  // as the client sent it
  s.refresh(add.parent);
  EXPECT_EQ(s.last_status().code, TAVO_STATUS_SUCCESS);
}

}  // namespace

namespace {

// get, set, describe and params by path, as run is; get_all reads many by
// path or by node in one call, its window 1 one at a time, and names the
// path that fails as get of it alone would.
TEST_F(ApiOnTavosim, CallsByPathAndManyGetsInOneCall) {
  tavo::Session s;
  s.set("/Port/Network/MTU", "9000");
  EXPECT_EQ(s.get("/Port/Network/MTU"), "9000");
  EXPECT_EQ(s.describe("/Port/Network/MTU").maxval, 9000);
  EXPECT_EQ(s.params("/Port/Network/Ping").front().name, "Address");

  const std::vector<std::string> paths = {"/Adapter/Model", "/Port/Network/MTU", "#2/Serial",
                                          "/Adapter/Model"};
  const std::vector<std::string> values = {"NX-2200", "9000", "NX22-4711-0815", "NX-2200"};
  for (int window : {1, 2, 64}) {
    SCOPED_TRACE(window);
    EXPECT_EQ(s.get_all(paths, window), values);
    EXPECT_EQ(s.get_all(s.lookup_all(paths, window), window), values);
  }
  EXPECT_TRUE(s.get_all(std::vector<tavo::NodeRef>{}).empty());
  // A path that names no node, among good ones: the error of that path.
  try {
    (void)s.get_all({"/Adapter/Model", "/Adapter/Nope", "/Port/Network/MTU"});
    ADD_FAILURE() << "no error";
  } catch (const tavo::Error &e) {
    EXPECT_EQ(e.code(), TAVO_STATUS_INVALID_VALUE);
    EXPECT_EQ(e.where(), "\"/Adapter/Nope\"");
    ASSERT_TRUE(e.last_status());
  }
  // A value the daemon refuses: its status with the daemon's text of it.
  try {
    (void)s.get_all(std::vector<tavo::NodeRef>{s.lookup("/Adapter/Model"), {2, 999}});
    ADD_FAILURE() << "no error";
  } catch (const tavo::Error &e) {
    EXPECT_EQ(e.where(), "tag 999");
    ASSERT_TRUE(e.last_status());
    EXPECT_NE(e.last_status()->code, TAVO_STATUS_SUCCESS);
  }
  // The session goes on one request at a time afterwards.
  EXPECT_EQ(s.get("/Adapter/Model"), "NX-2200");
  EXPECT_THROW((void)s.get_all(paths, 0), tavo::Error);
}

}  // namespace
