// SPDX-License-Identifier: MIT
// tavosim's state file under faults: the server killed (SIGKILL) in the
// middle of a burst of writes and started again on the same file, and a
// full disk under the file. No change that was answered with success may be
// lost, the file is never torn, a second server on the same file refuses to
// start, and a change that cannot be kept is refused with a status instead
// of being acknowledged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "private_ns.h"
#include "scoped_env.h"
#include "sim_support.h"
#include "state_store.h"
#include "tavo_pack.h"

namespace {

using tavo_rel::RawClient;

constexpr const char *kAlias = "/iSCSI/Initiator/Alias";  // a string of up to 32 characters

// The file must be whole: valid JSON that the server can apply over its
// tree without refusing it.
void expect_whole_state_file(const std::string &path, const std::string &when) {
  SCOPED_TRACE(when);
  std::optional<std::string> text = tavosim::StateFile(path).read();
  ASSERT_TRUE(text.has_value()) << "no state file";
  EXPECT_TRUE(nlohmann::json::accept(*text)) << "torn: " << text->substr(0, 200);
  tavosim::Model m =
      tavosim::Model::from(tavosim::load_tree(tavosim::builtin_tree_json(), "builtin.json"));
  EXPECT_NO_THROW(tavosim::apply_state(m, *text, "state.json"));
}

// A client process that sets the alias to "r<round>-<i>" for i = 0, 1, ...
// as fast as it can, and reports each i the server acknowledged on `acks`;
// it ends when the connection breaks.
pid_t start_writer(int round, int acks) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (TAVO_init() != TAVO_STATUS_SUCCESS) ::_exit(2);
  node_tag_t tag = tavo_rel::tag_of(kAlias);
  node_tag_t parent = tavo_rel::builtin_tree().find(tag)->parent;
  for (int i = 0;; ++i) {
    std::string v = "r" + std::to_string(round) + "-" + std::to_string(i);
    TAVO_status_t s = TAVO_set_property_val(parent, tag, v.data(), static_cast<int>(v.size()));
    if (s != TAVO_STATUS_SUCCESS) break;
    if (::write(acks, &i, sizeof i) != static_cast<ssize_t>(sizeof i)) break;
  }
  ::_exit(0);
}

// Adds 60 persistent iSCSI targets, so that the state file is some 25 KB
// and each rewrite takes long enough for a kill to land inside it.
void grow_state(std::uint16_t port) {
  RawClient c(port);
  ASSERT_TRUE(c.handshake());
  for (int i = 0; i < 60; ++i) {
    api_req req{};
    req.api_number = TAVO_API_DO_ACTION;
    req.api_req_u.da.context_group_tag = tavo_rel::tag_of("/iSCSI/Targets");
    req.api_req_u.da.action = tavo_rel::tag_of("/iSCSI/Targets/AddTarget");
    char rows[TAVO_MAX_PARAMS][TAVO_VALUE_LEN] = {};
    std::snprintf(rows[0], TAVO_VALUE_LEN, "target-with-a-long-name-%03d", i);
    std::snprintf(rows[1], TAVO_VALUE_LEN, "10.20.%d.%d", i / 250, i % 250 + 1);
    std::snprintf(rows[2], TAVO_VALUE_LEN, "%d", 3260 + i);
    tavo::pack_param_block(rows, req.api_req_u.da.params);
    auto resp = c.ask(req);
    ASSERT_TRUE(resp && resp->api_resp_u.da.status == 0) << "target " << i;
  }
}

