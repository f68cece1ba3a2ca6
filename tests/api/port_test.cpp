// SPDX-License-Identifier: MIT
// Which port the client connects to: the TAVO_TCP_PORT environment variable
// ahead of the port file ahead of 4001, with one value rule for the
// variable and for the file's line.
#include <optional>
#include <string>

#include "client_fixture.h"
#include "scoped_env.h"

namespace tavo_test {
namespace {

// These tests follow a port from text to connection. One table of texts goes through
// TAVO_parse_port, the environment and, where possible, the port file, so that all three routes
// must agree. A second table crosses variable and file and checks port, source and passed_over
// together. The fixture tests then count real connections on FakeDaemon objects. Variable and file
// are shared by the whole process, so a file written by one step stands until it is overwritten or
// removed.
constexpr char kVar[] = "TAVO_TCP_PORT";

TEST(PortValue, OneRuleForTheVariableAndTheFileLine) {
  struct Row {
    const char *text;
    int port;  // 0: not a port
  };
  // 0x384 and 900 are the same number, and 010 is octal, hence 8. A space ends the number but a
  // tab or a letter after it refuses the text. 4294968196 is 2^32 + 900: arithmetic cut to 32 bits
  // would take it for 900.
  const Row rows[] = {
      {"900", 900},
      {" 900", 900},
      {"900 and more words", 900},
      {"0x384", 900},
      {"010", 8},
      {"+900", 900},
      {"\t900", 900},
      {"1", 1},
      {"65535", 65535},
      {"65536", 0},
      {"70000", 0},
      {"4294968196", 0},
      {"99999999999999999999", 0},
      {"0", 0},
      {"-900", 0},
      {"abc", 0},
      {"0x", 0},
      {"", 0},
      {"   ", 0},
      {"900\t", 0},
      {"900x", 0},
      {"=900", 0},
  };
  // Without a private namespace the file part of each row is skipped; the parse and variable
  // checks still run.
  const bool private_etc = private_namespace_error().empty();
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string("value \"") + row.text + "\"");
    // No row expects -1, so a refusal that still wrote something, even 0, would show.
    int port = -1;
    EXPECT_EQ(TAVO_parse_port(row.text, &port),
              row.port != 0 ? TAVO_STATUS_SUCCESS : TAVO_STATUS_FAILURE);
    EXPECT_EQ(port, row.port != 0 ? row.port : -1);  // untouched when refused

    ScopedEnv env(kVar, row.text);
    int chosen = 0, source = -1, passed_over = -1;
    ASSERT_EQ(TAVO_get_daemon_port(&chosen, &source, &passed_over), TAVO_STATUS_SUCCESS);
    if (row.port != 0) {
      EXPECT_EQ(chosen, row.port);
      EXPECT_EQ(source, TAVO_PORT_FROM_ENVIRONMENT);
      EXPECT_EQ(passed_over, 0);
    } else {
      // The chosen port is left open here because it depends on the file, which may still hold the
      // previous row's text: at "65536" the file written for "65535" is in place.
      EXPECT_NE(source, TAVO_PORT_FROM_ENVIRONMENT);
      EXPECT_EQ(passed_over, 1);
    }

    if (private_etc) {  // the same text after the "=" of the file's line
      write_tavo_conf(std::string("TAVO_TCP_PORT=") + row.text + "\n");
      // The call reports success for a refused line too, so the port alone tells the cases apart:
      // after "70000" it must still be 4001.
      int from_file = 4001;
      EXPECT_EQ(TAVO_get_tcp_port(&from_file), TAVO_STATUS_SUCCESS);
      EXPECT_EQ(from_file, row.port != 0 ? row.port : 4001);
    }
  }
  if (private_etc) remove_tavo_conf();
  int port = 0;
  EXPECT_EQ(TAVO_parse_port(nullptr, &port), TAVO_STATUS_FAILURE);
  EXPECT_EQ(TAVO_parse_port("900", nullptr), TAVO_STATUS_FAILURE);
  EXPECT_EQ(TAVO_get_daemon_port(nullptr, nullptr, nullptr), TAVO_STATUS_FAILURE);
}

