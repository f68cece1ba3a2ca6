// SPDX-License-Identifier: MIT
// The web configuration file: the exporter toolkit's keys, and a fault of
// any other kind named by its line. TLS and basic auth at work are in
// exporter_test.py (case web_config), with a real Prometheus server.
#include "web_config.h"

#include <gtest/gtest.h>

namespace {

using tavo_exporter::ClientAuth;
using tavo_exporter::FileError;
using tavo_exporter::WebConfig;

constexpr const char *kHash = "$2y$10$X0gHj6/xVSQKlBKWqQkFTeBVVlqZNWL0YDaLiPpwnPTGQmd/1FEbW";

TEST(WebConfig, TheToolkitsKeys) {
  const WebConfig c = WebConfig::parse(std::string(R"(
tls_server_config:
  cert_file: /c.crt
  key_file: /c.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: /ca.crt
  min_version: TLS13
basic_auth_users:
  prometheus: )") + kHash + "\n",
                                       "w.yml");
  ASSERT_TRUE(c.tls);
  EXPECT_EQ(c.tls->cert_file, "/c.crt");
  EXPECT_EQ(c.tls->key_file, "/c.key");
  EXPECT_EQ(c.tls->client_ca_file, "/ca.crt");
  EXPECT_EQ(c.tls->client_auth, ClientAuth::require_and_verify);
  EXPECT_EQ(c.tls->min_version, 0x0304);
  EXPECT_EQ(c.users.at("prometheus"), kHash);
  EXPECT_FALSE(WebConfig::parse("", "w.yml").tls);
}

TEST(WebConfig, FaultsNameTheLine) {
  const struct {
    std::string yaml, message;
  } cases[] = {
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  certfile: c\n",
       "w.yml:4: unknown key \"certfile\" in tls_server_config"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: [x]\n",
       "w.yml:4: \"cipher_suites\" in tls_server_config is not supported"},
      {"http_server_config:\n  http2: false\n",
       "w.yml:1: \"http_server_config\" in the web configuration is not supported"},
      {"basic_auth:\n  a: b\n", "w.yml:1: unknown key \"basic_auth\""},
      {"basic_auth_users:\n  a: secret\n", "w.yml:2: the password of \"a\" is not a bcrypt hash"},
      {"tls_server_config:\n  cert_file: a\n",
       "w.yml:2: tls_server_config needs cert_file and key_file"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: "
       "RequireAndVerifyClientCert\n",
       "w.yml:4: a client_auth_type that verifies needs client_ca_file"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: SSL3\n",
       "w.yml:4: min_version \"SSL3\""},
  };
  for (const auto &c : cases) {
    std::string got;
    try {
      WebConfig::parse(c.yaml, "w.yml");
    } catch (const FileError &e) {
      got = e.what();
    }
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.yaml;
  }
}

}  // namespace
