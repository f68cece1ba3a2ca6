// SPDX-License-Identifier: MIT
// Each request call against the fake daemon: the request frame byte for
// byte, and what lands in the caller's storage from a scripted response.
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client_fixture.h"

namespace tavo_test {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Fill for the caller's storage before a call: a byte that still holds 0x5a afterwards was not
// written.
constexpr unsigned char kSentinel = 0x5a;

// Gives the word a signed value travels as: negatives wrap modulo 2^32, so -2 becomes 0xfffffffe.
std::uint32_t u32(int v) {
  return static_cast<std::uint32_t>(v);
}

// Starts each test with an initialised client, so the handshake is already recorded as the
// daemon's first request and the test's own calls come after it.
class CallsTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // A skip inside the base SetUp returns only from that function; without this check init()
    // would still run.
    if (IsSkipped()) return;
    init();
  }
  FakeDaemon &d() { return *daemon_; }
  // Queues one reply, so it has to come before the call it is meant for. Tests that queue nothing
  // rely on the daemon's own reply, which they expect to give SUCCESS.
  void answer(const Frame &f) { d().push(Answer::frame_of(f)); }
};

// A failed argument check returns FAILURE, sends nothing and prints nothing.
TEST_F(CallsTest, RefusedArgumentsSendNothing) {
  char name[TAVO_NAME_LEN] = "n";
  char text[TAVO_STATUS_STRING_LEN];
  node_tag_t tag = 0, tags[TAVO_MAX_NEW_TAGS];
  unsigned count = 0;
  int icount = 0, instances[TAVO_MAX_INSTANCES];
  TAVO_status_t code = 0;
  // Each entry spoils one argument and keeps the others acceptable, so a FAILURE points at that
  // argument. Types 8 and -1 lie just outside the accepted 0 to 7. A null tag array for
  // TAVO_do_action is absent because that call accepts it.
  const std::function<TAVO_status_t()> calls[] = {
      [&] { return TAVO_get_last_status(nullptr, text); },
      [&] { return TAVO_get_last_status(&code, nullptr); },
      [&] { return TAVO_get_node_tag(0, nullptr, &tag, 0); },
      [&] { return TAVO_get_node_tag(0, name, nullptr, 0); },
      [&] { return TAVO_get_node_tag(0, name, &tag, 8); },
      [&] { return TAVO_get_node_tag(0, name, &tag, -1); },
      [&] { return TAVO_get_node_name(0, nullptr, 0); },
      [&] { return TAVO_get_node_name(0, name, 8); },
      [&] { return TAVO_get_node_name(0, name, INT_MIN); },
      [&] { return TAVO_get_child_tags(0, nullptr, &count, 0); },
      [&] { return TAVO_get_child_tags(0, tags, nullptr, 0); },
      [&] { return TAVO_get_child_tags(0, tags, &count, 99); },
      [&] { return TAVO_get_child_tags(0, tags, &count, -1); },
      [&] { return TAVO_get_parent_tag(0, nullptr); },
      [&] { return TAVO_get_node_description(0, nullptr); },
      [&] { return TAVO_get_valid_instances(0, nullptr, instances, &icount); },
      [&] { return TAVO_get_valid_instances(0, name, nullptr, &icount); },
      [&] { return TAVO_get_valid_instances(0, name, instances, nullptr); },
      [&] { return TAVO_get_property_val(0, 0, nullptr, 10); },
      [&] { return TAVO_get_property_val(0, 0, text, 0); },
      [&] { return TAVO_get_property_val(0, 0, text, -1); },
      [&] { return TAVO_set_property_val(0, 0, nullptr, 0); },
      [&] { return TAVO_set_property_val(0, 0, text, -1); },
      [&] { return TAVO_do_action(0, 0, nullptr, tags); },
      [&] { return TAVO_get_param_info(0, nullptr); },
      [&] { return TAVO_get_persistent_nodes(nullptr, &icount); },
      [&] { return TAVO_get_persistent_nodes(tags, nullptr); },
      [&] { return TAVO_get_persistence_info(0, nullptr); },
  };
  // FAILURE alone would not tell a refused argument from a failed exchange. A failed exchange
  // prints a message and shuts the connection, so the empty output and the unchanged request count
  // are what separate the two.
  CaptureStdout();
  for (std::size_t i = 0; i < std::size(calls); ++i)
    EXPECT_EQ(calls[i](), TAVO_STATUS_FAILURE) << "call " << i;
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(d().request_count(), 1u);  // the handshake only
}

