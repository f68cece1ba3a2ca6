// SPDX-License-Identifier: MIT
// tavo-exporter - the daemon's tree for Prometheus: serves GET /metrics in
// the text exposition format, read from the daemon on 127.0.0.1 at each
// scrape. It never writes to the daemon.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "collector.h"
#include "daemon_settings.h"
#include "exposition.h"

namespace {

using namespace tavo_exporter;

// Our own choice among the ports Prometheus exporters use (9100 and up);
// the registry of allocations could not be consulted, see docs/exporter.md.
constexpr int kDefaultListenPort = 9481;
constexpr const char *kVersion = TAVO_EXPORTER_VERSION;

struct Options {
  std::string listen = "127.0.0.1:" + std::to_string(kDefaultListenPort);
  std::vector<std::string> paths;
  std::vector<std::string> export_secrets;
  int port = 0;          // 0: the library's choice ("/etc/tavo.conf", else 4001)
  double timeout_s = 5;  // a whole scrape
  int rediscover_s = 60;
  bool verbose = false;
};

struct Endpoint {
  std::string host;
  int port = 0;
};

// "ADDRESS:PORT", "[ADDRESS]:PORT" for IPv6, or ":PORT" for every address.
Endpoint parse_listen(const std::string &text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw CLI::ValidationError("--listen", "ADDRESS:PORT expected");
  Endpoint e;
  e.host = text.substr(0, colon);
  if (e.host.size() >= 2 && e.host.front() == '[' && e.host.back() == ']')
    e.host = e.host.substr(1, e.host.size() - 2);
  if (e.host.empty()) e.host = "0.0.0.0";
  const std::string port = text.substr(colon + 1);
  std::size_t used = 0;
  try {
    e.port = std::stoi(port, &used);
  } catch (const std::exception &) {
    used = 0;
  }
  if (port.empty() || used != port.size() || e.port < 0 || e.port > 65535)
    throw CLI::ValidationError("--listen", "\"" + port + "\" is no port 0 to 65535");
  return e;
}

// SIGINT and SIGTERM end the server; they are taken by a thread of their
// own (blocked everywhere else), so that stopping is an ordinary call.
void stop_on_signals(httplib::Server &server, const sigset_t &signals) {
  std::thread([&server, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.stop();
  }).detach();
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
  app.add_option("--listen", o.listen, "ADDRESS:PORT to serve HTTP on")->capture_default_str();
  app.add_option("--path", o.paths,
                 "Glob of property paths to export, e.g. '/Port/*/*' (repeatable; "
                 "default: every property)");
  std::string secret_globs;
  for (std::string_view g : kSecretNameGlobs)
    secret_globs += (secret_globs.empty() ? "" : ", ") + std::string(g);
  app.add_option("--export-secret", o.export_secrets,
                 "Glob of property paths to export although a name in them looks like a secret (" +
                     secret_globs + ", any case); repeatable; default: none");
  app.add_option("--port", o.port, "The daemon's TCP port (default: /etc/tavo.conf, else 4001)")
      ->check(CLI::Range(1, 65535));
  app.add_option("--timeout", o.timeout_s,
                 "Seconds a scrape may take before it answers tavo_up 0 (0: no limit)")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
  app.add_option("--rediscover", o.rediscover_s,
                 "Seconds after which the matched paths are looked up again")
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  app.add_flag("-v,--verbose", o.verbose, "Log each scrape on standard error");
  Endpoint listen;
  try {
    app.parse(argc, argv);
    listen = parse_listen(o.listen);
    (void)PathFilter(o.paths);
    (void)SecretGuard(o.export_secrets);
  } catch (const CLI::ParseError &e) {
    return app.exit(e) == 0 ? 0 : 2;  // help and version give 0
  } catch (const std::invalid_argument &e) {
    std::fprintf(stderr, "tavo-exporter: %s\n", e.what());
    return 2;
  }
  // The library writes a line on standard output when an exchange fails;
  // the exporter's output is its log, so that goes there too.
  ::dup2(STDERR_FILENO, STDOUT_FILENO);

  const auto timeout = std::chrono::milliseconds(std::llround(o.timeout_s * 1000));
  DaemonSettings daemon;
  if (o.port != 0) daemon.port = o.port;
  daemon.timeout = timeout;
  try {
    apply_daemon_settings(daemon);
  } catch (const std::invalid_argument &e) {
    std::fprintf(stderr, "tavo-exporter: --timeout: %s\n", e.what());
    return 2;
  }

  // Blocked before any thread starts, so that every thread inherits it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a scraper that hangs up is not our end

  auto *collector =
      new Collector({o.paths, timeout, std::chrono::seconds(o.rediscover_s), o.export_secrets});
  httplib::Server server;
  server.set_read_timeout(10, 0);
  server.set_write_timeout(10, 0);
  server.set_payload_max_length(64 * 1024);  // a scrape sends no body
  server.Get("/metrics", [&](const httplib::Request &, httplib::Response &res) {
    const Scrape scrape = collector->scrape();
    res.set_content(render(scrape, kVersion), std::string(kContentType));
    if (o.verbose)
      std::fprintf(stderr, "tavo-exporter: scrape: up %d, %zu samples, %.3f s, %llu errors\n",
                   scrape.up ? 1 : 0, scrape.samples.size(), scrape.duration_seconds,
                   static_cast<unsigned long long>(scrape.errors_total));
  });
  server.Get("/", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(
        "<html><head><title>tavo-exporter</title></head><body><h1>tavo-exporter</h1>"
        "<p><a href=\"/metrics\">Metrics</a></p></body></html>\n",
        "text/html; charset=utf-8");
  });

  // Port 0 takes a free port, named in the line below (tests read it there).
  const int bound = listen.port == 0 ? server.bind_to_any_port(listen.host)
                    : server.bind_to_port(listen.host, listen.port) ? listen.port
                                                                    : -1;
  if (bound < 0) {
    std::fprintf(stderr, "tavo-exporter: cannot listen on %s\n", o.listen.c_str());
    return 1;
  }
  const bool v6 = listen.host.find(':') != std::string::npos;
  std::fprintf(stderr, "tavo-exporter %s: serving http://%s%s%s:%d/metrics\n", kVersion,
               v6 ? "[" : "", listen.host.c_str(), v6 ? "]" : "", bound);
  stop_on_signals(server, signals);
  const bool served = server.listen_after_bind();
  // With --timeout 0 a call that the daemon never answers holds the
  // collector's thread without limit; the process then ends without waiting
  // for it. (Otherwise the library gives up on the call within --timeout.)
  if (!collector->stop(std::chrono::milliseconds(500))) std::_Exit(served ? 0 : 1);
  delete collector;
  return served ? 0 : 1;
}
