// SPDX-License-Identifier: MIT
#include "web_config.h"

#include <optional>

#include "yaml_reader.h"

namespace tavo_exporter {
namespace {

int tls_version(const YamlReader &r, const YAML::Node &n, std::string_view key) {
  const std::string v = r.text(n, key);
  if (v == "TLS10") return 0x0301;
  if (v == "TLS11") return 0x0302;
  if (v == "TLS12") return 0x0303;
  if (v == "TLS13") return 0x0304;
  r.fail(n, std::string(key) + " \"" + v + "\": TLS10, TLS11, TLS12 or TLS13 expected");
}

}  // namespace

WebConfig WebConfig::load(const std::string &path) {
  return parse(YamlReader::slurp(path), path);
}

WebConfig WebConfig::parse(const std::string &yaml, const std::string &origin) {
  const YamlReader r(origin);
  const YAML::Node top = r.load(yaml);
  WebConfig c;
  r.known_keys(top, "the web configuration", {"tls_server_config", "basic_auth_users"},
               {"http_server_config"});
  if (top.IsNull()) return c;
  if (const YAML::Node users = top["basic_auth_users"]) {
    if (!users.IsMap() && !users.IsNull()) r.fail(users, "basic_auth_users must be a mapping");
    for (auto it = users.begin(); it != users.end(); ++it) {
      const std::string user = it->first.Scalar(), hash = r.text(it->second, user);
      // bcrypt only: "$2a$", "$2b$" or "$2y$", a two-digit cost, 53 characters.
      if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' ||
          (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$')
        r.fail(it->second, "the password of \"" + user + "\" is not a bcrypt hash ($2y$...)");
      if (user.empty() || user.find(':') != std::string::npos)
        r.fail(it->first, "a user name is not empty and holds no ':'");
      c.users[user] = hash;
    }
  }
  const YAML::Node tls_node = top["tls_server_config"];
  if (tls_node && !tls_node.IsNull()) {
    TlsConfig t;
    std::optional<int> line_of_auth;
    r.known_keys(tls_node, "tls_server_config",
                 {"cert_file", "key_file", "client_auth_type", "client_ca_file", "min_version",
                  "max_version"},
                 {"cipher_suites", "curve_preferences", "prefer_server_cipher_suites", "cert",
                  "key", "client_ca", "client_allowed_sans"});
    for (auto it = tls_node.begin(); it != tls_node.end(); ++it) {
      const std::string key = it->first.Scalar();
      const YAML::Node v = it->second;
      {
        if (key == "cert_file") t.cert_file = r.text(v, key);
        if (key == "key_file") t.key_file = r.text(v, key);
        if (key == "client_ca_file") t.client_ca_file = r.text(v, key);
        if (key == "min_version") t.min_version = tls_version(r, v, key);
        if (key == "max_version") t.max_version = tls_version(r, v, key);
        if (key == "client_auth_type") {
          const std::string a = r.text(v, key);
          line_of_auth = v.Mark().line + 1;
          if (a == "NoClientCert")
            t.client_auth = ClientAuth::none;
          else if (a == "RequestClientCert")
            t.client_auth = ClientAuth::request;
          else if (a == "RequireAnyClientCert")
            t.client_auth = ClientAuth::require_any;
          else if (a == "VerifyClientCertIfGiven")
            t.client_auth = ClientAuth::verify_if_given;
          else if (a == "RequireAndVerifyClientCert")
            t.client_auth = ClientAuth::require_and_verify;
          else
            r.fail(v, "client_auth_type \"" + a +
                          "\": NoClientCert, RequestClientCert, RequireAnyClientCert, "
                          "VerifyClientCertIfGiven or RequireAndVerifyClientCert expected");
        }
      }
    }
    if (t.cert_file.empty() || t.key_file.empty())
      r.fail(tls_node, "tls_server_config needs cert_file and key_file");
    const bool verifies = t.client_auth == ClientAuth::verify_if_given ||
                          t.client_auth == ClientAuth::require_and_verify;
    if (verifies && t.client_ca_file.empty())
      r.fail_line(*line_of_auth, "a client_auth_type that verifies needs client_ca_file");
    if (t.max_version != 0 && t.max_version < t.min_version)
      r.fail(tls_node, "max_version is below min_version");
    c.tls = std::move(t);
  }
  return c;
}

}  // namespace tavo_exporter