// ---- tree navigation --------------------------------------------------------

TEST_F(CallsTest, NodeTypeSelectorsAtTheEdgesAreSent) {
  char name[TAVO_NAME_LEN];
  node_tag_t tag, tags[TAVO_MAX_CHILD_TAGS];
  unsigned count;
  struct Call {
    int api;
    // Where the type word sits in the request. For TAVO_get_node_tag it follows the name: 8 plus
    // the 35-byte name padded to 36 gives 44. The other two calls send no name, so it is at 8.
    std::size_t type_offset;
    std::function<TAVO_status_t(int)> run;
  };
  const Call calls[] = {
      {TAVO_API_GET_NODE_TAG, 44,
       [&](int t) { return TAVO_get_node_tag(3, const_cast<char *>("eth"), &tag, t); }},
      {TAVO_API_GET_NODE_NAME, 8, [&](int t) { return TAVO_get_node_name(3, name, t); }},
      {TAVO_API_GET_CHILD_TAGS, 8, [&](int t) { return TAVO_get_child_tags(3, tags, &count, t); }},
  };
  for (const Call &c : calls) {
    // The two ends of the accepted range; the test above shows that -1 and 8 are refused.
    for (int type : {0, 7}) {
      SCOPED_TRACE(testing::Message() << "api " << c.api << " type " << type);
      EXPECT_EQ(c.run(type), TAVO_STATUS_SUCCESS);
      const RequestBytes raw = last_request();
      EXPECT_EQ(be32_at(raw.data(), 0), u32(c.api));
      EXPECT_EQ(be32_at(raw.data(), 4), 3u);
      EXPECT_EQ(be32_at(raw.data(), c.type_offset), u32(type));
    }
  }
}

TEST_F(CallsTest, NamesAreSentCutTo34Characters) {
  // n34 just fits the 35-byte field with its NUL. n40 is longer by the six capitals, so any of
  // them in the frame shows a cut made too late.
  const std::string n34(34, 'a'), n40 = std::string(34, 'b') + "CUTOFF";
  struct Case {
    std::string name, sent;
  };
  for (const Case &c :
       {Case{"", ""}, Case{"eth0", "eth0"}, Case{n34, n34}, Case{n40, n40.substr(0, 34)}}) {
    SCOPED_TRACE(c.name);
    node_tag_t tag = -1;
    // This reply carries the tag at 4 and the status at 8, while most replies here have the status
    // first.
    answer(Frame::response(TAVO_API_GET_NODE_TAG).be32(4, 1234).be32(8, TAVO_STATUS_INVALID_VALUE));
    EXPECT_EQ(TAVO_get_node_tag(-2, const_cast<char *>(c.name.c_str()), &tag, 5),
              TAVO_STATUS_INVALID_VALUE);
    EXPECT_EQ(tag, 1234);  // written whatever the status
    // The whole frame is compared, so the bytes between the end of the name and the type word at
    // 44 have to match too.
    EXPECT_TRUE(same_frame(last_request(), Frame::request(TAVO_API_GET_NODE_TAG)
                                               .be32(4, u32(-2))
                                               .bytes(8, c.sent.data(), c.sent.size())
                                               .be32(44, 5)));

    // The same cut has to hold for the other call that sends a name. No reply is queued for it,
    // hence SUCCESS.
    int instances[TAVO_MAX_INSTANCES], count = 0;
    EXPECT_EQ(TAVO_get_valid_instances(9, const_cast<char *>(c.name.c_str()), instances, &count),
              TAVO_STATUS_SUCCESS);
    EXPECT_TRUE(same_frame(last_request(), Frame::request(TAVO_API_GET_VALID_INSTANCES)
                                               .be32(4, 9)
                                               .bytes(8, c.sent.data(), c.sent.size())));
  }
}

