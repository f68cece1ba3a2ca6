// SPDX-License-Identifier: MIT
// The handler on decoded records: every api number, the error answers, the
// last status, actions, persistence, the state file and fault rules.
#include "handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "tavo_pack.h"

namespace tavosim {
namespace {

Model builtin_model() {
  return Model::from(load_tree(builtin_tree_json(), "builtin.json"));
}

// A handler on the built-in tree, and requests built for it by path.
class Driver {
 public:
  explicit Driver(HandlerConfig config = {})
      : handler_(std::make_unique<Handler>(builtin_model(), std::move(config))) {}
  const Model &model() const { return handler_->model(); }

  api_req &req(int api) {
    std::memset(req_.get(), 0, sizeof *req_);
    req_->api_number = api;
    return *req_;
  }
  api_resp &run() {
    handler_->handle(*req_, *resp_);
    EXPECT_EQ(resp_->api_number, req_->api_number);
    return *resp_;
  }

  node_tag_t tag(const char *path) const {
    const Node *n = handler_->model().tree.resolve(path, kRootTag);
    return n ? n->tag : -1;
  }
  node_tag_t parent(const char *path) const {
    return handler_->model().tree.find(tag(path))->parent;
  }

  TAVO_status_t get(const char *path, std::string &value) {
    auto &r = req(TAVO_API_GET_PROPERTY_VAL).api_req_u.gpv;
    r.parent = parent(path);
    r.tag = tag(path);
    auto &a = run().api_resp_u.gpv;
    value = a.val;
    EXPECT_EQ(a.len, static_cast<int>(value.size()));
    return a.status;
  }
  TAVO_status_t set(const char *path, const std::string &value) {
    auto &r = req(TAVO_API_SET_PROPERTY_VAL).api_req_u.spv;
    r.parent = parent(path);
    r.tag = tag(path);
    std::strncpy(r.val, value.c_str(), sizeof r.val - 1);
    r.len = static_cast<int>(value.size());
    return run().api_resp_u.spv.status;
  }
  std::string value(const char *path) {
    std::string v;
    EXPECT_EQ(get(path, v), 0) << path;
    return v;
  }
  TAVO_status_t action(const char *path, std::vector<std::string> params,
                       std::vector<node_tag_t> *created = nullptr) {
    auto &r = req(TAVO_API_DO_ACTION).api_req_u.da;
    r.action = tag(path);
    r.context_group_tag = parent(path);
    r.flag = created != nullptr;
    params.resize(TAVO_MAX_PARAMS);
    tavo::ParamRow rows[TAVO_MAX_PARAMS] = {};
    for (int i = 0; i < TAVO_MAX_PARAMS; ++i)
      std::strncpy(rows[i], params[i].c_str(), TAVO_VALUE_LEN - 1);
    tavo::pack_param_block(rows, r.params);
    auto &a = run().api_resp_u.da;
    if (created != nullptr) {
      created->clear();
      for (node_tag_t t : a.tavo_new_tags)
        if (t != 0) created->push_back(t);
    }
    return a.status;
  }
  std::pair<TAVO_status_t, std::string> last_status() {
    req(TAVO_API_GET_LAST_STATUS);
    auto &a = run().api_resp_u.gls;
    EXPECT_EQ(a.status, 0);
    return {a.last_status_code, std::string(a.last_status_string)};
  }

