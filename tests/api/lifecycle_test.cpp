// SPDX-License-Identifier: MIT
// Start, stop and failure of the client: TAVO_init, TAVO_init_hierarchy,
// TAVO_exit, and what every call does once an exchange has failed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "client_fixture.h"

namespace tavo_test {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

bool descriptor_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Makes sure descriptor 0 is open, as it is in most programs, so that a
// client that wrongly shut "descriptor 0" would be seen doing it.
void ensure_stdin_open() {
  if (!descriptor_open(0)) {
    ASSERT_EQ(::open("/dev/null", O_RDONLY), 0);
  }
}

Frame handshake_frame(const std::string &hierarchy) {
  Frame f = Frame::request(TAVO_API_INIT);
  f.bytes(4, hierarchy.data(), hierarchy.size());
  f.bytes(24, TAVO_LIBRARY_VERSION, std::strlen(TAVO_LIBRARY_VERSION));
  return f;
}

using LifecycleTest = ClientTest;

TEST_F(LifecycleTest, HandshakeCarriesEmptyHierarchyAndVersion) {
  FakeDaemon &d = init();
  EXPECT_NE(tavo_client_initialized, 0);
  EXPECT_NE(buf_in, nullptr);
  EXPECT_NE(buf_out, nullptr);
  ASSERT_EQ(d.request_count(), 1u);
  EXPECT_TRUE(same_frame(d.request(0).raw, handshake_frame("")));
  EXPECT_EQ(std::string(d.request(0).req.api_req_u.mi.libtavo_version), "10.0.727.65");
}

TEST_F(LifecycleTest, NothingListening) {
  ensure_stdin_open();
  const int before = open_descriptors();
  EXPECT_EQ(TAVO_init(), TAVO_STATUS_INVALID_LO_ADDRESS);
  EXPECT_EQ(buf_in, nullptr);
  EXPECT_EQ(buf_out, nullptr);
  EXPECT_EQ(tavo_client_initialized, 0);
  EXPECT_EQ(open_descriptors(), before);
  TAVO_status_t code = 0;
  char text[TAVO_STATUS_STRING_LEN];
  EXPECT_EQ(TAVO_get_last_status(&code, text), TAVO_STATUS_NOT_INITIALIZED);

  // TAVO_init_hierarchy keeps its fresh buffers, and has nothing to replace:
  // the zero in client_sock.sock at load is not a connection of ours.
  EXPECT_EQ(TAVO_init_hierarchy(const_cast<char *>("h")), TAVO_STATUS_INVALID_LO_ADDRESS);
  EXPECT_NE(buf_in, nullptr);
  EXPECT_NE(buf_out, nullptr);
  EXPECT_EQ(tavo_client_initialized, 0);
  EXPECT_EQ(TAVO_exit(), TAVO_STATUS_NOT_INITIALIZED);
  EXPECT_TRUE(descriptor_open(0));
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(LifecycleTest, RefusedHandshakeShutsTheConnection) {
  for (TAVO_status_t refusal : std::initializer_list<TAVO_status_t>{TAVO_STATUS_VERSION_MISMATCH,
                                                                    TAVO_STATUS_IN_USE, 99, -7}) {
    SCOPED_TRACE(refusal);
    FakeDaemon &d = daemon();
    d.push(Answer::handshake(refusal));
    CaptureStdout();
    EXPECT_EQ(TAVO_init(), refusal);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(tavo_client_initialized, 0);
    EXPECT_EQ(buf_in, nullptr);
    EXPECT_EQ(buf_out, nullptr);
    EXPECT_EQ(client_sockets_to(port()), 0);
    EXPECT_TRUE(d.wait_for_client_closes(1));
    EXPECT_EQ(TAVO_refresh_group(1), TAVO_STATUS_NOT_INITIALIZED);
  }
}

// The peer failing the handshake in every way: the line once, FAILURE, not
// initialised, and no descriptor left behind. A reset leaves the socket open
// in the socket layer (a receive error, not a close): the client must shut it.
TEST_F(LifecycleTest, FailedHandshakeLeavesNothingBehind) {
  struct Case {
    const char *what;
    Answer answer;
  };
  const Case cases[] = {
      {"close before answering", Answer::close_before_answer()},
      {"reset before answering", Answer::reset_before_answer()},
      {"close after 4 bytes", Answer::handshake(0).cut_after(4)},
      {"close mid-frame", Answer::handshake(0).cut_after(8000)},
      {"close one byte short", Answer::handshake(0).cut_after(TAVO_RESPONSE_FRAME_SIZE - 1)},
      {"undecodable frame", Answer::frame_of(Frame::response(0))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeDaemon &d = daemon();
    d.push(c.answer);
    CaptureStdout();
    EXPECT_EQ(TAVO_init(), TAVO_STATUS_FAILURE);
    EXPECT_EQ(GetCapturedStdout(), kNotSent);
    EXPECT_EQ(tavo_client_initialized, 0);
    EXPECT_EQ(buf_in, nullptr);
    EXPECT_EQ(buf_out, nullptr);
    EXPECT_EQ(client_sockets_to(port()), 0);
  }
}

TEST_F(LifecycleTest, SecondInitOpensNoSecondConnection) {
  FakeDaemon &d = init();
  EXPECT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(d.connections(), 1);
  EXPECT_EQ(d.request_count(), 1u);
  EXPECT_EQ(client_sockets_to(port()), 1);
}

TEST_F(LifecycleTest, InitExitInit) {
  FakeDaemon &d = init();
  EXPECT_EQ(TAVO_exit(), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(tavo_client_initialized, 0);
  EXPECT_EQ(buf_in, nullptr);
  EXPECT_EQ(buf_out, nullptr);
  EXPECT_TRUE(d.wait_for_client_closes(1));
  EXPECT_EQ(TAVO_exit(), TAVO_STATUS_NOT_INITIALIZED);

  EXPECT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(d.connections(), 2);
  ASSERT_EQ(d.request_count(), 2u);
  EXPECT_EQ(d.request(1).connection, 1);
  EXPECT_TRUE(same_frame(d.request(1).raw, handshake_frame("")));
  node_tag_t parent = 0;
  EXPECT_EQ(TAVO_get_parent_tag(5, &parent), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(d.request(2).connection, 1);
}

TEST_F(LifecycleTest, ConfiguredPortForInitOnlyAndDefaultForHierarchy) {
  TAVO_REQUIRE_PRIVATE_NAMESPACE();
  write_tavo_conf("TAVO_TCP_PORT=4555\n");
  FakeDaemon configured(4555);
  ASSERT_EQ(configured.error(), "");
  FakeDaemon &fixed = daemon(kDaemonPort);
  ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(configured.request_count(), 1u);
  EXPECT_EQ(fixed.connections(), 0);

  EXPECT_EQ(TAVO_init_hierarchy(const_cast<char *>("storage")), TAVO_STATUS_SUCCESS);
  ASSERT_EQ(fixed.request_count(), 1u);
  EXPECT_TRUE(same_frame(fixed.request(0).raw, handshake_frame("storage")));
  // The library has moved onto the new connection: the old one is shut and
  // the next call travels to port 4001.
  EXPECT_TRUE(configured.wait_for_client_closes(1));
  EXPECT_EQ(TAVO_refresh_group(3), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(fixed.request_count(), 2u);
  EXPECT_EQ(configured.request_count(), 1u);
  TAVO_exit();
}

TEST_F(LifecycleTest, HierarchyNameIsCutTo19Characters) {
  FakeDaemon &d = daemon();
  d.push(Answer::handshake(TAVO_STATUS_INVALID_VALUE));
  const std::string name30 = "abcdefghijklmnopqrstuvwxyz0123";
  EXPECT_EQ(TAVO_init_hierarchy(const_cast<char *>(name30.c_str())), TAVO_STATUS_INVALID_VALUE);
  ASSERT_EQ(d.request_count(), 1u);
  EXPECT_TRUE(same_frame(d.request(0).raw, handshake_frame(name30.substr(0, 19))));
  // It does not initialise the library by itself.
  EXPECT_EQ(tavo_client_initialized, 0);
  node_tag_t tag = 0;
  EXPECT_EQ(TAVO_get_node_tag(0, const_cast<char *>("x"), &tag, 0), TAVO_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(TAVO_exit(), TAVO_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(d.request_count(), 1u);
}

TEST_F(LifecycleTest, NullHierarchyDoesNothing) {
  FakeDaemon &d = daemon();
  EXPECT_EQ(TAVO_init_hierarchy(nullptr), TAVO_STATUS_FAILURE);
  EXPECT_EQ(buf_in, nullptr);
  EXPECT_EQ(buf_out, nullptr);
  EXPECT_EQ(client_sockets_to(port()), 0);
  EXPECT_EQ(d.connections(), 0);
}

// A later TAVO_init does not keep what TAVO_init_hierarchy left: its
// connection is shut and a fresh one shakes hands with an empty hierarchy.
TEST_F(LifecycleTest, InitAfterHierarchyStartsAfresh) {
  FakeDaemon &d = daemon();
  ASSERT_EQ(TAVO_init_hierarchy(const_cast<char *>("net")), TAVO_STATUS_SUCCESS);
  ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
  EXPECT_TRUE(d.wait_for_client_closes(1));
  EXPECT_EQ(client_sockets_to(port()), 1);
  ASSERT_EQ(d.request_count(), 2u);
  EXPECT_EQ(d.request(1).connection, 1);
  EXPECT_TRUE(same_frame(d.request(1).raw, handshake_frame("")));
}

TEST_F(LifecycleTest, ResponsesInOneBytePieces) {
  FakeDaemon &d = daemon();
  d.push(Answer::handshake(0).in_pieces(1));
  d.push(Answer::frame_of(Frame::response(TAVO_API_GET_PARENT_TAG).be32(4, 8).be32(8, 42))
             .in_pieces(1));
  ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
  node_tag_t parent = 0;
  EXPECT_EQ(TAVO_get_parent_tag(5, &parent), TAVO_STATUS_INVALID_SIZE);
  EXPECT_EQ(parent, 42);
}

// Every request call before TAVO_init: NOT_INITIALIZED, whatever the
// arguments (null pointers, a node type of 99), and nothing sent.
TEST_F(LifecycleTest, EveryCallBeforeInitIsNotInitialized) {
  FakeDaemon &d = daemon();
  const std::function<TAVO_status_t()> calls[] = {
      [] { return TAVO_get_last_status(nullptr, nullptr); },
      [] { return TAVO_get_node_tag(0, nullptr, nullptr, 99); },
      [] { return TAVO_get_node_name(0, nullptr, 99); },
      [] { return TAVO_get_child_tags(0, nullptr, nullptr, 99); },
      [] { return TAVO_get_parent_tag(0, nullptr); },
      [] { return TAVO_get_node_description(0, nullptr); },
      [] { return TAVO_get_valid_instances(0, nullptr, nullptr, nullptr); },
      [] { return TAVO_get_property_val(0, 0, nullptr, 0); },
      [] { return TAVO_set_property_val(0, 0, nullptr, -1); },
      [] { return TAVO_do_action(0, 0, nullptr, nullptr); },
      [] { return TAVO_get_param_info(0, nullptr); },
      [] { return TAVO_get_persistent_nodes(nullptr, nullptr); },
      [] { return TAVO_get_persistence_info(0, nullptr); },
      [] { return TAVO_refresh_group(0); },
      [] { return TAVO_exit(); },
  };
  for (std::size_t i = 0; i < std::size(calls); ++i)
    EXPECT_EQ(calls[i](), TAVO_STATUS_NOT_INITIALIZED) << "call " << i;
  EXPECT_EQ(d.connections(), 0);
}

// ---- after a failed exchange ------------------------------------------------

// The connection is shut after a failed exchange, since part of a frame may
// be left on it; later calls fail without sending anything, and TAVO_exit
// followed by TAVO_init gives a fresh connection.
TEST_F(LifecycleTest, FailedExchangeShutsTheConnection) {
  struct Case {
    const char *what;
    Answer answer;
  };
  const Case cases[] = {
      {"undecodable frame", Answer::frame_of(Frame::response(7))},
      {"close mid-frame", Answer::frame_of(Frame::response(TAVO_API_REFRESH_GROUP)).cut_after(100)},
      {"reset", Answer::reset_before_answer()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeDaemon &d = init();
    d.push(c.answer);
    CaptureStdout();
    EXPECT_EQ(TAVO_refresh_group(1), TAVO_STATUS_FAILURE);
    EXPECT_EQ(GetCapturedStdout(), kNotSent);
    EXPECT_EQ(client_sockets_to(port()), 0);
    EXPECT_NE(tavo_client_initialized, 0);

    CaptureStdout();
    node_tag_t parent = 77;
    EXPECT_EQ(TAVO_get_parent_tag(2, &parent), TAVO_STATUS_FAILURE);
    EXPECT_EQ(TAVO_refresh_group(3), TAVO_STATUS_FAILURE);
    EXPECT_EQ(GetCapturedStdout(), std::string(kNotSent) + kNotSent);
    EXPECT_EQ(parent, 77);
    EXPECT_EQ(d.request_count(), 2u);             // the handshake and the failed call only
    EXPECT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);  // still initialised: no effect
    EXPECT_EQ(d.connections(), 1);

    EXPECT_EQ(TAVO_exit(), TAVO_STATUS_SUCCESS);
    EXPECT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
    EXPECT_EQ(TAVO_refresh_group(4), TAVO_STATUS_SUCCESS);
    EXPECT_EQ(d.connections(), 2);
    EXPECT_EQ(d.request(3).connection, 1);
    TAVO_exit();
  }
}

// Once the peer has closed the connection the socket layer has closed the
// descriptor, and its number may then belong to another file of the
// application: no later call may write to it or close it.
TEST_F(LifecycleTest, ClosedDescriptorIsNeverUsedAgain) {
  ensure_stdin_open();
  FakeDaemon &d = init();
  const int old_fd = client_sock.sock;
  d.push(Answer::close_before_answer());
  CaptureStdout();
  EXPECT_EQ(TAVO_refresh_group(1), TAVO_STATUS_FAILURE);
  EXPECT_EQ(GetCapturedStdout(), kNotSent);
  EXPECT_FALSE(descriptor_open(old_fd));

  // The application's next file takes the number.
  char path[] = "/tmp/tavo-app-file-XXXXXX";  // a name of its own: tests run in parallel
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  ASSERT_EQ(::dup2(file, old_fd), old_fd);
  if (file != old_fd) ::close(file);

  CaptureStdout();
  EXPECT_EQ(TAVO_refresh_group(2), TAVO_STATUS_FAILURE);
  EXPECT_EQ(GetCapturedStdout(), kNotSent);
  EXPECT_EQ(TAVO_exit(), TAVO_STATUS_SUCCESS);
  EXPECT_TRUE(descriptor_open(old_fd)) << "TAVO_exit closed the application's file";
  struct stat st {};
  ASSERT_EQ(::fstat(old_fd, &st), 0);
  EXPECT_EQ(st.st_size, 0) << "a request was written into the application's file";
  ::close(old_fd);
  EXPECT_TRUE(descriptor_open(0));
}

TEST_F(LifecycleTest, NeverAnsweredCallFailsWhenTheDaemonGoes) {
  FakeDaemon &d = init();
  d.push(Answer::never());
  TAVO_status_t result = -1;
  CaptureStdout();
  std::thread call([&] { result = TAVO_refresh_group(9); });
  EXPECT_TRUE(d.wait_for_requests(2));
  d.close_connections();
  call.join();
  EXPECT_EQ(GetCapturedStdout(), kNotSent);
  EXPECT_EQ(result, TAVO_STATUS_FAILURE);
}

// ---- TAVO_init_hierarchy while initialised ---------------------------------

TEST_F(LifecycleTest, HierarchyReplacesBuffersAndConnection) {
  FakeDaemon &d = init();
  const char *old_in = buf_in;
  const char *old_out = buf_out;
  d.push(Answer::handshake(TAVO_STATUS_IN_USE));
  // The daemon's verdict is returned; the library stays initialised and has
  // moved onto the new connection whatever the verdict.
  EXPECT_EQ(TAVO_init_hierarchy(const_cast<char *>("iscsi")), TAVO_STATUS_IN_USE);
  EXPECT_NE(tavo_client_initialized, 0);
  EXPECT_NE(buf_in, old_in);
  EXPECT_NE(buf_out, old_out);
  EXPECT_TRUE(d.wait_for_client_closes(1));
  EXPECT_EQ(client_sockets_to(port()), 1);
  EXPECT_EQ(TAVO_refresh_group(1), TAVO_STATUS_SUCCESS);
  ASSERT_EQ(d.request_count(), 3u);
  EXPECT_EQ(d.request(2).connection, 1);
}

TEST_F(LifecycleTest, HierarchyThatCannotConnectKeepsTheOldConnection) {
  TAVO_REQUIRE_PRIVATE_NAMESPACE();
  ScopedEnv no_variable("TAVO_TCP_PORT", std::nullopt);
  write_tavo_conf("TAVO_TCP_PORT=4556\n");
  FakeDaemon configured(4556);
  ASSERT_EQ(configured.error(), "");
  ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(TAVO_init_hierarchy(const_cast<char *>("x")), TAVO_STATUS_INVALID_LO_ADDRESS);
  EXPECT_EQ(TAVO_refresh_group(1), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(configured.request_count(), 2u);
  EXPECT_EQ(configured.client_closes(), 0);
  TAVO_exit();
}

}  // namespace
}  // namespace tavo_test