TEST_F(CallsTest, NodeNameReadBackNeverRunsPastItsField) {
  struct Case {
    std::string field;  // the 35 bytes the daemon sends (shorter: zeros after)
    std::string got;
  };
  const std::string full(TAVO_NAME_LEN, 'N');
  // The second field is built with an explicit length of 6 to keep the NUL inside it; reading must
  // stop there and give "ab". The third has 35 characters and no NUL, so the last one gives way to
  // the terminator and 34 remain.
  for (const Case &c : {Case{"eth0", "eth0"}, Case{std::string("ab\0zzz", 6), "ab"},
                        Case{full, full.substr(0, 34)}}) {
    SCOPED_TRACE(c.got);
    // The name field starts at 4 and is padded to 36 bytes, which puts the status at 40.
    answer(Frame::response(TAVO_API_GET_NODE_NAME)
               .bytes(4, c.field.data(), c.field.size())
               .be32(40, TAVO_STATUS_READONLY));
    // Eight bytes more than the call may write, to catch a write past TAVO_NAME_LEN.
    unsigned char name[TAVO_NAME_LEN + 8];
    std::memset(name, kSentinel, sizeof name);
    EXPECT_EQ(TAVO_get_node_name(77, reinterpret_cast<char *>(name), 2), TAVO_STATUS_READONLY);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(name)), c.got);
    // Only bytes from TAVO_NAME_LEN on are checked: the call may write anywhere inside the
    // caller's 35 bytes, also after the terminator.
    for (std::size_t i = TAVO_NAME_LEN; i < sizeof name; ++i) EXPECT_EQ(name[i], kSentinel) << i;
    EXPECT_TRUE(
        same_frame(last_request(), Frame::request(TAVO_API_GET_NODE_NAME).be32(4, 77).be32(8, 2)));
  }
}

TEST_F(CallsTest, ChildTagsAllWrittenAndCountBounded) {
  struct Case {
    std::uint32_t sent, handed_out;
  };
  // The count is unsigned and is held to the array's 1070 entries, so 1071 gives 1070. 0x80000000
  // would be negative as an int and slip under a signed upper limit.
  for (const Case c :
       {Case{3, 3}, Case{0, 0}, Case{1070, 1070}, Case{1071, 1070}, Case{0x80000000u, 1070}}) {
    SCOPED_TRACE(c.sent);
    // Status at 4, tags from 8, then the count: 8 + 4 * 1070 = 4288.
    Frame f = Frame::response(TAVO_API_GET_CHILD_TAGS).be32(4, TAVO_STATUS_SMALL_ARRAY);
    for (int i = 0; i < TAVO_MAX_CHILD_TAGS; ++i) f.be32(8 + 4 * i, u32(1000 + i));
    f.be32(4288, c.sent);
    answer(f);
    // One entry beyond what the call may fill; its -99 has to survive.
    node_tag_t tags[TAVO_MAX_CHILD_TAGS + 1];
    tags[TAVO_MAX_CHILD_TAGS] = -99;
    unsigned count = 12345;
    EXPECT_EQ(TAVO_get_child_tags(6, tags, &count, 1), TAVO_STATUS_SMALL_ARRAY);
    EXPECT_EQ(count, c.handed_out);
    // The call fills the whole array whatever the count says, even for a count of 0, so a caller
    // must always pass room for TAVO_MAX_CHILD_TAGS entries.
    for (int i = 0; i < TAVO_MAX_CHILD_TAGS; ++i) ASSERT_EQ(tags[i], 1000 + i) << i;
    EXPECT_EQ(tags[TAVO_MAX_CHILD_TAGS], -99);
  }
}

