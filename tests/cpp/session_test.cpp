// SPDX-License-Identifier: MIT
// The C++ API against a small daemon double: sessions, errors and their
// codes, path lookup, arguments refused before sending, and answers of the
// daemon that the C layer hands on unbounded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tavo/tavo.hpp>
#include <type_traits>
#include <vector>

#include "net.h"
#include "peer.h"
#include "private_ns.h"
#include "scoped_env.h"
#include "tavo_settings.h"
#include "tree_double.h"

namespace {

using tavo_test::TreeDouble;

// These four checks pin the ownership rule at compile time: a session is the one owner of its
// connection, so a copy would leave two objects closing the same one. The moves must be noexcept
// as well, so that handing a session on cannot fail halfway.
static_assert(!std::is_copy_constructible_v<tavo::Session>);
static_assert(!std::is_copy_assignable_v<tavo::Session>);
static_assert(std::is_nothrow_move_constructible_v<tavo::Session>);
static_assert(std::is_nothrow_move_assignable_v<tavo::Session>);

// One entry of the double's tree. SetUp fills it by position, so a field added or moved here
// shifts the initialisers there. The link between two nodes is stored twice, as parent below and
// as a child tag above, and the two must agree, since different requests read them.
struct Node {
  node_tag_t parent;
  std::string name;
  int kind;  // 1 group, 2 property, 3 action
  std::string value;
  bool readonly = false;
  std::vector<node_tag_t> children;
};

// root(1) { Adapter(2) { Serial(3, read-only) }  Port(4) { Speed(5)  Ping(6) } }
class SessionTest : public ::testing::Test {
 protected:
  // The root has parent 0, which is no key of nodes_. Tests change this tree through set calls,
  // but gtest builds a new fixture for each test, so every test starts from these six nodes.
  void SetUp() override {
    nodes_ = {{1, {0, "root", 1, "", false, {2, 4}}},     {2, {1, "Adapter", 1, "", false, {3}}},
              {3, {2, "Serial", 2, "ZT-0042", true, {}}}, {4, {1, "Port", 1, "", false, {5, 6}}},
              {5, {4, "Speed", 2, "1000", false, {}}},    {6, {4, "Ping", 3, "", false, {}}}};
    daemon_ = std::make_unique<TreeDouble>(
        [this](const api_req &q, api_resp &r) { return answer(q, r); });
    // A fatal failure in SetUp keeps gtest from running the test body, so no test talks to a
    // double that is not listening.
    ASSERT_TRUE(daemon_->listening());
  }
  void TearDown() override {
    if (tavo_client_initialized) TAVO_exit();  // a failed test must not leak its session
  }

  // The daemon's side: a status for every request, and the last status.
  bool answer(const api_req &q, api_resp &r);
  // Records the code and text for a later last-status request and returns the code, so a handler
  // can fill its status field and remember it in one expression. ok() goes through here too, so a
  // success overwrites an earlier failure.
  TAVO_status_t fail(TAVO_status_t code, const std::string &text) {
    last_code_ = code;
    last_text_ = text;
    return code;
  }