  std::unique_ptr<Handler> handler_;
  std::unique_ptr<api_req> req_ = std::make_unique<api_req>();
  std::unique_ptr<api_resp> resp_ = std::make_unique<api_resp>();
};

class TavosimHandler : public ::testing::Test, public Driver {
 protected:
  TavosimHandler() = default;
  explicit TavosimHandler(HandlerConfig config) : Driver(std::move(config)) {}
};

TEST_F(TavosimHandler, HandshakeChecksVersionAndHierarchy) {
  struct Case {
    const char *hierarchy, *version;
    TAVO_status_t status;
  } cases[] = {{"", TAVO_LIBRARY_VERSION, 0},
               {"root", TAVO_LIBRARY_VERSION, 0},
               {"", "10.0.727.64", TAVO_STATUS_VERSION_MISMATCH},
               {"", "", TAVO_STATUS_VERSION_MISMATCH},
               {"storage", TAVO_LIBRARY_VERSION, TAVO_STATUS_INVALID_VALUE}};
  for (const auto &c : cases) {
    auto &r = req(TAVO_API_INIT).api_req_u.mi;
    std::strcpy(r.hierarchy, c.hierarchy);
    std::strcpy(r.libtavo_version, c.version);
    EXPECT_EQ(run().api_resp_u.status, c.status) << c.hierarchy << " " << c.version;
  }
  // The handshake does not count as the last request.
  EXPECT_EQ(last_status(), std::make_pair(0, std::string("Success")));
}

TEST_F(TavosimHandler, NavigationByNameKindAndParent) {
  auto &gnt = req(TAVO_API_GET_NODE_TAG).api_req_u.gnt;
  gnt.parent = kRootTag;
  std::strcpy(gnt.name, "Port");
  gnt.type = 1;
  EXPECT_EQ(run().api_resp_u.gnt.status, 0);
  EXPECT_EQ(resp_->api_resp_u.gnt.ret_node, tag("/Port"));
  req_->api_req_u.gnt.type = 2;  // Port is no property
  EXPECT_EQ(run().api_resp_u.gnt.status, TAVO_STATUS_INVALID_VALUE);
  req_->api_req_u.gnt.type = 5;
  EXPECT_EQ(run().api_resp_u.gnt.status, TAVO_STATUS_NOT_IMPLIMENTED);

  // Children of one kind, in file order.
  auto &gct = req(TAVO_API_GET_CHILD_TAGS).api_req_u.gct;
  gct.tag = tag("/Port/Network");
  gct.type = 3;
  auto &ct = run().api_resp_u.gct;
  ASSERT_EQ(ct.status, 0);
  ASSERT_EQ(ct.count, 1u);
  EXPECT_EQ(ct.tags[0], tag("/Port/Network/Ping"));
  req_->api_req_u.gct.type = 0;
  EXPECT_EQ(run().api_resp_u.gct.count, 9u);
  EXPECT_EQ(resp_->api_resp_u.gct.tags[0], tag("/Port/Network/IPAddress"));
  EXPECT_EQ(resp_->api_resp_u.gct.tags[9], 0);

  auto &gnn = req(TAVO_API_GET_NODE_NAME).api_req_u.gnn;
  gnn.tag = tag("/Port/Network/MTU");
  gnn.type = 2;
  EXPECT_EQ(run().api_resp_u.gnn.status, 0);
  EXPECT_STREQ(resp_->api_resp_u.gnn.name, "MTU");
  req_->api_req_u.gnn.type = 1;
  EXPECT_EQ(run().api_resp_u.gnn.status, TAVO_STATUS_INVALID_VALUE);

  req(TAVO_API_GET_PARENT_TAG).api_req_u.gpt.tag = kRootTag;
  EXPECT_EQ(run().api_resp_u.gpt.status, 0);
  EXPECT_EQ(resp_->api_resp_u.gpt.parent, 0);
  req_->api_req_u.gpt.tag = tag("/Port/Link");
  EXPECT_EQ(run().api_resp_u.gpt.parent, tag("/Port"));

  auto &gvi = req(TAVO_API_GET_VALID_INSTANCES).api_req_u.gvi;
  gvi.parent = kRootTag;
  std::strcpy(gvi.name, "Port");
  auto &vi = run().api_resp_u.gvi;
  EXPECT_EQ(vi.status, 0);
  ASSERT_EQ(vi.count, 1);
  EXPECT_EQ(vi.instance_array[0], 0);
  std::strcpy(req_->api_req_u.gvi.name, "Adapter");
  EXPECT_EQ(run().api_resp_u.gvi.count, 0);

  req(TAVO_API_GET_NODE_DESCRIPTION).api_req_u.gnd.node = tag("/Port/Network/MTU");
  auto &d = run().api_resp_u.gnd;
  EXPECT_EQ(d.status, 0);
  EXPECT_STREQ(d.node_info.node_desc, "Largest frame payload in bytes");
  EXPECT_EQ(d.node_info.node_type, 2);
  EXPECT_EQ(d.node_info.data_type, 2);
  EXPECT_EQ(d.node_info.minval, 576);
  EXPECT_EQ(d.node_info.maxval, 9000);
}

TEST_F(TavosimHandler, UnknownTagsAreInvalidValueEverywhere) {
  for (int api = TAVO_API_GET_NODE_TAG; api <= TAVO_API_REFRESH_GROUP; ++api) {
    if (api == TAVO_API_GET_PERSISTENT_NODES) continue;  // names no node
    api_req &r = req(api);
    // Every body starts with a node tag.
    const node_tag_t unknown = 999;
    std::memcpy(&r.api_req_u, &unknown, sizeof unknown);
    if (api == TAVO_API_GET_PROPERTY_VAL || api == TAVO_API_SET_PROPERTY_VAL)
      r.api_req_u.gpv.tag = unknown;
    if (api == TAVO_API_DO_ACTION) r.api_req_u.da.action = unknown;
    handler_->handle(r, *resp_);
    TAVO_status_t status = 0;
    std::memcpy(&status, &resp_->api_resp_u, sizeof status);
    if (api == TAVO_API_GET_NODE_TAG) status = resp_->api_resp_u.gnt.status;
    if (api == TAVO_API_GET_NODE_NAME) status = resp_->api_resp_u.gnn.status;
    EXPECT_EQ(status, TAVO_STATUS_INVALID_VALUE) << api;
    EXPECT_EQ(handler_->last_status_code(), TAVO_STATUS_INVALID_VALUE) << api;
    EXPECT_NE(handler_->last_status_text().find("999"), std::string::npos) << api;
  }
}

// A node that is there but of the wrong kind is named, with its path, in
// the last-status text.
TEST_F(TavosimHandler, NodesOfTheWrongKindAreNamedInTheText) {
  const std::string port = std::to_string(tag("/Port"));
  struct Case {
    int api;
    const char *first, *second;  // the request's node tags, by path
    std::string text;
  } cases[] = {
      {TAVO_API_GET_PARAM_INFO, "/Port", nullptr, "/Port is not an action"},
      {TAVO_API_GET_PROPERTY_VAL, "/", "/Port", "/Port is not a property"},
      {TAVO_API_GET_PROPERTY_VAL, "/Port", "/Port/Network/MTU",
       "/Port/Network/MTU is not a child of tag " + port},
      {TAVO_API_DO_ACTION, "/Port/Network/MTU", "/Port/Network/Ping",
       "/Port/Network/MTU is not a group"},
      {TAVO_API_DO_ACTION, "/Port/Network", "/Port/Network/MTU",
       "/Port/Network/MTU is not an action"},
      {TAVO_API_DO_ACTION, "/Port", "/Port/Network/Ping",
       "/Port/Network/Ping is not an action of /Port"},
      {TAVO_API_REFRESH_GROUP, "/Port/Network/MTU", nullptr, "/Port/Network/MTU is not a group"},
  };
  for (const Case &c : cases) {
    api_req &r = req(c.api);
    // Every body starts with a node tag; the second follows it.
    const node_tag_t tags[2] = {tag(c.first), c.second ? tag(c.second) : 0};
    std::memcpy(&r.api_req_u, tags, sizeof tags);
    handler_->handle(r, *resp_);
    EXPECT_EQ(handler_->last_status_code(), TAVO_STATUS_INVALID_VALUE) << c.text;
    EXPECT_EQ(handler_->last_status_text(), "Invalid Value: " + c.text);
  }
}

TEST_F(TavosimHandler, PropertyWritesAreCheckedAndReported) {
  struct Case {
    const char *path;
    std::string value;
    TAVO_status_t status;
    const char *text;  // start of the last-status text
  } cases[] = {
      {"/Port/Network/MTU", "9000", 0, "Success"},
      {"/Port/Network/MTU", "9001", TAVO_STATUS_VALUE_OUT_OF_RANGE,
       "Value out of range: /Port/Network/MTU: \"9001\" is not in 576 to 9000"},
      {"/Port/Network/MTU", "big", TAVO_STATUS_INVALID_VALUE,
       "Invalid value. Please use valid value. /Port/Network/MTU"},
      {"/Port/Network/IPAddress", "10.0.0.300", TAVO_STATUS_INVALID_VALUE, "Invalid value."},
      {"/Port/Network/DHCP", "true", 0, "Success"},
      {"/Port/Link/Speed", "10G", 0, "Success"},
      {"/Port/Link/Speed", "40G", TAVO_STATUS_INVALID_VALUE, "Invalid value."},
      {"/Adapter/Serial", "X", TAVO_STATUS_READONLY, "Read only property: /Adapter/Serial"},
      {"/iSCSI/Initiator/Alias", std::string(33, 'a'), TAVO_STATUS_INVALID_SIZE,
       "Invalid number of characters: /iSCSI/Initiator/Alias: 33 characters, not 0 to 32"},
      {"/iSCSI/Initiator/CHAPSecret", "short", TAVO_STATUS_INVALID_SIZE,
       "Invalid Secret Length. Please make sure that the secret is over 12 characters and less "
       "than 16 characters in length. /iSCSI/Initiator/CHAPSecret: 5 characters, not 12 to 16"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(set(c.path, c.value), c.status) << c.path << " " << c.value;
    auto [code, text] = last_status();
    EXPECT_EQ(code, c.status);
    EXPECT_EQ(text.substr(0, std::strlen(c.text)), c.text);
  }
  EXPECT_EQ(value("/Port/Network/MTU"), "9000");
  EXPECT_EQ(value("/Port/Link/Speed"), "10G");
  EXPECT_EQ(value("/Adapter/Serial"), "NX22-4711-0815");

  // A value that fills the whole field with no terminator is too long.
  auto &r = req(TAVO_API_SET_PROPERTY_VAL).api_req_u.spv;
  r.parent = parent("/iSCSI/Initiator/Name");
  r.tag = tag("/iSCSI/Initiator/Name");
  std::memset(r.val, 'q', sizeof r.val);
  EXPECT_EQ(run().api_resp_u.spv.status, TAVO_STATUS_INVALID_SIZE);
  // len is the client's statement only; the text counts.
  EXPECT_EQ(set("/Port/Network/VLANId", "12"), 0);
  req_->api_req_u.spv.len = -7;
  EXPECT_EQ(run().api_resp_u.spv.status, 0);

  // Whatever a client sends, the log line and the last status stay one line.
  EXPECT_EQ(set("/iSCSI/Initiator/Alias", "two\nlines\x01"), 0);
  EXPECT_EQ(handler_->last_log().find('\n'), std::string::npos);
  EXPECT_NE(handler_->last_log().find("val=\"two\\x0alines\\x01\""), std::string::npos)
      << handler_->last_log();
  // A created node's name comes from a client, and is checked like a file's.
  EXPECT_EQ(action("/iSCSI/Targets/AddTarget", {"bad\tname", "10.0.0.1"}),
            TAVO_STATUS_INVALID_VALUE);

  // The parent must be the property's own.
  auto &g = req(TAVO_API_GET_PROPERTY_VAL).api_req_u.gpv;
  g.parent = kRootTag;
  g.tag = tag("/Port/Network/MTU");
  EXPECT_EQ(run().api_resp_u.gpv.status, TAVO_STATUS_INVALID_VALUE);
}

TEST_F(TavosimHandler, ParamInfoPacksRecordsInHostOrder) {
  req(TAVO_API_GET_PARAM_INFO).api_req_u.gpi.node = tag("/Port/Network/Ping");
  auto &a = run().api_resp_u.gpi;
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(a.count, 2);
  TAVO_param_info info{};
  tavo::unpack_param_records(a.count, a.param_info, info);
  EXPECT_EQ(info.params[0].mandatory, 1);
  EXPECT_STREQ(info.params[0].param_name, "Address");
  EXPECT_EQ(info.params[0].datatype, 4);
  EXPECT_EQ(info.params[1].mandatory, 0);
  EXPECT_STREQ(info.params[1].param_name, "Count");
  EXPECT_EQ(info.params[1].datatype, 2);
  EXPECT_EQ(info.params[1].minval, 1);
  EXPECT_EQ(info.params[1].maxval, 100);
  req_->api_req_u.gpi.node = tag("/Port/Network/MTU");
  EXPECT_EQ(run().api_resp_u.gpi.status, TAVO_STATUS_INVALID_VALUE);
  EXPECT_EQ(resp_->api_resp_u.gpi.count, 0);
}

TEST_F(TavosimHandler, ActionsSetCreateDeleteAndPersist) {
  // Parameters: mandatory, checked, defaults for empty rows.
  EXPECT_EQ(action("/Port/Network/Ping", {}), TAVO_STATUS_MISSING_MANDATORY_PARAM);
  EXPECT_EQ(last_status().second, "Parameter Missing: /Port/Network/Ping: Address");
  EXPECT_EQ(action("/Port/Network/Ping", {"10.0.0.1", "500"}), TAVO_STATUS_VALUE_OUT_OF_RANGE);
  EXPECT_EQ(action("/Port/Network/Ping", {"10.0.0.1"}), 0);
  EXPECT_EQ(value("/Port/Network/LastPing"), "4 of 4 replies from 10.0.0.1");

  std::vector<node_tag_t> created;
  const node_tag_t next = handler_->model().tree.next_tag();
  ASSERT_EQ(action("/iSCSI/Targets/AddTarget", {"disk1", "10.0.0.9"}, &created), 0);
  ASSERT_EQ(created.size(), 6u);  // the group and its five children, in creation order
  EXPECT_EQ(created.front(), next);
  EXPECT_EQ(created.back(), next + 5);
  EXPECT_EQ(tag("/iSCSI/Targets/disk1"), created.front());
  EXPECT_EQ(value("/iSCSI/Targets/disk1/Address"), "10.0.0.9");
  EXPECT_EQ(value("/iSCSI/Targets/disk1/Port"), "3260");

  // Without flag the tags are not answered.
  EXPECT_EQ(action("/iSCSI/Targets/AddTarget", {"disk2", "10.0.0.10", "3261"}), 0);
  for (node_tag_t t : resp_->api_resp_u.da.tavo_new_tags) ASSERT_EQ(t, 0);

  // A second target of the same name is refused, and nothing changes.
  const std::size_t size = handler_->model().tree.size();
  EXPECT_EQ(action("/iSCSI/Targets/AddTarget", {"disk1", "10.0.0.11"}, &created),
            TAVO_STATUS_INVALID_VALUE);
  EXPECT_EQ(last_status().second.substr(0, 33), "Cannot add duplicate target entry");
  EXPECT_TRUE(created.empty());
  EXPECT_EQ(handler_->model().tree.size(), size);

  // An action of a created node works in its own group.
  EXPECT_EQ(action("/iSCSI/Targets/disk1/Login", {}), 0);
  EXPECT_EQ(value("/iSCSI/Targets/disk1/Status"), "connected");

  // Both targets are persistent, in the order they were made.
  auto &gpn = req(TAVO_API_GET_PERSISTENT_NODES).api_req_u.gpn;
  gpn.count = 0;
  ASSERT_EQ(run().api_resp_u.gpn.count, 2u);
  EXPECT_EQ(resp_->api_resp_u.gpn.gtags[0], tag("/iSCSI/Targets/disk1"));
  EXPECT_EQ(resp_->api_resp_u.gpn.gtags[1], tag("/iSCSI/Targets/disk2"));
  req_->api_req_u.gpn.count = 1;
  EXPECT_EQ(run().api_resp_u.gpn.count, 1u);

  req(TAVO_API_GET_PERSISTENCE_INFO).api_req_u.gperi.node = tag("/iSCSI/Targets/disk2");
  auto &pi = run().api_resp_u.gperi;
  ASSERT_EQ(pi.status, 0);
  EXPECT_EQ(pi.context, tag("/iSCSI/Targets"));
  EXPECT_EQ(pi.action, tag("/iSCSI/Targets/AddTarget"));
  tavo::ParamRow rows[TAVO_MAX_PARAMS];
  tavo::unpack_param_block(pi.param_info, rows);
  EXPECT_STREQ(rows[0], "disk2");
  EXPECT_STREQ(rows[1], "10.0.0.10");
  EXPECT_STREQ(rows[2], "3261");
  EXPECT_STREQ(rows[3], "");

  // Removing a target removes its persistence.
  const node_tag_t disk1 = tag("/iSCSI/Targets/disk1");
  EXPECT_EQ(action("/iSCSI/Targets/RemoveTarget", {"disk1"}), 0);
  EXPECT_EQ(tag("/iSCSI/Targets/disk1"), -1);
  EXPECT_EQ(handler_->model().tree.find(disk1 + 1), nullptr);
  req(TAVO_API_GET_PERSISTENCE_INFO).api_req_u.gperi.node = disk1;
  EXPECT_EQ(run().api_resp_u.gperi.status, TAVO_STATUS_INVALID_VALUE);
  EXPECT_EQ(action("/iSCSI/Targets/RemoveTarget", {"disk1"}), TAVO_STATUS_INVALID_VALUE);

  // An action runs only in its own group.
  auto &da = req(TAVO_API_DO_ACTION).api_req_u.da;
  da.action = tag("/Port/Network/Ping");
  da.context_group_tag = tag("/Port/Link");
  EXPECT_EQ(run().api_resp_u.da.status, TAVO_STATUS_INVALID_VALUE);
}

TEST_F(TavosimHandler, RefreshAndReservedSelectors) {
  req(TAVO_API_REFRESH_GROUP).api_req_u.rg.grp_tag = tag("/Port");
  EXPECT_EQ(run().api_resp_u.rg.status, 0);
  req_->api_req_u.rg.grp_tag = tag("/Port/Network/MTU");
  EXPECT_EQ(run().api_resp_u.rg.status, TAVO_STATUS_INVALID_VALUE);
  for (int type : {4, 7}) {
    auto &r = req(TAVO_API_GET_CHILD_TAGS).api_req_u.gct;
    r.tag = kRootTag;
    r.type = type;
    EXPECT_EQ(run().api_resp_u.gct.status, TAVO_STATUS_NOT_IMPLIMENTED);
  }
}

// Any record at all is answered with a frame of its own api number; this is
// what the fuzzers lean on.
TEST_F(TavosimHandler, ArbitraryRecordsAreAnsweredSafely) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    api_req &r = req(TAVO_API_FIRST + static_cast<int>(rng() % 15));
    auto *bytes = reinterpret_cast<unsigned char *>(&r.api_req_u);
    for (std::size_t i = 0; i < sizeof r.api_req_u; ++i)
      bytes[i] = static_cast<unsigned char>(rng() % 4 == 0 ? rng() : (rng() % 3));
    run();
  }
  req(1000);
  run();
}

// Every api number's request, its fields set to values that stand out:
// the log line names every field, and a node= fault rule targets exactly
// the nodes the request names.
struct ApiCase {
  int api;
  void (*fill)(api_req &);
  const char *log;                   // the log line of the answer
  std::vector<node_tag_t> subjects;  // of 71, 72, 73: the ones node= rules hit
};

const ApiCase kApiCases[] = {
    {TAVO_API_INIT,
     [](api_req &r) {
       std::strcpy(r.api_req_u.mi.hierarchy, "storage");
       std::strcpy(r.api_req_u.mi.libtavo_version, TAVO_LIBRARY_VERSION);
     },
     "100 init hierarchy=\"storage\" version=\"" TAVO_LIBRARY_VERSION
     "\" -> 6 \"Invalid Value: unknown hierarchy \\\"storage\\\"\"",
     {}},
    {TAVO_API_GET_NODE_TAG,
     [](api_req &r) {
       r.api_req_u.gnt.parent = 71;
       std::strcpy(r.api_req_u.gnt.name, "Port");
       r.api_req_u.gnt.type = 2;
     },
     "101 get_node_tag parent=71 name=\"Port\" type=2 -> 6 \"Invalid Value: no node with tag 71\"",
     {71}},
    {TAVO_API_GET_NODE_NAME,
     [](api_req &r) { r.api_req_u.gnn.tag = 71, r.api_req_u.gnn.type = 3; },
     "102 get_node_name tag=71 type=3 -> 6 \"Invalid Value: no node with tag 71\"",
     {71}},
    {TAVO_API_GET_CHILD_TAGS,
     [](api_req &r) { r.api_req_u.gct.tag = 71, r.api_req_u.gct.type = 1; },
     "103 get_child_tags tag=71 type=1 -> 6 \"Invalid Value: no node with tag 71\"",
     {71}},
    {TAVO_API_GET_PARAM_INFO,
     [](api_req &r) { r.api_req_u.gpi.node = 71; },
     "104 get_param_info node=71 -> 6 \"Invalid Value: no node with tag 71\"",
     {71}},
    {TAVO_API_GET_PARENT_TAG,
     [](api_req &r) { r.api_req_u.gpt.tag = 71; },
     "105 get_parent_tag tag=71 -> 6 \"Invalid Value: no node with tag 71\"",
     {71}},
    {TAVO_API_GET_PROPERTY_VAL,
     [](api_req &r) { r.api_req_u.gpv.parent = 71, r.api_req_u.gpv.tag = 72; },
     "106 get_property_val parent=71 tag=72 -> 6 \"Invalid Value: no node with tag 72\"",
     {71, 72}},
    {TAVO_API_SET_PROPERTY_VAL,
     [](api_req &r) {
       r.api_req_u.spv.parent = 71, r.api_req_u.spv.tag = 72;
       std::strcpy(r.api_req_u.spv.val, "fast");
       r.api_req_u.spv.len = 73;
     },
     "107 set_property_val parent=71 tag=72 val=\"fast\" len=73 -> 6 \"Invalid Value: no node with "
     "tag 72\"",
     {71, 72}},
    {TAVO_API_GET_NODE_DESCRIPTION,
     [](api_req &r) { r.api_req_u.gnd.node = 71; },
     "108 get_node_description node=71 -> 6 \"Invalid Value: no node with tag 71\"",
     {71}},
    {TAVO_API_DO_ACTION,
     [](api_req &r) {
       r.api_req_u.da.context_group_tag = 71, r.api_req_u.da.action = 72;
       r.api_req_u.da.flag = 73;
     },
     "109 do_action context=71 action=72 flag=73 -> 6 \"Invalid Value: no node with tag 71\"",
     {71, 72}},
    {TAVO_API_GET_VALID_INSTANCES,
     [](api_req &r) {
       r.api_req_u.gvi.parent = 71;
       std::strcpy(r.api_req_u.gvi.name, "Port");
     },
     "110 get_valid_instances parent=71 name=\"Port\" -> 6 \"Invalid Value: no node with tag 71\"",
     {71}},
    {TAVO_API_GET_PERSISTENT_NODES,
     [](api_req &r) { r.api_req_u.gpn.count = 71; },
     "111 get_persistent_nodes count=71 -> 0 count=0",
     {}},
    {TAVO_API_GET_PERSISTENCE_INFO,
     [](api_req &r) { r.api_req_u.gperi.node = 71; },
     "112 get_persistence_info node=71 -> 6 \"Invalid Value: no node with tag 71\"",
     {71}},
    {TAVO_API_REFRESH_GROUP,
     [](api_req &r) { r.api_req_u.rg.grp_tag = 71; },
     "113 refresh_group group=71 -> 6 \"Invalid Value: no node with tag 71\"",
     {71}},
    {TAVO_API_GET_LAST_STATUS, [](api_req &) {}, "114 get_last_status -> 0", {}},
};

TEST_F(TavosimHandler, LogLinesNameEveryField) {
  for (const ApiCase &c : kApiCases) {
    c.fill(req(c.api));
    run();
    EXPECT_EQ(handler_->last_log(), c.log) << c.api;
  }
  // A record of a number no frame carries is refused and logged as such.
  req(1000);
  run();
  EXPECT_EQ(handler_->last_log(), "1000 ? -> 3 \"Not Implemented: api number 1000\"");
}

TEST(TavosimHandlerSubjects, NodeRulesTargetTheNodesARequestNames) {
  for (node_tag_t tag : {71, 72, 73}) {
    HandlerConfig config;
    config.faults = {parse_fault("node=" + std::to_string(tag) + ",status=4")};
    Driver d(std::move(config));
    for (const ApiCase &c : kApiCases) {
      c.fill(d.req(c.api));
      d.handler_->handle(*d.req_, *d.resp_);
      bool hit = d.handler_->last_log().find("(fault)") != std::string::npos;
      bool want = std::find(c.subjects.begin(), c.subjects.end(), tag) != c.subjects.end();
      EXPECT_EQ(hit, want) << c.api << " node=" << tag << ": " << d.handler_->last_log();
    }
  }
  // A request that names a child by name targets the child too.
  HandlerConfig config;
  config.faults = {parse_fault("node=/Port,status=4")};
  Driver d(std::move(config));
  for (int api : {TAVO_API_GET_NODE_TAG, TAVO_API_GET_VALID_INSTANCES}) {
    api_req &r = d.req(api);
    node_tag_t &parent =
        api == TAVO_API_GET_NODE_TAG ? r.api_req_u.gnt.parent : r.api_req_u.gvi.parent;
    char *name = api == TAVO_API_GET_NODE_TAG ? r.api_req_u.gnt.name : r.api_req_u.gvi.name;
    parent = kRootTag;
    std::strcpy(name, "Port");
    d.handler_->handle(*d.req_, *d.resp_);
    EXPECT_NE(d.handler_->last_log().find("(fault)"), std::string::npos) << api;
  }
}

class TavosimHandlerFaults : public TavosimHandler {
 protected:
  TavosimHandlerFaults()
      : TavosimHandler(HandlerConfig{TAVO_LIBRARY_VERSION,
                                     {parse_fault("api=106,node=/Port/Network/IPAddress,status=4,"
                                                  "text=Resource busy"),
                                      parse_fault("api=109,delay=200"),
                                      parse_fault("node=/Adapter/Serial,close=mid,bytes=64")},
                                     std::nullopt}) {}
};

TEST_F(TavosimHandlerFaults, RulesMatchApiAndNode) {
  std::string v;
  EXPECT_EQ(get("/Port/Network/IPAddress", v), TAVO_STATUS_IN_USE);
  EXPECT_EQ(v, "");
  EXPECT_EQ(last_status(),
            std::make_pair(TAVO_status_t{TAVO_STATUS_IN_USE}, std::string("Resource busy")));
  EXPECT_EQ(get("/Port/Network/Gateway", v), 0);  // another node

  action("/Port/Network/Ping", {"10.0.0.1"});
  Disposition d = handler_->handle(*req_, *resp_);
  EXPECT_EQ(d.delay_ms, 200);
  EXPECT_EQ(resp_->api_resp_u.da.status, 0);  // slow, but carried out

  auto &g = req(TAVO_API_GET_PROPERTY_VAL).api_req_u.gpv;
  g.parent = parent("/Adapter/Serial");
  g.tag = tag("/Adapter/Serial");
  d = handler_->handle(*req_, *resp_);
  EXPECT_EQ(d.close, CloseMode::mid);
  EXPECT_EQ(d.close_after, 64u);
  req_->api_req_u.gpv.tag = tag("/Adapter/Model");
  EXPECT_EQ(handler_->handle(*req_, *resp_).close, CloseMode::none);
}

class TavosimHandlerState : public ::testing::Test {
 protected:
  std::string dir_ = [] {
    char tmpl[] = "/tmp/tavosim-state-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  std::string path_ = dir_ + "/state.json";
  ~TavosimHandlerState() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
};

TEST_F(TavosimHandlerState, ChangesSurviveAReload) {
  std::vector<node_tag_t> created;
  {
    Driver h(HandlerConfig{TAVO_LIBRARY_VERSION, {}, StateFile(path_)});
    ASSERT_EQ(h.set("/Port/Network/MTU", "9000"), 0);
    ASSERT_EQ(h.action("/iSCSI/Targets/AddTarget", {"disk1", "10.0.0.9"}, &created), 0);
    ASSERT_EQ(h.action("/iSCSI/Targets/disk1/Login", {}), 0);
  }
  Model m = builtin_model();
  auto text = StateFile(path_).read();
  ASSERT_TRUE(text);
  EXPECT_EQ(apply_state(m, *text, "state.json"), 0u);
  EXPECT_EQ(m.tree.resolve("/Port/Network/MTU", 1)->value, "9000");
  const Node *disk = m.tree.resolve("/iSCSI/Targets/disk1", 1);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->tag, created.front());  // the same tags after a restart
  EXPECT_EQ(m.tree.resolve("/iSCSI/Targets/disk1/Status", 1)->value, "connected");
  ASSERT_EQ(m.persistent.size(), 1u);
  EXPECT_EQ(m.persistent[0].params[0], "disk1");
  EXPECT_EQ(m.tree.next_tag(), created.back() + 1);
}

// A state file is no way in for a value that clients and tree files
// cannot give: such an entry is skipped like one that no longer fits.
TEST_F(TavosimHandlerState, AValueWithANulIsSkipped) {
  {
    Driver h(HandlerConfig{TAVO_LIBRARY_VERSION, {}, StateFile(path_)});
    ASSERT_EQ(h.set("/iSCSI/Initiator/Alias", "lab"), 0);
  }
  std::string text = *StateFile(path_).read();
  const std::size_t at = text.find("\"lab\"");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 5, "\"l\\u0000b\"");
  Model m = builtin_model();
  EXPECT_EQ(apply_state(m, text, "state.json"), 1u);
  EXPECT_EQ(m.tree.resolve("/iSCSI/Initiator/Alias", 1)->value, "host1");
}

