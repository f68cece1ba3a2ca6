// SPDX-License-Identifier: MIT
// The port reader: which lines of "/etc/tavo.conf" set the daemon's port.
#include <gtest/gtest.h>

#include <string>

#include "private_ns.h"
#include "sock_api.h"

namespace {

constexpr int kDefault = 4001;  // what the client presets

TEST(PortFile, LinesAndWhatTheyYield) {
  TAVO_REQUIRE_PRIVATE_NAMESPACE();
  struct Row {
    const char *what;
    std::string contents;  // the whole file
    int port;              // *tavo_port afterwards, starting from kDefault
  };
  const std::string long_prefix(250, 'x');  // with the key: 255 characters split the key
  const Row rows[] = {
      {"plain", "TAVO_TCP_PORT=900\n", 900},
      {"blanks around =", "TAVO_TCP_PORT = 900\n", 900},
      {"more words after a blank", "TAVO_TCP_PORT=900 and some more words\n", 900},
      {"hexadecimal", "TAVO_TCP_PORT=0x384\n", 900},
      {"octal", "TAVO_TCP_PORT=010\n", 8},
      {"plus sign", "TAVO_TCP_PORT=+900\n", 900},
      {"tab before the number", "TAVO_TCP_PORT=\t900\n", 900},
      {"no comment syntax", "#TAVO_TCP_PORT=900\n", 900},
      {"key inside a longer word", "OLD_TAVO_TCP_PORTS=900\n", 900},
      {"last line without newline", "TAVO_TCP_PORT=900", 900},
      {"the highest port", "TAVO_TCP_PORT=65535\n", 65535},
      {"above 65535: not cut to its low 16 bits", "TAVO_TCP_PORT=70000\n", kDefault},
      {"2^32 + 900: not cut to an int", "TAVO_TCP_PORT=4294968196\n", kDefault},
      {"too high, then one that counts", "TAVO_TCP_PORT=70000\nTAVO_TCP_PORT=900\n", 900},
      {"an = before the key is not the separator", "X=1 TAVO_TCP_PORT=900\n", 900},
      {"tab after the number", "TAVO_TCP_PORT=900\t\n", kDefault},
      {"carriage return", "TAVO_TCP_PORT=900\r\n", kDefault},
      {"trailing letter", "TAVO_TCP_PORT=900x\n", kDefault},
      {"second equals sign starts the value", "TAVO_TCP_PORT==900\n", kDefault},
      {"zero", "TAVO_TCP_PORT=0\n", kDefault},
      {"negative", "TAVO_TCP_PORT=-900\n", kDefault},
      {"not a number", "TAVO_TCP_PORT=abc\n", kDefault},
      {"bare hex prefix", "TAVO_TCP_PORT=0x\n", kDefault},
      {"no equals sign", "TAVO_TCP_PORT 900\n", kDefault},
      {"no value", "TAVO_TCP_PORT=\n", kDefault},
      {"only blanks after =", "TAVO_TCP_PORT=   \n", kDefault},
      {"ignored line, then one that counts", "TAVO_TCP_PORT=abc\nTAVO_TCP_PORT=900\n", 900},
      {"first of two that count", "TAVO_TCP_PORT=900\nTAVO_TCP_PORT=901\n", 900},
      {"no line holds the key", "# nothing here\nPORT=900\n", kDefault},
      {"empty file", "", kDefault},
      {"a long line is read in pieces of 255", long_prefix + "TAVO_TCP_PORT=900\n", kDefault},
      {"a piece of a long line counts on its own", std::string(255, 'x') + "TAVO_TCP_PORT=900\n",
       900},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    tavo_test::write_tavo_conf(row.contents);
    int port = kDefault;
    EXPECT_EQ(TAVO_get_tcp_port(&port), 0);
    EXPECT_EQ(port, row.port);
  }

  SCOPED_TRACE("missing file");
  tavo_test::remove_tavo_conf();
  int port = kDefault;
  EXPECT_EQ(TAVO_get_tcp_port(&port), 1);
  EXPECT_EQ(port, kDefault);
}

}  // namespace