  std::map<node_tag_t, Node> nodes_;
  std::unique_ptr<TreeDouble> daemon_;
  TAVO_status_t last_code_ = 0;
  std::string last_text_ = "Success";
  // Knobs for answers that a sound daemon would not give.
  std::optional<unsigned> child_count_;
  // Optional rather than a plain int, because zero and negative counts are themselves answers
  // worth injecting; an empty optional means the regular count.
  std::optional<int> instance_count_;
  std::optional<int> param_count_;
  // When set, a property read is answered with this status and the text "injected", although the
  // value is still filled in.
  std::optional<TAVO_status_t> get_status_;
  bool close_on_get_ = false;
  // How the last-status request fares: answered, refused with a status, or
  // the connection closed instead of an answer.
  enum class LastStatusAnswer { kAnswer, kRefuse, kClose } last_status_answer_{};
  // Tag 2 then reports 3 as its parent and every other known tag reports 2, so a climb from 3 goes
  // 3, 2, 3, 2 and never meets the root.
  bool parents_in_a_cycle_ = false;
  // Fills description, parameter name and last-status fields to their last byte with one letter,
  // leaving no terminator inside the field.
  bool unterminated_texts_ = false;
};

// Picks the union member by request number, fills the response in place and returns true to have
// it sent; false closes the connection instead. Where a tag is unknown, several cases leave the
// response as it was handed in, so a test that needs a defined failure should use a case that
// calls fail().
bool SessionTest::answer(const api_req &q, api_resp &r) {
  // The pointer leads into nodes_ itself, so a write through it, as in the set request, is seen by
  // later requests. An unknown tag gives null.
  auto find = [&](node_tag_t t) -> Node * {
    auto it = nodes_.find(t);
    return it == nodes_.end() ? nullptr : &it->second;
  };
  auto ok = [&] { return fail(0, "Success"); };
  const auto &u = q.api_req_u;
  switch (q.api_number) {
    case TAVO_API_INIT:
      r.api_resp_u.status = 0;
      break;
    case TAVO_API_GET_NODE_TAG: {
      // Failure is recorded first and replaced by ok() on a match. Looking up "Nope" under tag 2
      // compares it with "Serial" alone, finds nothing, and leaves "no such node" as the last
      // status.
      r.api_resp_u.gnt.status = fail(TAVO_STATUS_INVALID_VALUE, "no such node");
      if (Node *p = find(u.gnt.parent))
        for (node_tag_t c : p->children)
          if (nodes_[c].name == u.gnt.name) {
            r.api_resp_u.gnt.ret_node = c;
            r.api_resp_u.gnt.status = ok();
          }
      break;
    }
    case TAVO_API_GET_NODE_NAME:
      if (Node *n = find(u.gnn.tag)) {
        std::strncpy(r.api_resp_u.gnn.name, n->name.c_str(), TAVO_NAME_LEN - 1);
        r.api_resp_u.gnn.status = ok();
      } else {
        r.api_resp_u.gnn.status = fail(TAVO_STATUS_INVALID_VALUE, "no such tag");
      }
      break;
    case TAVO_API_GET_CHILD_TAGS:
      if (Node *n = find(u.gct.tag)) {
        // All slots are written, with 2 after the real children: for the root the array reads 2,
        // 4, 2, 2 and so on. An inflated count therefore still meets filled entries.
        for (std::size_t i = 0; i < TAVO_MAX_CHILD_TAGS; ++i)
          r.api_resp_u.gct.tags[i] = i < n->children.size() ? n->children[i] : 2;
        // The count is independent of the array above, which lets a test announce more children
        // than the answer can hold.
        r.api_resp_u.gct.count = child_count_.value_or(static_cast<unsigned>(n->children.size()));
        r.api_resp_u.gct.status = ok();
      }
      break;
    case TAVO_API_GET_PARENT_TAG:
      if (Node *n = find(u.gpt.tag)) {
        r.api_resp_u.gpt.parent = parents_in_a_cycle_ ? (u.gpt.tag == 2 ? 3 : 2) : n->parent;
        r.api_resp_u.gpt.status = ok();
      }
      break;
    case TAVO_API_GET_NODE_DESCRIPTION:
      if (Node *n = find(u.gnd.node)) {
        TAVO_node_info &info = r.api_resp_u.gnd.node_info;
        if (unterminated_texts_)
          std::memset(info.node_desc, 'd', sizeof info.node_desc);
        else
          std::snprintf(info.node_desc, sizeof info.node_desc, "The %s node", n->name.c_str());
        info.node_type = static_cast<unsigned char>(n->kind);
        // Properties get data type 2, which the client reports as integer; groups and actions get
        // 0.
        info.data_type = n->kind == 2 ? 2 : 0;
        info.minval = 10;
        info.maxval = 10000;
        r.api_resp_u.gnd.status = ok();
      }
      break;
    case TAVO_API_GET_VALID_INSTANCES:
      // The array is filled to its end whatever count says. With the default count of 2 the client
      // sees instances 0 and 1.
      for (int i = 0; i < TAVO_MAX_INSTANCES; ++i) r.api_resp_u.gvi.instance_array[i] = i;
      r.api_resp_u.gvi.count = instance_count_.value_or(2);
      r.api_resp_u.gvi.status = ok();
      break;
    case TAVO_API_GET_PROPERTY_VAL:
      // Leaves before fail() or ok() runs, so the recorded last status remains that of the
      // previous request.
      if (close_on_get_) return false;
      if (Node *n = find(u.gpv.tag)) {
        std::strncpy(r.api_resp_u.gpv.val, n->value.c_str(), TAVO_VALUE_LEN - 1);
        // The injected status goes through fail(), so the last-status request that follows an
        // error reports the same code.
        r.api_resp_u.gpv.status = get_status_ ? fail(*get_status_, "injected") : ok();
      }
      break;
    case TAVO_API_SET_PROPERTY_VAL:
      if (Node *n = find(u.spv.tag)) {
        // The refusal leaves the stored value alone and puts the node's name in the text, for
        // instance "Serial is read only".
        if (n->readonly) {
          r.api_resp_u.spv.status = fail(TAVO_STATUS_READONLY, n->name + " is read only");
        } else {
          // Takes the value up to its terminator and ignores the length sent along, which is why
          // tests check the len field of the request separately.
          n->value = u.spv.val;
          r.api_resp_u.spv.status = ok();
        }
      }
      break;
    case TAVO_API_GET_PARAM_INFO: {
      auto &gpi = r.api_resp_u.gpi;
      gpi.count = param_count_.value_or(2);
      // Six records are written even when count says 2, so a test that raises the count finds real
      // contents in each of them.
      for (int k = 0; k < 6; ++k) {
        // Records lie back to back in a byte array and their fields are reached by offset: the
        // flag at 0, the name from 1, the description from 36, the type at 1734, the bounds at
        // 1991 and 1995. These offsets must match what the client's decoder reads.
        char *rec = gpi.param_info + k * TAVO_PARAM_RECORD_LEN;
        rec[0] = k == 0;  // the first is mandatory
        if (unterminated_texts_)
          std::memset(rec + 1, 'n', TAVO_NAME_LEN);
        else
          std::snprintf(rec + 1, TAVO_NAME_LEN, "P%d", k + 1);
        // Written after the name, so an unterminated name is followed directly by this text; a
        // reader that ran past the name field would pick up "parameter".
        std::snprintf(rec + 36, TAVO_DESC_LEN, "parameter %d", k + 1);
        rec[1734] = k == 0 ? 4 : 2;
        int lo = 1, hi = 10;
        // Copied bytewise because an offset such as 1991 need not be aligned for an int.
        std::memcpy(rec + 1991, &lo, 4);
        std::memcpy(rec + 1995, &hi, 4);
      }
      gpi.status = ok();
      break;
    }
    case TAVO_API_DO_ACTION:
      r.api_resp_u.da.tavo_new_tags[0] = 40;
      r.api_resp_u.da.tavo_new_tags[1] = 41;
      r.api_resp_u.da.status = ok();
      break;
    case TAVO_API_GET_PERSISTENT_NODES:
      r.api_resp_u.gpn.gtags[0] = 40;
      r.api_resp_u.gpn.count = 1;
      r.api_resp_u.gpn.status = ok();
      break;
    case TAVO_API_GET_PERSISTENCE_INFO: {
      auto &p = r.api_resp_u.gperi;
      p.context = 4;
      p.action = 6;
      // Eleven bytes hold two terminated values: eight characters and a NUL for the address, then
      // "3" and its NUL.
      std::memcpy(p.param_info,
                  "10.0.0.1\0"
                  "3\0",
                  11);
      p.status = ok();
      break;
    }
    case TAVO_API_REFRESH_GROUP:
      r.api_resp_u.rg.status = ok();
      break;
    case TAVO_API_GET_LAST_STATUS: {
      if (last_status_answer_ == LastStatusAnswer::kClose) return false;
      auto &g = r.api_resp_u.gls;
      // Set directly and not through fail(), so the refusal does not replace the status recorded
      // for the call under test.
      if (last_status_answer_ == LastStatusAnswer::kRefuse) g.status = TAVO_STATUS_IN_USE;
      // This case must not call ok(): that would reset the record to "Success" before it is read
      // here.
      g.last_status_code = last_code_;
      if (unterminated_texts_)
        std::memset(g.last_status_string, 'x', sizeof g.last_status_string);
      else
        std::strncpy(g.last_status_string, last_text_.c_str(), TAVO_STATUS_STRING_LEN - 1);
      break;
    }
  }
  return true;
}

// The error a call throws, or nullopt when it throws none.
template <typename F>
std::optional<tavo::Error> error_of(F &&f) {
  // Other exception types pass through and fail the test in gtest, so an empty result means that
  // the call really returned.
  try {
    f();
  } catch (const tavo::Error &e) {
    return e;
  }
  return std::nullopt;
}

TEST(SessionNoDaemon, ThrowsTheLoopbackStatus) {
  // A port that was free a moment ago: nothing listens there now.
  const int probe = tavo_test::listen_loopback(0);
  ASSERT_GE(probe, 0);
  tavo_test::ScopedEnv port("TAVO_TCP_PORT", std::to_string(tavo_test::local_port(probe)));
  // Both port lookups come before the close below, because they ask the open socket for its port.
  const std::string port_text = std::to_string(tavo_test::local_port(probe));
  ::close(probe);
  auto e = error_of([] { tavo::Session s; });
  // Must be the fatal form: the lines below dereference the optional, which is undefined when it
  // is empty. The same holds for the other tests.
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), TAVO_STATUS_INVALID_LO_ADDRESS);
  // The status text stays; the reason follows it and names the port.
  EXPECT_EQ(e->what(), std::string(tavo_error_strings[TAVO_STATUS_INVALID_LO_ADDRESS]) +
                           ": no daemon answers on 127.0.0.1 port " + port_text);
  EXPECT_EQ(e->reason(), TAVO_REASON_NO_DAEMON);
  EXPECT_FALSE(e->last_status());
  // No connection was ever made, so none counts as lost; the timeout test below, where the peer
  // did accept, expects the opposite.
  EXPECT_FALSE(e->connection_lost());
  EXPECT_EQ(tavo_client_initialized, 0);
}

