// SPDX-License-Identifier: MIT
// web_config.h - the --web.config.file of the Prometheus exporter toolkit:
// TLS (certificate, key, client CA and how clients are checked) and HTTP
// basic-auth users with bcrypt hashes.
//
//   tls_server_config:
//     cert_file: /etc/tavo-exporter/tls.crt
//     key_file: /etc/tavo-exporter/tls.key
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: /etc/tavo-exporter/clients.crt
//     min_version: TLS12
//   basic_auth_users:
//     prometheus: $2y$10$...
//
// Keys the toolkit knows but this exporter does not carry out (cipher
// suites, curves, HTTP/2, extra headers) are refused by name, as are
// unknown keys: a setting that does nothing must not look as if it did.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "yaml_reader.h"

namespace tavo_exporter {

enum class ClientAuth {
  none,               // NoClientCert
  request,            // RequestClientCert: asked for, not checked
  require_any,        // RequireAnyClientCert: one must come, not checked
  verify_if_given,    // VerifyClientCertIfGiven
  require_and_verify  // RequireAndVerifyClientCert
};

struct TlsConfig {
  std::string cert_file;
  std::string key_file;
  std::string client_ca_file;
  ClientAuth client_auth = ClientAuth::none;
  int min_version = 0x0303;  // TLS 1.2, the toolkit's default
  int max_version = 0;       // 0: the newest the library has
};

struct WebConfig {
  std::optional<TlsConfig> tls;
  std::map<std::string, std::string> users;  // name -> bcrypt hash

  // Throws FileError "FILE:LINE: ..." for the first fault.
  static WebConfig parse(const std::string &yaml, const std::string &origin);
  static WebConfig load(const std::string &path);
};

}  // namespace tavo_exporter
