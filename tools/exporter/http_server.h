// SPDX-License-Identifier: MIT
// http_server.h - the exporter's HTTP(S) server: Boost.Beast over one Asio
// event loop, so that no client, however slow, holds anything but its own
// connection.
//
// Each connection has a deadline for its whole request head (the TLS
// handshake included) that starts with the head's first byte, an idle bound
// between keep-alive requests, a bound on the requests it may make, and a
// deadline for writing the answer. Past --web.max-connections a new
// connection is answered 503 and closed. Basic auth (bcrypt) is checked on a
// small pool of its own, a verified password then kept as its SHA-256 so
// that each scrape does not pay bcrypt's price again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "web_config.h"

namespace tavo_exporter {

struct ListenAddress {
  std::string host;  // "0.0.0.0", "::", "127.0.0.1"
  int port = 0;      // 0: any free port
  std::string text;  // as given
};

// "ADDRESS:PORT", "[ADDRESS]:PORT" for IPv6, or ":PORT" for every address.
// Throws std::invalid_argument.
ListenAddress parse_listen_address(const std::string &text);

struct HttpOptions {
  std::vector<ListenAddress> listen;
  std::string telemetry_path = "/metrics";
  std::chrono::milliseconds request_timeout{10000};  // a whole head; a whole answer's write
  std::chrono::milliseconds idle_timeout{60000};     // between keep-alive requests
  unsigned max_connections = 1024;
  unsigned max_requests_per_connection = 1000;
  WebConfig web;
};

struct HttpResponse {
  unsigned status = 200;
  std::string content_type;
  std::string body;
};

// Asked for the telemetry path; answers through `reply`, from any thread,
// once.
using MetricsHandler = std::function<void(std::function<void(HttpResponse)> reply)>;

// A failure to start: an address that cannot be bound, a certificate that
// does not load. The text names what failed.
struct HttpStartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class HttpServer {
 public:
  // Binds every address (throws HttpStartError naming the first that
  // fails: a busy address is refused, never shared) and loads TLS.
  HttpServer(HttpOptions options, MetricsHandler metrics);
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  // The bound ports, in the order of options.listen.
  [[nodiscard]] std::vector<int> ports() const;
  // Serves until stop() or SIGINT/SIGTERM; on the calling thread.
  void run();
  // From any thread.
  void stop();

  struct Impl;  // the loop, its listeners and sessions

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo_exporter