TEST_F(CallsTest, ParentTagWrittenAlsoOnNonZeroStatus) {
  // A negative tag shows that the sign survives the trip through an unsigned word.
  answer(Frame::response(TAVO_API_GET_PARENT_TAG).be32(4, TAVO_STATUS_IN_USE).be32(8, u32(-31)));
  node_tag_t parent = 0;
  EXPECT_EQ(TAVO_get_parent_tag(12, &parent), TAVO_STATUS_IN_USE);
  EXPECT_EQ(parent, -31);
  EXPECT_TRUE(same_frame(last_request(), Frame::request(TAVO_API_GET_PARENT_TAG).be32(4, 12)));

  // The same answer scripted as a record.
  api_resp r{};
  r.api_number = TAVO_API_GET_PARENT_TAG;
  r.api_resp_u.gpt.status = TAVO_STATUS_READONLY;
  r.api_resp_u.gpt.parent = 4096;
  d().push(Answer::frame_of(r));
  EXPECT_EQ(TAVO_get_parent_tag(13, &parent), TAVO_STATUS_READONLY);
  EXPECT_EQ(parent, 4096);
}

TEST_F(CallsTest, NodeDescriptionCopiedWhole) {
  Frame f = Frame::response(TAVO_API_GET_NODE_DESCRIPTION).be32(4, TAVO_STATUS_SUCCESS);
  // The text travels with one character per four-byte word. The 1698 words from 8 end at 6800,
  // where the node type begins. The loop leaves the last of them zero as the terminator.
  for (int i = 0; i < TAVO_DESC_LEN - 1; ++i) f.be32(8 + 4 * i, 'a' + i % 26);
  f.be32(6800, 0xffffffe9u);  // a char unit: only the low 8 bits count
  f.be32(6804, 3).be32(6808, u32(-5)).be32(6812, 70000);
  answer(f);
  TAVO_node_info info;
  // Without the fill, a field the call forgot to set could hold the right value by chance.
  std::memset(&info, kSentinel, sizeof info);
  EXPECT_EQ(TAVO_get_node_description(40, &info), TAVO_STATUS_SUCCESS);
  for (int i = 0; i < TAVO_DESC_LEN - 1; ++i) ASSERT_EQ(info.node_desc[i], 'a' + i % 26) << i;
  EXPECT_EQ(info.node_desc[TAVO_DESC_LEN - 1], '\0');
  // Read back as 233: the type is not sign-extended to -23.
  EXPECT_EQ(info.node_type, 0xe9);
  EXPECT_EQ(info.data_type, 3);
  EXPECT_EQ(info.minval, -5);
  EXPECT_EQ(info.maxval, 70000);
  EXPECT_TRUE(
      same_frame(last_request(), Frame::request(TAVO_API_GET_NODE_DESCRIPTION).be32(4, 40)));
}

TEST_F(CallsTest, ValidInstancesAllWrittenAndCountBounded) {
  struct Case {
    int sent, handed_out;
  };
  // This count is signed, so it is bounded at both ends: 2000 comes back as 1024, and -5 or
  // INT_MIN as 0. A caller can loop up to it without a check of its own.
  for (const Case c : {Case{0, 0}, Case{3, 3}, Case{1024, 1024}, Case{2000, 1024}, Case{-5, 0},
                       Case{INT_MIN, 0}}) {
    SCOPED_TRACE(c.sent);
    // Status at 4, count at 8, instances from 12; here the count comes before the array, unlike in
    // the child tags reply.
    Frame f = Frame::response(TAVO_API_GET_VALID_INSTANCES).be32(4, 2).be32(8, u32(c.sent));
    for (int i = 0; i < TAVO_MAX_INSTANCES; ++i) f.be32(12 + 4 * i, u32(-i));
    answer(f);
    int instances[TAVO_MAX_INSTANCES + 1];
    instances[TAVO_MAX_INSTANCES] = 4242;
    int count = 777;
    EXPECT_EQ(TAVO_get_valid_instances(1, const_cast<char *>("lun"), instances, &count), 2);
    EXPECT_EQ(count, c.handed_out);
    // As with child tags, all 1024 entries are written even when the count handed out is 0.
    for (int i = 0; i < TAVO_MAX_INSTANCES; ++i) ASSERT_EQ(instances[i], -i) << i;
    EXPECT_EQ(instances[TAVO_MAX_INSTANCES], 4242);
  }
}

// ---- properties ---------------------------------------------------------------

