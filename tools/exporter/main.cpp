// SPDX-License-Identifier: MIT
// tavo-exporter - the daemon's tree for Prometheus: serves the telemetry
// path (GET /metrics) in the text exposition format, read from the daemon
// on 127.0.0.1 at each scrape. It never writes to the daemon.
#include <sys/resource.h>
#include <tavo/tavo_version.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "collector.h"
#include "config_file.h"
#include "exposition.h"
#include "http_server.h"
#include "mapping.h"
#include "web_config.h"

namespace {

using namespace tavo_exporter;

// Our own choice among the ports Prometheus exporters use (9100 and up);
// the registry of allocations could not be consulted, see docs/exporter.md.
constexpr int kDefaultListenPort = 9481;
// The exporter ships with the library and carries its version.
constexpr const char *kVersion = TAVO_LIBRARY_VERSION;

struct Options {
  std::vector<std::string> listen{"127.0.0.1:" + std::to_string(kDefaultListenPort)};
  std::string telemetry_path = "/metrics";
  std::string web_config;
  double request_timeout_s = 10;
  double idle_timeout_s = 60;
  unsigned max_connections = 1024;
  std::string mapping;
  std::vector<std::string> paths;
  std::vector<std::string> export_secrets;
  int port = TAVO_PORT_CONFIGURED;  // TAVO_TCP_PORT, "/etc/tavo.conf", else 4001
  int window = 64;
  double timeout_s = 5;  // a whole scrape
  int rediscover_s = 60;
  bool verbose = false;
};

std::chrono::milliseconds ms(double seconds) {
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// Each connection is a descriptor: the soft limit goes up to the hard one
// (often 1024 -> 524288), and the connection cap stays below what is left.
unsigned descriptor_room() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  const rlim_t spare = 64;  // the daemon's connection, files, the listeners
  return lim.rlim_cur > spare + 1
             ? static_cast<unsigned>(std::min<rlim_t>(lim.rlim_cur - spare, 1u << 30))
             : 1;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app(
      "tavo-exporter: the tree of the adapter-management daemon tavo2d for Prometheus. "
      "Serves GET /metrics; reads the daemon at each scrape and never writes to it.");
  app.name("tavo-exporter");
  Options o;
  app.set_version_flag("--version", std::string("tavo-exporter ") + kVersion);
  app.set_config("--config", "", "Read these settings from FILE (key = value lines)");
  app.add_option("--web.listen-address,--listen", o.listen,
                 "ADDRESS:PORT to serve HTTP on, repeatable (--listen: the old name, kept for "
                 "one release)")
      ->capture_default_str();
  app.add_option("--web.telemetry-path", o.telemetry_path, "Path of the metrics")
      ->capture_default_str()
      ->check([](const std::string &p) {
        return p.starts_with('/') ? std::string() : std::string("a path starts with '/'");
      });
  app.add_option("--web.config.file", o.web_config,
                 "The exporter toolkit's web configuration (TLS, basic auth)");
  app.add_option("--web.request-timeout", o.request_timeout_s,
                 "Seconds a client has for a whole request head (and to take the answer)")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  app.add_option("--web.idle-timeout", o.idle_timeout_s,
                 "Seconds a keep-alive connection may wait for its next request")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  app.add_option("--web.max-connections", o.max_connections,
                 "HTTP connections at once; past them a new one is answered 503")
      ->check(CLI::Range(1u, 1u << 30))
      ->capture_default_str();
  app.add_option("--mapping.file", o.mapping,
                 "YAML file of rules from tree paths to metrics (default: each integer or "
                 "boolean property a gauge named after its path)");
  app.add_option("--path", o.paths,
                 "Glob of property paths to export, e.g. '/Port/*/*' (repeatable; "
                 "default: every property)");
  std::string words;
  for (std::string_view w : kSecretWords) words += (words.empty() ? "" : ", ") + std::string(w);
  app.add_option("--export-secret", o.export_secrets,
                 "Glob of property paths to export although a name in them looks like a secret's "
                 "(it holds " +
                     words + ", in any case or look-alike form); repeatable; default: none");
  app.add_option("--port", o.port,
                 "The daemon's TCP port (default: TAVO_TCP_PORT, /etc/tavo.conf, else 4001)")
      ->check(CLI::Range(1, 65535));
  app.add_option("--window", o.window,
                 "Reads kept in flight to the daemon in a scrape (1: one at a time)")
      ->check(CLI::Range(1, TAVO_MAX_WINDOW))
      ->capture_default_str();
  app.add_option("--timeout", o.timeout_s,
                 "Seconds a scrape may take before it answers tavo_up 0 (0: no limit)")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
  app.add_option("--rediscover", o.rediscover_s,
                 "Seconds after which the matched paths are looked up again")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  app.add_flag("-v,--verbose", o.verbose, "Log each scrape on standard error");
  use_strict_config_file(app);

  HttpOptions http;
  std::shared_ptr<const Mapping> mapping;
  try {
    app.parse(argc, argv);
    for (const std::string &l : o.listen) http.listen.push_back(parse_listen_address(l));
    (void)PathFilter(o.paths);
    (void)SecretGuard(o.export_secrets);
    mapping =
        std::make_shared<const Mapping>(o.mapping.empty() ? Mapping() : Mapping::load(o.mapping));
    if (!o.web_config.empty()) http.web = WebConfig::load(o.web_config);
  } catch (const CLI::ParseError &e) {
    return app.exit(e) == 0 ? 0 : 2;  // help and version give 0
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tavo-exporter: %s\n", e.what());
    return 2;
  }
  http.telemetry_path = o.telemetry_path;
  http.request_timeout = ms(o.request_timeout_s);
  http.idle_timeout = ms(o.idle_timeout_s);
  http.max_connections = std::min(o.max_connections, descriptor_room());
  // The exporter's output is its log: standard error.
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  ::signal(SIGPIPE, SIG_IGN);  // a scraper that hangs up is not our end

  const auto timeout = ms(o.timeout_s);
  std::optional<HttpServer> server;
  Collector *collector = nullptr;
  try {
    server.emplace(http, [&collector, &o](std::function<void(HttpResponse)> reply) {
      collector->scrape([reply = std::move(reply), &o](const Scrape &scrape) {
        reply({200, std::string(kContentType), render(scrape, kVersion)});
        if (o.verbose)
          std::fprintf(stderr, "tavo-exporter: scrape: up %d, %zu samples, %.3f s, %llu errors\n",
                       scrape.up ? 1 : 0, scrape.samples.size(), scrape.duration_seconds,
                       static_cast<unsigned long long>(scrape.errors_total));
      });
    });
  } catch (const HttpStartError &e) {
    std::fprintf(stderr, "tavo-exporter: %s\n", e.what());
    return 1;
  }
  CollectorOptions copts{
      o.paths,
      timeout,
      std::chrono::seconds(o.rediscover_s),
      o.export_secrets,
      mapping,
      [](const std::string &line) { std::fprintf(stderr, "tavo-exporter: %s\n", line.c_str()); },
      o.port,
      o.window};
  collector = new Collector(std::move(copts));

  // Port 0 takes a free port, named in the lines below (tests read them).
  const std::vector<int> ports = server->ports();
  const char *scheme = http.web.tls ? "https" : "http";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const std::string &host = http.listen[i].host;
    const bool v6 = host.find(':') != std::string::npos;
    std::fprintf(stderr, "tavo-exporter %s: serving %s://%s%s%s:%d%s\n", kVersion, scheme,
                 v6 ? "[" : "", host.c_str(), v6 ? "]" : "", ports[i], o.telemetry_path.c_str());
  }
  collector->warm_up();
  server->run();
  // With --timeout 0 a call that the daemon never answers holds the
  // collector's thread without limit; the process then ends without waiting
  // for it. (Otherwise the library gives up on the call within --timeout.)
  if (!collector->stop(std::chrono::milliseconds(500))) std::_Exit(0);
  delete collector;
  return 0;
}