// A damaged state file is refused with a InputError and nothing else, or
// applied as far as it fits: the daemon never starts on a half-read state.
TEST_F(TavosimHandlerState, DamagedStateFilesAreRefusedCleanly) {
  {
    Driver h(HandlerConfig{TAVO_LIBRARY_VERSION, {}, StateFile(path_)});
    ASSERT_EQ(h.set("/Port/Network/MTU", "9000"), 0);
    ASSERT_EQ(h.action("/iSCSI/Targets/AddTarget", {"disk1", "10.0.0.9"}), 0);
  }
  const std::string good = *StateFile(path_).read();
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    std::string bad = good;
    for (int k = 0; k < 3; ++k) {
      std::size_t at = rng() % bad.size();
      switch (rng() % 3) {
        case 0:
          bad[at] = static_cast<char>(rng());
          break;
        case 1:
          bad.erase(at, 1 + rng() % 8);
          break;
        default:
          bad.insert(at, 1, "0123456789-{}[]\",:tn"[rng() % 17]);
          break;
      }
      if (bad.empty()) bad = "{";
    }
    Model m = builtin_model();
    try {
      apply_state(m, bad, "state.json");
    } catch (const InputError &) {
    }
  }
}

// A write whose fsync fails is not acknowledged: the change is refused and
// undone, the file keeps the old text (without fsync a crash could lose
// what the answer promised; SIGKILL alone would never show it).
bool g_fsync_fails = false;
int flaky_fsync(int fd) {
  if (!g_fsync_fails) return ::fsync(fd);
  errno = EIO;
  return -1;
}