TEST_F(CallsTest, PropertyValueBoundedByLenAndField) {
  struct Case {
    int len;
    std::string value;  // the bytes of the response's 256-byte field
    std::string got;
  };
  const std::string v256(256, 'v');
  // The copy ends at whichever comes first: len - 1 characters, 255 characters or the value's NUL.
  // A len of 1 leaves room for the terminator only, and 4 gives "abc". A full field has no NUL of
  // its own, so 256 and 1000 both give 255 characters.
  for (const Case &c :
       {Case{1, "abcdef", ""}, Case{4, "abcdef", "abc"}, Case{1000, v256, v256.substr(0, 255)},
        Case{256, v256, v256.substr(0, 255)}, Case{300, "short", "short"}}) {
    SCOPED_TRACE(c.len);
    answer(Frame::response(TAVO_API_GET_PROPERTY_VAL)
               .be32(4, TAVO_STATUS_VALUE_OUT_OF_RANGE)
               .bytes(8, c.value.data(), c.value.size())
               .be32(264, 999));
    // The 16 extra bytes lie beyond the length the call is told, so a write past len lands in them
    // and is seen.
    std::vector<unsigned char> val(static_cast<std::size_t>(c.len) + 16, kSentinel);
    EXPECT_EQ(TAVO_get_property_val(5, 6, reinterpret_cast<char *>(val.data()), c.len),
              TAVO_STATUS_VALUE_OUT_OF_RANGE);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(val.data())), c.got);
    // Nothing past the terminator is written.
    for (std::size_t i = c.got.size() + 1; i < val.size(); ++i) ASSERT_EQ(val[i], kSentinel) << i;
    // The request holds only the two numbers; len is not sent and is applied by the client when
    // the reply arrives.
    EXPECT_TRUE(same_frame(last_request(),
                           Frame::request(TAVO_API_GET_PROPERTY_VAL).be32(4, 5).be32(8, 6)));
  }
}

TEST_F(CallsTest, SetPropertySendsValueCutAndLenUnchanged) {
  const std::string v300(300, 'p');
  struct Case {
    std::string val;
    int len;
    std::string sent;
  };
  // The value is cut to 255 characters, while len goes out as given. With "x" and INT_MAX one
  // character is sent, which shows that copying stops at the NUL and does not trust len.
  for (const Case &c : {Case{"", 0, ""}, Case{"abc", 3, "abc"},
                        Case{v300, 300, v300.substr(0, 255)}, Case{"x", INT_MAX, "x"}}) {
    SCOPED_TRACE(c.len);
    answer(Frame::response(TAVO_API_SET_PROPERTY_VAL).be32(4, TAVO_STATUS_INVALID_SIZE));
    EXPECT_EQ(TAVO_set_property_val(7, 8, const_cast<char *>(c.val.c_str()), c.len),
              TAVO_STATUS_INVALID_SIZE);
    // The value field spans 12 to 267, so len follows at 268.
    EXPECT_TRUE(same_frame(last_request(), Frame::request(TAVO_API_SET_PROPERTY_VAL)
                                               .be32(4, 7)
                                               .be32(8, 8)
                                               .bytes(12, c.sent.data(), c.sent.size())
                                               .be32(268, u32(c.len))));
  }
}

// ---- actions ----------------------------------------------------------------

TEST_F(CallsTest, DoActionPacksSixRows) {
  struct Case {
    std::vector<std::size_t> lengths;
    std::vector<std::size_t> terminators;
  };
  // Terminators are counted from the start of the packed rows. For lengths 1, 2, 0, 1, 0, 0: A at
  // 0 and its NUL at 1, BB at 2 and 3 with NUL at 4, the empty row's NUL at 5, D at 6 with NUL at
  // 7, then 8 and 9. In the last case each row takes 256 bytes, ending at 1535.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5}},
      {{1, 2, 0, 1, 0, 0}, {1, 4, 5, 7, 8, 9}},
      {{255, 256, 256, 255, 256, 256}, {255, 511, 767, 1023, 1279, 1535}},
  };
  for (const Case &c : cases) {
    char rows[TAVO_MAX_PARAMS][TAVO_VALUE_LEN];
    // Rows are filled without a terminator below, so the zeros set here are what ends the shorter
    // ones.
    std::memset(rows, 0, sizeof rows);
    // The word at 12 is 0 because the call below passes no array for new tags.
    Frame want = Frame::request(TAVO_API_DO_ACTION).be32(4, 21).be32(8, 22).be32(12, 0);
    std::size_t at = 16;
    for (int i = 0; i < TAVO_MAX_PARAMS; ++i) {
      std::memset(rows[i], 'A' + i, c.lengths[i]);  // a 256-character row has no NUL
      const std::size_t n = std::min<std::size_t>(c.lengths[i], 255);
      want.bytes(at, rows[i], n);
      // Rows are packed end to end, not at steps of 256. Stepping over n + 1 bytes leaves one zero
      // byte as the row's terminator.
      at += n + 1;
      // Checks the expected frame itself against the table before it is used to judge the request.
      EXPECT_EQ(at - 1 - 16, c.terminators[i]);
    }
    EXPECT_EQ(TAVO_do_action(21, 22, rows, nullptr), TAVO_STATUS_SUCCESS);
    EXPECT_TRUE(same_frame(last_request(), want));
  }
}

