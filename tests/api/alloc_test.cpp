// SPDX-License-Identifier: MIT
// Heap use of the client: no call allocates after TAVO_init, the frame
// buffers that TAVO_init_hierarchy replaces are released, and a refused
// allocation leaves nothing behind.
//
// The heap calls are counted by the support's allocation counter
// (alloc_count.h), linked into this binary; only the thread that counts is
// counted, so the fake daemon's thread does not disturb it.
#include <cstddef>
#include <cstring>

#include "alloc_count.h"
#include "client_fixture.h"
#include "tavo_conn_impl.h"  // sizeof(TAVO_conn), to refuse exactly it

namespace tavo_test {
namespace {

// Counts the heap calls of this thread while alive.
class Counting {
 public:
  explicit Counting(std::size_t refuse = 0) { heap::start(refuse); }
  ~Counting() { stop(); }
  void stop() { (void)heap::stop(); }
  // Allocations asked for, and frees of a block.
  long calls() const {
    heap::Tally t = heap::now();
    return static_cast<long>(t.allocations + t.frees);
  }
  // Blocks allocated and not yet freed.
  long live() const { return heap::now().live; }
};

using AllocTest = ClientTest;

TEST_F(AllocTest, NoCallAllocatesAfterInit) {
  init();
  char name[TAVO_NAME_LEN], text[TAVO_STATUS_STRING_LEN], val[TAVO_VALUE_LEN] = "v";
  char rows[TAVO_MAX_PARAMS][TAVO_VALUE_LEN] = {"a", "b", "c"};
  static node_tag_t tags[TAVO_MAX_NEW_TAGS];
  static int instances[TAVO_MAX_INSTANCES];
  static TAVO_node_info info;
  static TAVO_param_info params;
  static TAVO_persistency_info pinfo;
  node_tag_t tag;
  unsigned ucount;
  int count = 0;
  TAVO_status_t code, results[14];

  Counting counting;
  results[0] = TAVO_get_last_status(&code, text);
  results[1] = TAVO_get_node_tag(1, const_cast<char *>("eth0"), &tag, 0);
  results[2] = TAVO_get_node_name(1, name, 0);
  results[3] = TAVO_get_child_tags(1, tags, &ucount, 0);
  results[4] = TAVO_get_parent_tag(1, &tag);
  results[5] = TAVO_get_node_description(1, &info);
  results[6] = TAVO_get_valid_instances(1, const_cast<char *>("lun"), instances, &count);
  results[7] = TAVO_get_property_val(1, 2, val, sizeof val);
  results[8] = TAVO_set_property_val(1, 2, val, 1);
  results[9] = TAVO_do_action(1, 2, rows, tags);
  results[10] = TAVO_get_param_info(1, &params);
  results[11] = TAVO_get_persistent_nodes(tags, &count);
  results[12] = TAVO_get_persistence_info(1, &pinfo);
  results[13] = TAVO_refresh_group(1);
  counting.stop();

  EXPECT_EQ(counting.calls(), 0);
  for (TAVO_status_t r : results) EXPECT_EQ(r, TAVO_STATUS_SUCCESS);
  EXPECT_EQ(daemon_->request_count(), 15u);
}

TEST_F(AllocTest, HierarchyReleasesTheBuffersItReplaces) {
  init();
  {
    Counting counting;
    EXPECT_EQ(TAVO_init_hierarchy(const_cast<char *>("a")), TAVO_STATUS_SUCCESS);
    EXPECT_EQ(TAVO_init_hierarchy(const_cast<char *>("b")), TAVO_STATUS_SUCCESS);
    counting.stop();
    EXPECT_EQ(counting.live(), 0);
  }
  // Uninitialised: what TAVO_init_hierarchy leaves, TAVO_init releases.
  EXPECT_EQ(TAVO_exit(), TAVO_STATUS_SUCCESS);
  Counting counting;
  EXPECT_EQ(TAVO_init_hierarchy(const_cast<char *>("c")), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(TAVO_exit(), TAVO_STATUS_SUCCESS);
  counting.stop();
  EXPECT_EQ(counting.live(), 0);
}

TEST_F(AllocTest, RefusedAllocationLeavesNothingBehind) {
  for (std::size_t refused :
       {std::size_t{TAVO_REQUEST_FRAME_SIZE}, std::size_t{TAVO_RESPONSE_FRAME_SIZE}}) {
    SCOPED_TRACE(refused);
    FakeDaemon &d = daemon();
    {
      Counting counting(refused);
      EXPECT_EQ(TAVO_init(), TAVO_STATUS_FAILURE);
      counting.stop();
      EXPECT_EQ(counting.live(), 0);
    }
    EXPECT_EQ(buf_in, nullptr);
    EXPECT_EQ(buf_out, nullptr);
    EXPECT_EQ(client_sockets_to(port()), 0);

    // Initialised: a refused TAVO_init_hierarchy keeps the buffers and the
    // connection in use, and the next call still works.
    d.push(Answer::handshake(0));
    ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
    const char *in = buf_in, *out = buf_out;
    {
      Counting counting(refused);
      EXPECT_EQ(TAVO_init_hierarchy(const_cast<char *>("x")), TAVO_STATUS_FAILURE);
      counting.stop();
      EXPECT_EQ(counting.live(), 0);
    }
    EXPECT_EQ(buf_in, in);
    EXPECT_EQ(buf_out, out);
    EXPECT_EQ(client_sockets_to(port()), 1);
    EXPECT_EQ(TAVO_refresh_group(1), TAVO_STATUS_SUCCESS);
    EXPECT_EQ(d.request_count(), 2u);
    EXPECT_EQ(TAVO_exit(), TAVO_STATUS_SUCCESS);
  }
}

TEST_F(AllocTest, ConnectionCallsAllocateNothingOneAtATimeOrPipelined) {
  daemon().push(Answer::handshake(0));
  TAVO_conn *c = nullptr;
  ASSERT_EQ(TAVO_conn_open(&c, TAVO_PORT_CONFIGURED, TAVO_TIMEOUT_CONFIGURED, 0),
            TAVO_STATUS_SUCCESS);
  char vals[8][TAVO_VALUE_LEN];
  TAVO_status_t code;
  char text[TAVO_STATUS_STRING_LEN];
  {
    Counting counting;
    EXPECT_EQ(TAVO_conn_get_last_status(c, &code, text), TAVO_STATUS_SUCCESS);
    EXPECT_EQ(TAVO_conn_get_property_val(c, 1, 2, vals[0], TAVO_VALUE_LEN), TAVO_STATUS_SUCCESS);
    // A failed call's reason and text are kept in place too.
    EXPECT_EQ(TAVO_conn_get_property_val(c, 1, 2, nullptr, 1), TAVO_STATUS_FAILURE);
    counting.stop();
    EXPECT_EQ(counting.calls(), 0);
  }
  ASSERT_EQ(TAVO_conn_set_window(c, 8), TAVO_STATUS_SUCCESS);
  {
    Counting counting;
    for (auto &v : vals) EXPECT_EQ(TAVO_conn_get_property_val(c, 1, 2, v, sizeof v), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(TAVO_conn_collect(c, nullptr), 1);
    counting.stop();
    EXPECT_EQ(counting.calls(), 0);
  }
  TAVO_conn_close(c);
}

TEST_F(AllocTest, AConnectionOutOfMemorySaysSoAndLeavesNothingBehind) {
  FakeDaemon &d = daemon();
  for (std::size_t refused : {sizeof(TAVO_conn), std::size_t{TAVO_RESPONSE_FRAME_SIZE}}) {
    SCOPED_TRACE(refused);
    Counting counting(refused);
    TAVO_conn *c = reinterpret_cast<TAVO_conn *>(&d);  // overwritten
    EXPECT_EQ(TAVO_conn_open(&c, port(), 0, 0), TAVO_STATUS_FAILURE);
    EXPECT_EQ(c, nullptr);
    counting.stop();
    EXPECT_EQ(counting.live(), 0);
  }
  d.push(Answer::handshake(0));
  TAVO_conn *c = nullptr;
  ASSERT_EQ(TAVO_conn_open(&c, port(), 0, 0), TAVO_STATUS_SUCCESS);
  {
    Counting counting(5 * TAVO_REQUEST_FRAME_SIZE);  // the frames of a window of 4
    EXPECT_EQ(TAVO_conn_set_window(c, 4), TAVO_STATUS_FAILURE);
    counting.stop();
    EXPECT_EQ(counting.live(), 0);
  }
  EXPECT_EQ(TAVO_conn_reason(c), TAVO_REASON_NO_MEMORY);
  EXPECT_STREQ(TAVO_conn_error(c), "out of memory: no room for a window of 4");
  EXPECT_EQ(TAVO_conn_refresh_group(c, 1), TAVO_STATUS_SUCCESS);  // as it was
  Counting counting;
  TAVO_conn_close(c);
  counting.stop();
  EXPECT_EQ(counting.live(), -4);  // the connection, its slot, frame and answer buffer
}

}  // namespace
}  // namespace tavo_test