TEST_F(TavosimHandlerState, FailedFsyncRefusesTheChangeAndKeepsTheFile) {
  StateFile file(path_);
  file.set_seams({&flaky_fsync});
  Driver h(HandlerConfig{TAVO_LIBRARY_VERSION, {}, file});
  ASSERT_EQ(h.set("/Port/Network/MTU", "9000"), 0);
  const std::string kept = *StateFile(path_).read();

  g_fsync_fails = true;
  EXPECT_EQ(h.set("/Port/Network/MTU", "1280"), TAVO_STATUS_FAILURE);
  EXPECT_NE(h.last_status().second.find("fsync: Input/output error"), std::string::npos)
      << h.last_status().second;
  EXPECT_EQ(h.action("/iSCSI/Targets/AddTarget", {"disk1", "10.0.0.9"}), TAVO_STATUS_FAILURE);
  g_fsync_fails = false;
  EXPECT_EQ(h.value("/Port/Network/MTU"), "9000");
  EXPECT_EQ(h.model().tree.resolve("/iSCSI/Targets/disk1", 1), nullptr);
  EXPECT_EQ(*StateFile(path_).read(), kept);
  EXPECT_EQ(h.set("/Port/Network/MTU", "1280"), 0);
  EXPECT_NE(*StateFile(path_).read(), kept);
}

TEST_F(TavosimHandlerState, UnwritableStateRefusesAndUndoes) {
  Driver h(HandlerConfig{TAVO_LIBRARY_VERSION, {}, StateFile(dir_ + "/missing/state.json")});
  EXPECT_EQ(h.set("/Port/Network/MTU", "9000"), TAVO_STATUS_FAILURE);
  auto [code, text] = h.last_status();
  EXPECT_EQ(code, TAVO_STATUS_FAILURE);
  EXPECT_NE(text.find("cannot write the state file"), std::string::npos) << text;
  EXPECT_EQ(h.value("/Port/Network/MTU"), "1500");
  std::vector<node_tag_t> created;
  EXPECT_EQ(h.action("/iSCSI/Targets/AddTarget", {"disk1", "10.0.0.9"}, &created),
            TAVO_STATUS_FAILURE);
  EXPECT_TRUE(created.empty());
  EXPECT_EQ(h.model().tree.resolve("/iSCSI/Targets/disk1", 1), nullptr);
  EXPECT_TRUE(h.model().persistent.empty());
}

}  // namespace
}  // namespace tavosim