TEST_F(CallsTest, DoActionNewTagsAndFlag) {
  Frame f = Frame::response(TAVO_API_DO_ACTION).be32(4, TAVO_STATUS_MISSING_MANDATORY_PARAM);
  for (int i = 0; i < TAVO_MAX_NEW_TAGS; ++i) f.be32(8 + 4 * i, u32(7 * i + 1));
  char rows[TAVO_MAX_PARAMS][TAVO_VALUE_LEN] = {"a", "b"};

  answer(f);
  // The extra entry keeps its -8 unless the call writes beyond TAVO_MAX_NEW_TAGS.
  std::vector<node_tag_t> tags(TAVO_MAX_NEW_TAGS + 1, -8);
  EXPECT_EQ(TAVO_do_action(1, 2, rows, tags.data()), TAVO_STATUS_MISSING_MANDATORY_PARAM);
  // The flag at 12 tells the daemon whether the caller gave an array for new tags.
  EXPECT_EQ(be32_at(last_request().data(), 12), 1u);
  for (int i = 0; i < TAVO_MAX_NEW_TAGS; ++i) ASSERT_EQ(tags[i], 7 * i + 1) << i;
  EXPECT_EQ(tags[TAVO_MAX_NEW_TAGS], -8);

  // A queued reply serves one call, so it is queued again. It still carries tags, and with a null
  // array the call must drop them and return the status.
  answer(f);
  EXPECT_EQ(TAVO_do_action(1, 2, rows, nullptr), TAVO_STATUS_MISSING_MANDATORY_PARAM);
  EXPECT_EQ(be32_at(last_request().data(), 12), 0u);
}

// The records of one response: record k has bytes that name k, its limits
// in the host's byte order.
Frame param_info_frame(int count) {
  Frame f = Frame::response(TAVO_API_GET_PARAM_INFO).be32(4, 3).be32(8, u32(count));
  for (int k = 0; k < TAVO_MAX_PARAMS; ++k) {
    // Records follow each other without padding: 1 + 35 + 1698 + 1 + 256 + 4 + 4 = 1999 bytes.
    // Record 0 is at 12, record 1 at 2011. The limits are therefore not aligned.
    const std::size_t rec = 12 + static_cast<std::size_t>(k) * 1999;
    // The top bit is set so that a sign-extended read would give a negative number instead of 0x80
    // + k.
    const unsigned char mandatory = static_cast<unsigned char>(0x80 + k);
    const unsigned char datatype = static_cast<unsigned char>(k);
    // Both limits change with k, so a record read at a wrong step gives wrong numbers: k = 2 has
    // -201 and 0x30609. The bytes of the upper limit differ from each other, which exposes a
    // swapped byte order.
    const int lo = -100 * k - 1, hi = 0x10203 * (k + 1);
    f.bytes(rec, &mandatory, 1)
        .fill(rec + 1, static_cast<unsigned char>('n' + k), 35)
        .fill(rec + 36, static_cast<unsigned char>('d' + k), 1698)
        .bytes(rec + 1734, &datatype, 1)
        .fill(rec + 1735, static_cast<unsigned char>('l' + k), 256)
        .bytes(rec + 1991, &lo, 4)
        .bytes(rec + 1995, &hi, 4);
  }
  return f;
}