// The timeout option bounds the handshake: a daemon that accepts and says
// nothing costs the constructor the bound, not for ever. The bound is the
// session's own: the process-wide one stays as it was.
TEST(SessionTimeout, BoundsTheHandshakeAndRefusesANegativeOne) {
  using namespace std::chrono_literals;
  // The handler writes nothing back and just waits for the client to hang up, so the handshake can
  // end by its own time limit alone.
  tavo_test::Peer silent(0, [](int fd) { (void)tavo_test::closed_by_peer(fd, 20000); });
  ASSERT_TRUE(silent.listening());
  tavo_test::ScopedEnv port("TAVO_TCP_PORT", std::to_string(silent.port()));
  const int process_bound = tavo::settings::timeout_ms();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto e = error_of([] { tavo::Session s(200ms); });
  // Both captures are fetched before the first fatal check, since an early return would otherwise
  // leave the output streams redirected.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // a session writes no line
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), TAVO_STATUS_FAILURE);
  EXPECT_EQ(e->reason(), TAVO_REASON_TIMEOUT);
  EXPECT_TRUE(e->connection_lost());
  EXPECT_NE(std::string(e->what()).find("within 0.2 s"), std::string::npos) << e->what();
  EXPECT_EQ(tavo_client_initialized, 0);

  // The status code is the same as for the timeout above; the reason is what tells a refused
  // argument from a silent daemon.
  e = error_of([] { tavo::Session s(-1ms); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), TAVO_STATUS_FAILURE);
  EXPECT_EQ(e->reason(), TAVO_REASON_BAD_ARGUMENT);
  EXPECT_EQ(tavo_client_initialized, 0);
  EXPECT_EQ(tavo::settings::timeout_ms(), process_bound);
}