TEST(StateFaults, KilledDuringABurstOfWrites) {
  // A directory of its own (tests run in parallel) in memory: what is
  // tested is what a kill leaves, and thirty rounds of a disk's fsync()
  // would take half a minute. Inside the namespaces /tmp is in memory too.
  char dir[] = "/dev/shm/killed-state-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::strcpy(dir, "/tmp/killed-state-XXXXXX");
    ASSERT_NE(::mkdtemp(dir), nullptr);
  }
  const std::string state = std::string(dir) + "/state.json";
  tavosim::Options o = tavo_rel::sim_options();
  o.state_file = state;
  {
    tavosim::EmbeddedServer server = tavosim::start(o);
    grow_state(static_cast<std::uint16_t>(server.port()));
    EXPECT_EQ(server.stop(), 0);
  }
  std::string expected_before = "host1";  // the tree file's value
  std::string in_flight;                  // sent, and perhaps kept, but not answered
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    tavosim::EmbeddedServer server = tavosim::start(o);
    // The writer, a child, takes the port from its inherited environment.
    tavo_test::ScopedEnv port_env("TAVO_TCP_PORT", std::to_string(server.port()));
    {
      // What the last round left: its last acknowledged value, or the one
      // that was on its way when the server died.
      RawClient check(static_cast<std::uint16_t>(server.port()));
      ASSERT_TRUE(check.handshake());
      std::optional<std::string> now = check.value(kAlias);
      ASSERT_TRUE(now.has_value());
      EXPECT_TRUE(*now == expected_before || *now == in_flight)
          << "found \"" << *now << "\", acknowledged last: \"" << expected_before << "\"";
    }
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    pid_t writer = start_writer(round, pipe[1]);
    ASSERT_GT(writer, 0);
    ::close(pipe[1]);
    // Kill after a different number of acknowledged writes each round.
    const int kill_after = 1 + (round * 37) % 150;
    int last = -1, got = 0;
    while (::read(pipe[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) {
      last = got;
      if (last + 1 >= kill_after) break;
    }
    // A second daemon on the same file, while the first writes: it must not
    // start (its writes would lose the first one's acknowledged changes),
    // and says who holds the file.
    if (round % 5 == 0) {
      try {
        tavosim::EmbeddedServer second = tavosim::start(o);
        ADD_FAILURE() << "a second server started on " << state;
      } catch (const tavosim::StartError &e) {
        EXPECT_EQ(std::string(e.what()), state + ": in use by another tavosim (pid " +
                                             std::to_string(server.pid()) + ", lock " + state +
                                             ".lock)");
      }
    }
    // The kill lands anywhere in the server's next write cycle, not just
    // after an answer (when the server is idle): a pause of 0 to 600 µs.
    ::usleep(static_cast<useconds_t>(round * 7919 % 601));
    server.kill();
    while (::read(pipe[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) last = got;
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed to start";
    expect_whole_state_file(state, "after the kill");
    std::string prefix = "r" + std::to_string(round) + "-";
    if (last >= 0) expected_before = prefix + std::to_string(last);
    in_flight = prefix + std::to_string(last + 1);
  }
}

TEST(StateFaults, FullDiskRefusesTheChange) {
  TAVO_REQUIRE_PRIVATE_NAMESPACE();
  const std::string dir = "/tmp/full";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::mount("tavo-full", dir.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  const std::string state = dir + "/state.json";
  tavosim::Options o = tavo_rel::sim_options();
  o.state_file = state;
  {
    tavosim::EmbeddedServer server = tavosim::start(o);
    RawClient c(static_cast<std::uint16_t>(server.port()));
    ASSERT_TRUE(c.handshake());
    ASSERT_EQ(c.set(kAlias, "before"), std::optional<TAVO_status_t>(TAVO_STATUS_SUCCESS));

    // Fill every byte the file system has left.
    int filler = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(filler, 0);
    std::vector<char> block(4096, 'x');
    for (std::size_t n = block.size(); n > 0;) {
      if (::write(filler, block.data(), n) < 0) {
        ASSERT_EQ(errno, ENOSPC);
        n /= 2;
      }
    }
    ::close(filler);

    std::optional<TAVO_status_t> refused = c.set(kAlias, "while-full");
    ASSERT_TRUE(refused.has_value()) << "no answer to a change that cannot be kept";
    EXPECT_NE(*refused, TAVO_STATUS_SUCCESS) << "a change that was not kept was acknowledged";
    EXPECT_EQ(c.value(kAlias), std::optional<std::string>("before"))
        << "the refused change applies";
    expect_whole_state_file(state, "while the disk is full");

    ASSERT_EQ(::unlink((dir + "/filler").c_str()), 0);
    EXPECT_EQ(c.set(kAlias, "after"), std::optional<TAVO_status_t>(TAVO_STATUS_SUCCESS));
    server.kill();
  }
  tavosim::EmbeddedServer again = tavosim::start(o);
  RawClient c(static_cast<std::uint16_t>(again.port()));
  ASSERT_TRUE(c.handshake());
  EXPECT_EQ(c.value(kAlias), std::optional<std::string>("after"));
  EXPECT_EQ(again.stop(), 0);
  ::umount2(dir.c_str(), MNT_DETACH);
}

}  // namespace
