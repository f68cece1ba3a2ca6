// SPDX-License-Identifier: MIT
// Helpers of the end-to-end tests: a tavosim started by the test on a free
// port, which the library is pointed at with TAVO_TCP_PORT, and the
// library's client calls addressed by node path.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "private_ns.h"
#include "scoped_env.h"
#include "server.h"
#include "tavo_api.h"

namespace tavosim_test {

// A tavosim on a free port with a short receive time limit, and the library
// initialised on it. Every call is bounded (TAVO_TIMEOUT_MS), so that a hang
// fails a test in seconds.
class SimTest : public ::testing::Test {
 protected:
  void TearDown() override {
    TAVO_exit();
    server_.stop();
  }

  static tavosim::Options options() {
    tavosim::Options o;
    o.port = 0;  // a free one: named to the library in start()
    o.frame_timeout_ms = 300;
    return o;
  }
  // Starts the server and connects the client; false (with a failure) when
  // either does not come up.
  bool start(const tavosim::Options &o = options()) {
    TAVO_exit();
    server_.stop();
    try {
      server_ = tavosim::start(o);
    } catch (const tavosim::StartError &e) {
      ADD_FAILURE() << "tavosim: " << e.what();
      return false;
    }
    name_port();
    TAVO_status_t s = TAVO_init();
    EXPECT_EQ(s, TAVO_STATUS_SUCCESS);
    return s == TAVO_STATUS_SUCCESS;
  }
  // Names the running server's port to the library.
  void name_port() {
    port_env_.reset();
    port_env_ =
        std::make_unique<tavo_test::ScopedEnv>("TAVO_TCP_PORT", std::to_string(server_.port()));
  }
  // A fresh connection, after a fault broke the last one.
  void reconnect() {
    TAVO_exit();
    ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
  }

  // The tag of the node at path, -1 when a step is not found.
  static node_tag_t tag(const std::string &path) {
    node_tag_t at = 1;
    std::size_t start = 1;
    while (start < path.size()) {
      std::size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      std::string name = path.substr(start, slash - start);
      node_tag_t next = 0;
      if (TAVO_get_node_tag(at, name.data(), &next, 0) != TAVO_STATUS_SUCCESS) return -1;
      at = next;
      start = slash + 1;
    }
    return at;
  }
  static node_tag_t parent(node_tag_t t) {
    node_tag_t p = -1;
    TAVO_get_parent_tag(t, &p);
    return p;
  }
  static TAVO_status_t get(const std::string &path, std::string &value) {
    node_tag_t t = tag(path);
    char buf[TAVO_VALUE_LEN] = {};
    TAVO_status_t s = TAVO_get_property_val(parent(t), t, buf, sizeof buf);
    value = buf;
    return s;
  }
  static std::string value(const std::string &path) {
    std::string v;
    EXPECT_EQ(get(path, v), TAVO_STATUS_SUCCESS) << path;
    return v;
  }
  static TAVO_status_t set(const std::string &path, std::string v) {
    node_tag_t t = tag(path);
    return TAVO_set_property_val(parent(t), t, v.data(), static_cast<int>(v.size()));
  }
  // Runs the action at path in its own group; created receives the new tags.
  static TAVO_status_t action(const std::string &path, const std::vector<std::string> &params,
                              std::vector<node_tag_t> *created = nullptr) {
    char rows[TAVO_MAX_PARAMS][TAVO_VALUE_LEN] = {};
    for (std::size_t i = 0; i < params.size() && i < TAVO_MAX_PARAMS; ++i)
      params[i].copy(rows[i], TAVO_VALUE_LEN - 1);
    node_tag_t t = tag(path);
    std::vector<node_tag_t> tags(TAVO_MAX_NEW_TAGS, -1);
    TAVO_status_t s = TAVO_do_action(parent(t), t, rows, created ? tags.data() : nullptr);
    if (created != nullptr) {
      created->clear();
      for (node_tag_t n : tags)
        if (n != 0) created->push_back(n);
    }
    return s;
  }
  static std::pair<TAVO_status_t, std::string> last_status() {
    TAVO_status_t code = -1;
    char text[TAVO_STATUS_STRING_LEN] = {};
    EXPECT_EQ(TAVO_get_last_status(&code, text), TAVO_STATUS_SUCCESS);
    text[TAVO_STATUS_STRING_LEN - 1] = '\0';
    return {code, text};
  }

  tavosim::EmbeddedServer server_;
  std::unique_ptr<tavo_test::ScopedEnv> port_env_;
  tavo_test::ScopedEnv bound_{"TAVO_TIMEOUT_MS", std::string("5000")};
};

}  // namespace tavosim_test