// A session owns its connection: moving hands it on, closing ends it, and
// the process-wide connection of TAVO_init is not touched.
TEST_F(SessionTest, ASessionThatMovesAndEnds) {
  // Held in an optional so that the moved-from object can be destroyed at a chosen moment, while
  // its successor is still in use.
  std::optional<tavo::Session> a(std::in_place);
  EXPECT_TRUE(a->live());
  EXPECT_EQ(tavo_client_initialized, 0);
  EXPECT_EQ(daemon_->count(TAVO_API_INIT), 1);

  // Moves the session out of the optional, not the optional itself, so a still holds an object and
  // may be asked whether it is live.
  tavo::Session b = std::move(*a);
  EXPECT_FALSE(a->live());
  EXPECT_TRUE(b.live());
  // The moved-from session calls nothing.
  auto moved = error_of([&] { (void)a->node_name(1); });
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->code(), TAVO_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(daemon_->count(TAVO_API_GET_NODE_NAME), 0);
  a.reset();  // destroying a moved-from session ends nothing
  // Would fail if the destructor of the moved-from session had closed the connection that b now
  // holds.
  EXPECT_EQ(b.node_name(1), "root");

  tavo::Session c = std::move(b);
  b = std::move(c);  // move assignment hands the connection back
  EXPECT_TRUE(b.live());
  EXPECT_FALSE(c.live());
  b.close();
  // The second close must do nothing, as the connection is already gone.
  b.close();
  EXPECT_FALSE(b.live());

  tavo::Session again;  // a new session after the last one ended
  EXPECT_EQ(again.node_name(4), "Port");
  // One handshake for the first session and one for this one; the three moves in between sent
  // none.
  EXPECT_EQ(daemon_->count(TAVO_API_INIT), 2);
}