TEST(PortChoice, VariableAheadOfFileAheadOfDefault) {
  TAVO_REQUIRE_PRIVATE_NAMESPACE();
  struct Row {
    std::optional<std::string> var;   // nullopt: unset
    std::optional<std::string> file;  // nullopt: no file
    int port, source, passed_over;
  };
  const std::string line = "TAVO_TCP_PORT=4555\n";
  // passed_over is 1 when the variable is set but refused, the empty string included, and 0 when
  // it is unset.
  const Row rows[] = {
      {std::nullopt, std::nullopt, 4001, TAVO_PORT_FROM_DEFAULT, 0},
      {std::nullopt, "# no port\n", 4001, TAVO_PORT_FROM_DEFAULT, 0},
      {std::nullopt, line, 4555, TAVO_PORT_FROM_FILE, 0},
      {"4600", line, 4600, TAVO_PORT_FROM_ENVIRONMENT, 0},
      {"4600", std::nullopt, 4600, TAVO_PORT_FROM_ENVIRONMENT, 0},
      {"abc", line, 4555, TAVO_PORT_FROM_FILE, 1},
      {"", line, 4555, TAVO_PORT_FROM_FILE, 1},
      {"0", std::nullopt, 4001, TAVO_PORT_FROM_DEFAULT, 1},
      {"70000", "TAVO_TCP_PORT=70000\n", 4001, TAVO_PORT_FROM_DEFAULT, 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "variable " << row.var.value_or("(unset)") << ", file "
                                    << row.file.value_or("(none)"));
    ScopedEnv env(kVar, row.var);
    // Rows without a file must remove the previous one: the "0" row would otherwise find 4555
    // there instead of falling to 4001.
    if (row.file)
      write_tavo_conf(*row.file);
    else
      remove_tavo_conf();
    int port = 0, source = -1, passed_over = -1;
    ASSERT_EQ(TAVO_get_daemon_port(&port, &source, &passed_over), TAVO_STATUS_SUCCESS);
    EXPECT_EQ(port, row.port);
    EXPECT_EQ(source, row.source);
    EXPECT_EQ(passed_over, row.passed_over);
  }
  remove_tavo_conf();
}

// The calls themselves, on a daemon of any free port: no namespace needed.
class PortVariableTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, so no client connection or port file reaches the
  // next test.
  void TearDown() override {
    TAVO_exit();
    remove_file_if_private();
  }
  static void remove_file_if_private() {
    if (private_namespace_error().empty()) remove_tavo_conf();
  }
};

TEST_F(PortVariableTest, InitAndHierarchyConnectToTheVariablesPort) {
  FakeDaemon d(0);
  ASSERT_EQ(d.error(), "");
  ScopedEnv env(kVar, std::to_string(d.port()));
  ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(d.connections(), 1);
  EXPECT_EQ(TAVO_init_hierarchy(const_cast<char *>("storage")), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(d.connections(), 2);
  ASSERT_EQ(d.request_count(), 2u);
  EXPECT_STREQ(d.request(1).req.api_req_u.mi.hierarchy, "storage");
  EXPECT_EQ(TAVO_refresh_group(3), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(d.request(2).connection, 1);
}

TEST_F(PortVariableTest, AVariablePassedOverLeavesTheFileAndThenTheDefault) {
  TAVO_REQUIRE_PRIVATE_NAMESPACE();
  FakeDaemon from_file(0);
  // This one needs port 4001 itself, since that is where TAVO_init_hierarchy must arrive once the
  // variable is refused.
  FakeDaemon fixed(4001);
  ASSERT_EQ(from_file.error(), "");
  ASSERT_EQ(fixed.error(), "");
  write_tavo_conf("TAVO_TCP_PORT=" + std::to_string(from_file.port()) + "\n");
  ScopedEnv env(kVar, "0");  // "any port" to a daemon, but not one to connect to
  ASSERT_EQ(TAVO_init(), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(from_file.connections(), 1);
  EXPECT_EQ(TAVO_init_hierarchy(const_cast<char *>("storage")), TAVO_STATUS_SUCCESS);
  EXPECT_EQ(fixed.connections(), 1);  // the hierarchy's port is never the file's
  EXPECT_EQ(from_file.connections(), 1);
}

}  // namespace
}  // namespace tavo_test