TEST_F(CallsTest, ParamInfoUnpacksRecordsAtSteps1999) {
  struct Case {
    int sent, stored, unpacked;
  };
  // A count above 6 is stored as 6. A negative one is stored unchanged with nothing unpacked, so a
  // caller has to expect -4 here, whereas TAVO_get_valid_instances would give 0.
  for (const Case c :
       {Case{0, 0, 0}, Case{6, 6, 6}, Case{9, 6, 6}, Case{2, 2, 2}, Case{-4, -4, 0}}) {
    SCOPED_TRACE(c.sent);
    answer(param_info_frame(c.sent));
    TAVO_param_info info;
    std::memset(&info, kSentinel, sizeof info);
    EXPECT_EQ(TAVO_get_param_info(31, &info), 3);
    EXPECT_TRUE(same_frame(last_request(), Frame::request(TAVO_API_GET_PARAM_INFO).be32(4, 31)));
    EXPECT_EQ(info.param_count, c.stored);
    for (int k = 0; k < TAVO_MAX_PARAMS; ++k) {
      const TAVO_param &p = info.params[k];
      // Entries beyond the count must be left as they were; the first field stands for the whole
      // entry.
      if (k >= c.unpacked) {
        EXPECT_EQ(p.mandatory, kSentinel) << "entry " << k << " written";
        continue;
      }
      EXPECT_EQ(p.mandatory, 0x80 + k);
      // The text fields are filled to their last byte and copied without a terminator, so they are
      // compared by explicit length.
      EXPECT_EQ(std::string(p.param_name, 35), std::string(35, 'n' + k));
      EXPECT_EQ(std::string(p.param_desc, 1698), std::string(1698, 'd' + k));
      EXPECT_EQ(p.datatype, k);
      EXPECT_EQ(std::string(p.list, 256), std::string(256, 'l' + k));
      EXPECT_EQ(p.minval, -100 * k - 1);
      EXPECT_EQ(p.maxval, 0x10203 * (k + 1));
    }
  }
}

// ---- persistence --------------------------------------------------------------

TEST_F(CallsTest, PersistentNodesCountBoundedAndOnlyThatManyCopied) {
  struct Case {
    int entry_count;  // the caller's *count on entry, sent as it is
    std::uint32_t sent, handed_out;
  };
  // The count on entry does not limit the result: 1 on entry still gives 2048 tags, so the array
  // must have room for TAVO_MAX_PERSISTENT. 0xffffffff would be -1 as an int and has to be treated
  // as too large.
  for (const Case c : {Case{77, 0, 0}, Case{-1, 5, 5}, Case{0, 2048, 2048}, Case{2048, 3000, 2048},
                       Case{1, 0xffffffffu, 2048}}) {
    SCOPED_TRACE(c.sent);
    Frame f = Frame::response(TAVO_API_GET_PERSISTENT_NODES).be32(4, 1);
    for (int i = 0; i < TAVO_MAX_PERSISTENT; ++i) f.be32(8 + 4 * i, u32(i + 500));
    // The count follows the 2048 tags: 8 + 4 * 2048 = 8200.
    f.be32(8200, c.sent);
    answer(f);
    std::vector<node_tag_t> gtags(TAVO_MAX_PERSISTENT + 1, -3);
    int count = c.entry_count;
    EXPECT_EQ(TAVO_get_persistent_nodes(gtags.data(), &count), 1);
    EXPECT_TRUE(same_frame(
        last_request(), Frame::request(TAVO_API_GET_PERSISTENT_NODES).be32(4, u32(c.entry_count))));
    EXPECT_EQ(count, static_cast<int>(c.handed_out));
    // Unlike child tags, only the counted entries are written. For a count of 5, entries 0 to 4
    // become 500 to 504 and the rest keep -3.
    for (std::size_t i = 0; i < gtags.size(); ++i)
      ASSERT_EQ(gtags[i], i < c.handed_out ? static_cast<int>(i) + 500 : -3) << i;
  }
}