TEST_F(SessionTest, CallsReadAndWriteThroughTheCLayer) {
  tavo::Session s;
  EXPECT_EQ(s.child_tags(1), (std::vector<node_tag_t>{2, 4}));
  EXPECT_EQ(s.parent_tag(3), 2);
  EXPECT_EQ(s.node_tag(4, "Speed", tavo::Kind::property), 5);
  // The kind argument travels as the request's type number, 2 for a property.
  EXPECT_EQ(daemon_->last(TAVO_API_GET_NODE_TAG).api_req_u.gnt.type, 2);
  EXPECT_EQ(s.get(2, 3), "ZT-0042");
  s.set(4, 5, "100");
  EXPECT_EQ(s.get(4, 5), "100");
  // The length counts the three characters of "100" without a terminator.
  EXPECT_EQ(daemon_->last(TAVO_API_SET_PROPERTY_VAL).api_req_u.spv.len, 3);

  tavo::NodeInfo info = s.describe(5);
  EXPECT_EQ(info.description, "The Speed node");
  EXPECT_EQ(info.kind, tavo::Kind::property);
  EXPECT_EQ(info.data_type, tavo::DataType::integer);
  EXPECT_EQ(info.minval, 10);
  EXPECT_EQ(info.maxval, 10000);

  std::vector<tavo::Param> params = s.params(6);
  // The double fills six records, so a size of 2 shows that the count decides.
  ASSERT_EQ(params.size(), 2u);
  EXPECT_TRUE(params[0].mandatory);
  EXPECT_EQ(params[0].name, "P1");
  EXPECT_EQ(params[0].type, tavo::DataType::ipv4);
  EXPECT_FALSE(params[1].mandatory);
  EXPECT_EQ(params[1].description, "parameter 2");
  EXPECT_EQ(params[1].minval, 1);
  EXPECT_EQ(params[1].maxval, 10);

  EXPECT_EQ(s.instances(1, "Port"), (std::vector<int>{0, 1}));
  EXPECT_EQ(s.persistent_nodes(), (std::vector<node_tag_t>{40}));
  tavo::Persistence p = s.persistence(40);
  EXPECT_EQ(p.action, 6);
  EXPECT_EQ(p.context, 4);
  EXPECT_EQ(p.params[0], "10.0.0.1");
  EXPECT_EQ(p.params[1], "3");
  // Values that the stored block does not mention come back as empty strings.
  EXPECT_EQ(p.params[5], "");
  s.refresh(2);
  EXPECT_EQ(daemon_->last(TAVO_API_REFRESH_GROUP).api_req_u.rg.grp_tag, 2);
  tavo::LastStatus st = s.last_status();
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(st.text, "Success");
}

TEST_F(SessionTest, RunSendsTheRowsAndReturnsTheCreatedTags) {
  tavo::Session s;
  std::vector<std::string> rows = {"10.0.0.1", "", "3"};
  EXPECT_EQ(s.run(4, 6, rows), (std::vector<tag_t>{40, 41}));
  tavo_do_action_req sent = daemon_->last(TAVO_API_DO_ACTION).api_req_u.da;
  EXPECT_EQ(sent.context_group_tag, 4);
  EXPECT_EQ(sent.action, 6);
  EXPECT_EQ(sent.flag, 1);
  // Rows are sent as terminated strings back to back, and an empty row is a lone NUL, which keeps
  // later rows in their place. The literal spells out five rows in 14 bytes; its implicit NUL
  // stands for the sixth and is left out of the comparison.
  const char block[] =
      "10.0.0.1\0\0"
      "3\0\0\0";
  EXPECT_EQ(std::memcmp(sent.params, block, sizeof block - 1), 0);
  EXPECT_TRUE(s.run(4, 6).size() == 2);  // no parameters: six empty rows

  // By path, in the group the path reached the action from, by position or
  // by name (the action's parameters are P1 .. P6, two of them declared).
  struct Case {
    const char *what;
    std::function<std::vector<tag_t>()> run;
    // Twelve bytes just fit the longest case: 11 written out and the literal's own NUL. A longer
    // row needs a larger array.
    const char block[12];
  } cases[] = {
      {"by position",
       [&] {
         return s.run("/Port/Ping", {"10.0.0.1", "3"});
       },
       "10.0.0.1\0"
       "3\0"},
      {"by name",
       [&] {
         // The names come in reverse order, yet the block must follow the action's own parameter
         // order.
         return s.run("/Port/Ping", {{"P2", "3"}, {"P1", "10.0.0.1"}});
       },
       "10.0.0.1\0"
       "3\0"},
      {"one name, the other empty",
       [&] {
         // The parameter left out is still sent as an empty row; without it "3" would arrive as
         // P1.
         return s.run("/Port/Ping", {{"P2", "3"}});
       },
       "\0"
       "3\0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), (std::vector<tag_t>{40, 41}));
    sent = daemon_->last(TAVO_API_DO_ACTION).api_req_u.da;
    EXPECT_EQ(sent.context_group_tag, 4);
    EXPECT_EQ(sent.action, 6);
    // n is the first row with its NUL, and the sum adds the second row with its own: 9 + 1 + 1 =
    // 11 bytes for the address cases, 1 + 1 + 1 = 3 for the last.
    const std::size_t n = std::strlen(c.block) + 1;
    EXPECT_EQ(std::memcmp(sent.params, c.block, n + std::strlen(c.block + n) + 1), 0);
  }
  // Taken after the valid runs, so the check at the end measures just the two refused calls: an
  // unknown name and a name given twice.
  const int runs = daemon_->count(TAVO_API_DO_ACTION);
  for (auto bad : {std::function<void()>([&] {
                     (void)s.run("/Port/Ping", {{"Nope", "1"}});
                   }),
                   std::function<void()>([&] {
                     (void)s.run("/Port/Ping", {{"P1", "1"}, {"P1", "2"}});
                   })}) {
    auto e = error_of(bad);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), TAVO_STATUS_INVALID_VALUE);
    EXPECT_EQ(e->where(), "\"/Port/Ping\"");
  }
  EXPECT_EQ(daemon_->count(TAVO_API_DO_ACTION), runs);  // neither was run
}

TEST_F(SessionTest, ErrorsCarryTheCodeTextAndTheDaemonsLastStatus) {
  tavo::Session s;
  auto readonly = error_of([&] { s.set(2, 3, "X"); });
  ASSERT_TRUE(readonly);
  EXPECT_EQ(readonly->code(), TAVO_STATUS_READONLY);
  // The message is built from the status text, the place and the daemon's text; the accessors
  // checked below return these pieces singly.
  EXPECT_STREQ(readonly->what(),
               "Read only property at tag 3: the daemon says \"Serial is read only\"");
  EXPECT_EQ(readonly->text(), "Read only property");
  EXPECT_EQ(readonly->where(), "tag 3");
  ASSERT_TRUE(readonly->last_status());
  EXPECT_EQ(readonly->last_status()->code, TAVO_STATUS_READONLY);
  EXPECT_EQ(readonly->last_status()->text, "Serial is read only");
  EXPECT_FALSE(readonly->connection_lost());

  get_status_ = 42;  // outside the table: a text that names it
  auto odd = error_of([&] { (void)s.get(2, 3); });
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->code(), 42);
  EXPECT_STREQ(odd->what(), "Unknown status 42 at tag 3: the daemon says \"injected\"");
  get_status_.reset();

  // A step of a path names the whole path.
  auto missing = error_of([&] { (void)s.lookup("/Adapter/Nope"); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code(), TAVO_STATUS_INVALID_VALUE);
  EXPECT_STREQ(missing->what(),
               "Invalid Value at \"/Adapter/Nope\": the daemon says \"no such node\"");
  EXPECT_EQ(tavo::status_text(-3), "Unknown status -3");
  for (int code = 0; code < TAVO_STATUS_COUNT; ++code)
    EXPECT_EQ(tavo::status_text(code), tavo_error_strings[code]);

  // A lost connection is no daemon answer: no last status is asked for.
  close_on_get_ = true;
  // Earlier errors in this test have already fetched the last status, so the check compares with
  // this number rather than with zero.
  const int asked = daemon_->count(TAVO_API_GET_LAST_STATUS);
  auto lost = error_of([&] { (void)s.get(2, 3); });
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->code(), TAVO_STATUS_FAILURE);
  EXPECT_TRUE(lost->connection_lost());
  EXPECT_FALSE(lost->last_status());
  EXPECT_EQ(daemon_->count(TAVO_API_GET_LAST_STATUS), asked);
}