TEST_F(CallsTest, PersistenceInfoMatchesFieldsByName) {
  struct Case {
    const char *what;
    std::vector<std::pair<std::size_t, std::string>> block;  // strings placed at offsets
    std::vector<std::string> params;
  };
  const std::string s300(300, 'X');
  // The block is a run of strings, each starting right after the NUL of the one before. The 300
  // X's end with a NUL at 300, so "two" starts at 301 and "three" at 305. The first is cut to 255
  // characters for the caller, yet reading must go on after its full length. An empty string takes
  // one byte, as at 5 in the last case.
  const Case cases[] = {
      {"zero block", {}, {"", "", "", "", "", ""}},
      {"long first string",
       {{0, s300}, {301, "two"}, {305, "three"}},
       {s300.substr(0, 255), "two", "three", "", "", ""}},
      {"six strings",
       {{0, "a"}, {2, "bb"}, {5, ""}, {6, "d"}, {8, "e"}, {10, "f"}},
       {"a", "bb", "", "d", "e", "f"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Frame f = Frame::response(TAVO_API_GET_PERSISTENCE_INFO)
                  .be32(4, TAVO_STATUS_NOT_IMPLIMENTED)
                  .be32(8, 111)    // context
                  .be32(12, 222);  // action
    // Only the characters are placed; the bytes left zero between them are the terminators.
    for (const auto &[offset, s] : c.block) f.bytes(16 + offset, s.data(), s.size());
    answer(f);
    TAVO_persistency_info info;
    std::memset(&info, kSentinel, sizeof info);
    EXPECT_EQ(TAVO_get_persistence_info(64, &info), TAVO_STATUS_NOT_IMPLIMENTED);
    // The reply has context before action; two different values show a copy made by position
    // instead of by field.
    EXPECT_EQ(info.action, 222);
    EXPECT_EQ(info.context, 111);
    // The storage was filled with 0x5a, so an empty result means the terminator was really
    // written.
    for (int i = 0; i < TAVO_MAX_PARAMS; ++i) EXPECT_EQ(std::string(info.params[i]), c.params[i]);
    EXPECT_TRUE(
        same_frame(last_request(), Frame::request(TAVO_API_GET_PERSISTENCE_INFO).be32(4, 64)));
  }
}

TEST_F(CallsTest, RefreshGroup) {
  answer(Frame::response(TAVO_API_REFRESH_GROUP).be32(4, TAVO_STATUS_CORE_LAST_ERROR));
  // A negative group is not refused but sent as its 32-bit pattern, and the daemon's status comes
  // back unchanged.
  EXPECT_EQ(TAVO_refresh_group(-9), TAVO_STATUS_CORE_LAST_ERROR);
  EXPECT_TRUE(same_frame(last_request(), Frame::request(TAVO_API_REFRESH_GROUP).be32(4, u32(-9))));
}

TEST_F(CallsTest, LastStatusCopiesAll600Bytes) {
  // 600 bytes with no NUL among them: all of them are the caller's.
  answer(Frame::response(TAVO_API_GET_LAST_STATUS)
             .be32(4, TAVO_STATUS_FAILURE)
             .be32(8, TAVO_STATUS_READONLY)
             .fill(12, 'S', 599)
             .fill(611, 'E', 1));
  // Four guard bytes follow the 600 the call may write.
  unsigned char text[TAVO_STATUS_STRING_LEN + 4];
  std::memset(text, kSentinel, sizeof text);
  TAVO_status_t code = -1;
  EXPECT_EQ(TAVO_get_last_status(&code, reinterpret_cast<char *>(text)), TAVO_STATUS_FAILURE);
  EXPECT_EQ(code, TAVO_STATUS_READONLY);
  // The length is given because the text has no NUL; a caller cannot treat it as a terminated
  // string without checking.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(text), 600), std::string(599, 'S') + "E");
  for (std::size_t i = 600; i < sizeof text; ++i) EXPECT_EQ(text[i], kSentinel) << i;
  // This request has no arguments: beyond the api number the frame stays as Frame::request makes
  // it.
  EXPECT_TRUE(same_frame(last_request(), Frame::request(TAVO_API_GET_LAST_STATUS)));
}

}  // namespace
}  // namespace tavo_test