// When fetching the daemon's last status fails as well, the call still
// throws, and with its own status: a wrapper that swallowed the error, or
// threw the fetch's status instead, would pass every other test.
TEST_F(SessionTest, AFailedFetchOfTheLastStatusStillThrowsTheCallsStatus) {
  for (auto how : {LastStatusAnswer::kRefuse, LastStatusAnswer::kClose}) {
    SCOPED_TRACE(how == LastStatusAnswer::kRefuse ? "last status refused" : "connection closed");
    // A new session for each round, because the second way of failing ends the connection.
    tavo::Session s;
    last_status_answer_ = how;
    auto e = error_of([&] { s.set(2, 3, "X"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), TAVO_STATUS_READONLY);
    EXPECT_FALSE(e->last_status());
    EXPECT_FALSE(e->connection_lost());  // the call itself was answered
    EXPECT_EQ(e->where(), "tag 3");
    // Even without a daemon text, the error must carry some detail.
    EXPECT_NE(e->detail(), "");
    last_status_answer_ = LastStatusAnswer::kAnswer;
  }
}

TEST_F(SessionTest, PathsResolveNameByNameOrByTag) {
  tavo::Session s;
  // The cases cover an empty path as the root, optional slashes at either end, and a tag as the
  // starting point. For "#3" no parent appears in the path, yet 2 is expected, so the parent has
  // to come from the tree.
  struct Case {
    const char *path;
    node_tag_t parent, tag;
  } cases[] = {
      {"/", 0, 1},          {"", 0, 1},   {"/Adapter", 1, 2},  {"/Adapter/Serial", 2, 3},
      {"Port/Ping/", 4, 6}, {"#3", 2, 3}, {"#2/Serial", 2, 3}, {"#4/", 1, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    tavo::NodeRef ref = s.lookup(c.path);
    EXPECT_EQ(ref.parent, c.parent);
    EXPECT_EQ(ref.tag, c.tag);
  }
  EXPECT_EQ(s.resolve("/Port/Speed"), 5);
  EXPECT_EQ(s.get(s.lookup("/Adapter/Serial")), "ZT-0042");
  s.set(s.lookup("/Port/Speed"), "200");
  EXPECT_EQ(s.get(4, 5), "200");
  // The climb runs from 6 over 4 to the root, whose own name does not appear in the path; the root
  // alone is "/".
  EXPECT_EQ(s.path_of(6), "/Port/Ping");
  EXPECT_EQ(s.path_of(1), "/");

  auto unknown = error_of([&] { (void)s.resolve("/Adapter/Nope"); });
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->code(), TAVO_STATUS_INVALID_VALUE);
  ASSERT_TRUE(unknown->last_status());
  EXPECT_EQ(unknown->last_status()->text, "no such node");

  // Paths that cannot name a node fail before any name is sent.
  const int sent = daemon_->count(TAVO_API_GET_NODE_TAG);
  // The first path begins with a name that exists, and still no request may go out, so the whole
  // path has to be checked before its first step is resolved. The others lack digits after the
  // mark or have a letter behind them.
  for (const char *bad : {"/Adapter//Serial", "#", "#x", "#3x/Serial", "#-"}) {
    SCOPED_TRACE(bad);
    auto e = error_of([&] { (void)s.lookup(bad); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), TAVO_STATUS_INVALID_VALUE);
    EXPECT_FALSE(e->detail().empty());
  }
  EXPECT_EQ(daemon_->count(TAVO_API_GET_NODE_TAG), sent);
}

TEST_F(SessionTest, ParentsInACycleDoNotLoopForEver) {
  parents_in_a_cycle_ = true;
  tavo::Session s;
  // With the cycle on, the climb alternates between 3 and 2; getting an error back shows that it
  // is bounded.
  auto e = error_of([&] { (void)s.path_of(3); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), TAVO_STATUS_INVALID_VALUE);
}

// Where the C layer would cut an argument silently, the call refuses it
// and sends nothing: a cut name can name another node, a cut value is
// another value.
TEST_F(SessionTest, ArgumentsTheFieldsCannotCarryAreRefusedBeforeSending) {
  tavo::Session s;
  // The name pair and the value pair each straddle a limit: 34 and 255 characters go out whole,
  // one more is refused.
  const std::string name34(34, 'n'), name35(35, 'n');
  const std::string value255(255, 'v'), value256(256, 'v');
  struct Case {
    const char *what;
    std::function<void()> call;
    TAVO_status_t code;
    // The number of the request that would have carried the argument; its count must stay at zero.
    int api;
  } cases[] = {
      {"name of 35", [&] { (void)s.node_tag(1, name35); }, TAVO_STATUS_INVALID_SIZE, 101},
      {"path name of 35", [&] { (void)s.resolve("/" + name35); }, TAVO_STATUS_INVALID_SIZE, 101},
      {"instances name of 35", [&] { (void)s.instances(1, name35); }, TAVO_STATUS_INVALID_SIZE,
       110},
      {"value of 256", [&] { s.set(4, 5, value256); }, TAVO_STATUS_INVALID_SIZE, 107},
      {"value with NUL", [&] { s.set(4, 5, std::string("a\0b", 3)); }, TAVO_STATUS_INVALID_VALUE,
       107},
      {"seven parameters", [&] { (void)s.run(4, 6, std::vector<std::string>(7, "x")); },
       TAVO_STATUS_INVALID_SIZE, 109},
      {"parameter of 256",
       [&] {
         (void)s.run(4, 6, std::vector<std::string>{"x", value256});
       },
       TAVO_STATUS_INVALID_SIZE, 109},
  };
  // This loop has to run before the accepted calls further down, which send requests 101 and 107
  // and would spoil the zero counts.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto e = error_of(c.call);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), c.code);
    // The call was refused locally, so there is no daemon status to attach.
    EXPECT_FALSE(e->last_status());
    EXPECT_EQ(daemon_->count(c.api), 0);
  }
  // The longest texts the fields carry go out whole.
  EXPECT_THROW((void)s.node_tag(1, name34), tavo::Error);  // no such node, but sent
  EXPECT_EQ(std::string(daemon_->last(101).api_req_u.gnt.name), name34);
  s.set(4, 5, value255);
  EXPECT_EQ(std::string(daemon_->last(107).api_req_u.spv.val), value255);
  EXPECT_EQ(daemon_->last(107).api_req_u.spv.len, 255);
}

TEST_F(SessionTest, CountsAndTextsFromTheDaemonStayWithinTheirArrays) {
  tavo::Session s;
  child_count_ = 5000;  // more than the 1070 entries of the answer
  EXPECT_EQ(s.child_tags(1).size(), static_cast<std::size_t>(TAVO_MAX_CHILD_TAGS));
  instance_count_ = 2000;
  EXPECT_EQ(s.instances(1, "Port").size(), static_cast<std::size_t>(TAVO_MAX_INSTANCES));
  // A negative count must read as no entries; converted to an unsigned size it would become huge.
  instance_count_ = -3;
  EXPECT_TRUE(s.instances(1, "Port").empty());
  param_count_ = -1;
  EXPECT_TRUE(s.params(6).empty());
  param_count_ = 9;
  // Nine announced records are cut to the six that the answer has room for.
  EXPECT_EQ(s.params(6).size(), 6u);

  unterminated_texts_ = true;  // fields filled to their last byte, no NUL
  // The expected length is the whole field, so the text must be read up to the field's size and
  // not up to a NUL, which would lie somewhere beyond it.
  EXPECT_EQ(s.describe(2).description, std::string(TAVO_DESC_LEN, 'd'));
  EXPECT_EQ(s.params(6)[0].name, std::string(TAVO_NAME_LEN, 'n'));
  EXPECT_EQ(s.last_status().text, std::string(TAVO_STATUS_STRING_LEN, 'x'));
}

}  // namespace
