// SPDX-License-Identifier: MIT
// Benchmark of tools/exporter.
//
// scrape_1000_properties: a scrape of 1,000 integer properties (the
// collector's reads with cached tags, with the exporter's default window of
// 64 reads in flight, and the exposition text) beside 1,000 blocking
// TAVO_conn_get_property_val calls of the same properties on a connection
// of their own, alternating against one tavosim on a free port, with the
// exporter's default bound on every call (5 s) for both. window_1 is the
// same with one read at a time (--window 1), as before the window: what the
// exporter adds to the reads it cannot avoid. vs_pipelined_gets puts the
// scrape beside the same 1,000 gets kept in flight by the library alone
// (window 64): what the exporter adds to the daemon's own pace. No
// namespace is needed.
//
// scrape_beside_slow_clients: an HTTP scrape of the exporter (its HTTP
// server and collector, the same tree) while 1,000 clients hold
// connections to it, each trickling a request head a byte at a time, beside
// the same scrape of a twin exporter with no such clients.
//
// http_choice/*: the same figure for the three servers the exporter could
// be built on, each serving a fixed exposition of the same size: Boost.Beast
// on one Asio loop (the exporter's own HTTP server), libmicrohttpd in its
// epoll mode, and cpp-httplib with a pool of 8 threads and a read timeout
// of 1 s (it has no deadline for a whole head). A scrape that gets no
// answer within 10 s counts as 10 s.
#include <fcntl.h>
#include <httplib.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <tavo/tavo.hpp>
#include <thread>

#include "bench_support.h"
#include "collector.h"
#include "exposition.h"
#include "http_server.h"
#include "server.h"

namespace {

using namespace tavo_bench;

constexpr int kGroups = 10, kPerGroup = 100;  // 1,000 properties
constexpr node_tag_t kGroupTag = 10, kPropertyTag = 1000;

// Groups G0..G9 (tags 10..19), each with properties P0..P99 (tags from 1000).
std::string tree_json() {
  std::string t = R"({"nodes": [)";
  for (int g = 0; g < kGroups; ++g) {
    t += (g ? "," : "") + std::string(R"({"kind": "group", "name": "G)") + std::to_string(g) +
         R"(", "tag": )" + std::to_string(kGroupTag + g) + R"(, "children": [)";
    for (int p = 0; p < kPerGroup; ++p)
      t += (p ? "," : "") + std::string(R"({"kind": "property", "name": "P)") + std::to_string(p) +
           R"(", "datatype": "integer", "value": )" + std::to_string(g * 1000 + p) +
           R"(, "tag": )" + std::to_string(kPropertyTag + g * kPerGroup + p) + "}";
    t += "]}";
  }
  return t + "]}";
}

int daemon_port = 0;  // tavosim's, given to the exporter as its --port

bool daemon_ready(benchmark::State &state) {
  static const std::string error = [] {
    try {
      tavosim::Options o;
      o.port = 0;  // a free one
      o.tree_json = tree_json();
      auto *server = new tavosim::EmbeddedServer(tavosim::start(o));
      at_exit([server] { delete server; });
      daemon_port = server->port();
      return std::string();
    } catch (const std::exception &e) {
      return std::string("tavosim does not start: ") + e.what();
    }
  }();
  if (!error.empty()) state.SkipWithError(error.c_str());
  return error.empty();
}

constexpr auto kBound = std::chrono::milliseconds(5000);  // the exporter's --timeout

tavo_exporter::CollectorOptions options(int window) {
  // A long rediscovery age: every measured scrape reads with cached tags.
  tavo_exporter::CollectorOptions o{{}, kBound, std::chrono::hours(24), {}, nullptr, nullptr};
  o.port = daemon_port;
  o.window = window;
  return o;
}

// floor_window: 0 for blocking calls, else the same reads kept in flight
// with that window on the floor's connection (the library's own pipelining,
// with nothing of the exporter's around it).
void scrape_1000(benchmark::State &state, int window, int floor_window, const char *aim) {
  if (!daemon_ready(state)) return;
  pin_thread(kClientCpu);
  tavo_exporter::Walker walker(options(window));
  TAVO_conn *conn = nullptr;  // the floor's: blocking, one call at a time
  if (TAVO_conn_open(&conn, daemon_port, static_cast<int>(kBound.count()), 0) !=
      TAVO_STATUS_SUCCESS) {
    TAVO_conn_close(conn);
    state.SkipWithError("the floor's connection does not open");
    return;
  }
  if (floor_window > 0 && TAVO_conn_set_window(conn, floor_window) != TAVO_STATUS_SUCCESS) {
    TAVO_conn_close(conn);
    state.SkipWithError("the floor's window is refused");
    return;
  }
  const auto far = tavo_exporter::Clock::time_point::max();
  if (!walker.scrape(far).scrape.up) {  // connects and finds the tags
    state.SkipWithError("the first scrape fails");
    return;
  }
  std::size_t bytes = 0;
  auto scrape = [&] {
    tavo_exporter::WalkResult r = walker.scrape(far);
    bytes = tavo_exporter::render(r.scrape, "bench").size();
    return r.scrape.up && r.scrape.samples.size() == kGroups * kPerGroup;
  };
  std::vector<char> values(static_cast<std::size_t>(std::max(floor_window, 1)) * TAVO_VALUE_LEN);
  auto calls = [conn, floor_window, &values] {
    bool ok = true;
    const std::size_t w = static_cast<std::size_t>(std::max(floor_window, 1));
    std::size_t sent = 0, got = 0;
    while (got < kGroups * kPerGroup) {
      if (floor_window > 0 && (sent == kGroups * kPerGroup || sent - got == w)) {
        TAVO_status_t st = TAVO_STATUS_FAILURE;
        ok = TAVO_conn_collect(conn, &st) == 1 && st == TAVO_STATUS_SUCCESS && ok;
        ++got;
        continue;
      }
      const int g = static_cast<int>(sent / kPerGroup), p = static_cast<int>(sent % kPerGroup);
      ok = TAVO_conn_get_property_val(conn, kGroupTag + g, kPropertyTag + g * kPerGroup + p,
                                      values.data() + (sent % w) * TAVO_VALUE_LEN,
                                      TAVO_VALUE_LEN) == TAVO_STATUS_SUCCESS &&
           ok;
      ++sent;
      if (floor_window == 0) ++got;
    }
    return ok;
  };
  const bool ran = run_paired(state, scrape, calls, "a scrape or a call fails");
  TAVO_conn_close(conn);
  if (!ran) return;
  state.counters["exposition_bytes"] = static_cast<double>(bytes);
  describe(state, {{"median_ns", "@floor_median_ns", aim}, {"exposition_bytes", "", ""}});
}

// ---- HTTP beside slow clients ----------------------------------------------------

constexpr int kSlowClients = 1000;

// `n` connections to `port`, each sending a request head that never ends,
// one byte a connection every 0.5 s (below any read timeout); one that the
// server closes is opened again at once, so that n are always there.
class SlowCrowd {
 public:
  SlowCrowd(int port, int n) : port_(port), fds_(static_cast<std::size_t>(n), -1) {
    for (int &fd : fds_) fd = connect_loopback(static_cast<std::uint16_t>(port_));
    thread_ = std::thread([this] { run(); });
  }
  ~SlowCrowd() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  SlowCrowd(const SlowCrowd &) = delete;
  SlowCrowd &operator=(const SlowCrowd &) = delete;
  [[nodiscard]] std::uint64_t reconnects() const { return reconnects_; }

 private:
  void run() {
    static constexpr std::string_view kHead = "GET /metrics HTTP/1.1\r\nHost: slow\r\nX-Slow: ";
    std::size_t step = 0;
    while (!stop_) {
      const char byte = step < kHead.size() ? kHead[step] : 'a';
      for (int &fd : fds_) {
        if (fd >= 0 && ::send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) continue;
        if (fd >= 0) ::close(fd);
        fd = connect_loopback(
            static_cast<std::uint16_t>(port_));  // and its head starts again from here
        ++reconnects_;
      }
      ++step;
      for (int i = 0; i < 50 && !stop_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> reconnects_{0};
  std::thread thread_;
};

// A scrape as Prometheus makes one: a new connection, GET, the whole
// answer. False unless it is a 200 within 10 s, with `want` in it.
bool http_scrape(int port, std::string_view want = {}) {
  const int fd = connect_loopback(static_cast<std::uint16_t>(port));
  if (fd < 0) return false;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  static constexpr std::string_view kGet =
      "GET /metrics HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  bool ok = ::send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kGet.size());
  static thread_local std::string answer;
  answer.clear();
  char buf[65536];
  for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) != 0;) {
    if (n < 0) {
      ok = false;
      break;
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok && answer.starts_with("HTTP/1.1 200") &&
         (want.empty() || answer.find(want) != std::string::npos);
}

// Times one figure against its floor: a scrape of `crowded` beside the
// crowd, and of `quiet` with none.
void crowd_figure(benchmark::State &state, int crowded, int quiet, std::string_view want = {}) {
  const int n = smoke() ? 100 : kSlowClients;
  SlowCrowd crowd(crowded, n);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every head under way
  std::uint64_t failed = 0;
  auto loaded = [&] {
    if (!http_scrape(crowded, want)) ++failed;
    return true;
  };
  auto unloaded = [&] { return http_scrape(quiet, want); };
  if (!run_paired(state, loaded, unloaded, "a scrape without the crowd fails")) return;
  state.counters["slow_clients"] = n;
  state.counters["failed_scrapes"] = static_cast<double>(failed);
  state.counters["reconnects"] = static_cast<double>(crowd.reconnects());
}

// An exporter's HTTP server in front of a collector of the 1,000-property
// tree. The crowded and the quiet one share one collector, so that they
// differ only in the crowd.
// tavo-exporter's HTTP server on a free loopback port, serving in a thread
// of its own; `metrics` answers every scrape.
struct HttpThread {
  explicit HttpThread(tavo_exporter::MetricsHandler metrics) {
    tavo_exporter::HttpOptions o;
    o.listen = {tavo_exporter::parse_listen_address("127.0.0.1:0")};
    o.max_connections = 4096;
    server = std::make_unique<tavo_exporter::HttpServer>(o, std::move(metrics));
    port = server->ports().at(0);
    thread = std::thread([this] { server->run(); });
  }
  ~HttpThread() {
    server->stop();
    thread.join();
  }
  HttpThread(const HttpThread &) = delete;
  HttpThread &operator=(const HttpThread &) = delete;
  std::unique_ptr<tavo_exporter::HttpServer> server;
  int port = 0;
  std::thread thread;
};

// The exporter: every scrape a walk of the collector.
struct Exporter : HttpThread {
  explicit Exporter(tavo_exporter::Collector &collector)
      : HttpThread([&collector](std::function<void(tavo_exporter::HttpResponse)> reply) {
          collector.scrape([reply = std::move(reply)](const tavo_exporter::Scrape &s) {
            reply({200, std::string(tavo_exporter::kContentType), tavo_exporter::render(s, "b")});
          });
        }) {}
};

void scrape_beside_slow_clients(benchmark::State &state) {
  if (!daemon_ready(state)) return;
  tavo_exporter::Collector collector(options(64));
  {
    Exporter crowded(collector), quiet(collector);
    // Every scrape must read the whole tree: up, and its last property.
    const std::string_view want = "\ntavo_up 1\n";
    if (!http_scrape(crowded.port, want) || !http_scrape(quiet.port, "tavo_g9_p99 9099\n")) {
      state.SkipWithError("the first scrapes fail");
      return;
    }
    crowd_figure(state, crowded.port, quiet.port, want);
  }
  collector.stop(std::chrono::milliseconds::max());
  describe(state, {{"median_ns", "@floor_median_ns", "<=1.5"},
                   {"failed_scrapes", "", "==0"},
                   {"slow_clients", "", ""}});
}

// The fixed body of the server comparison: a 1,000-property exposition.
const std::string &fixed_body() {
  static const std::string body = [] {
    std::string b;
    for (int i = 0; i < 1000; ++i)
      b += "# HELP tavo_p" + std::to_string(i) + " P.\n# TYPE tavo_p" + std::to_string(i) +
           " gauge\ntavo_p" + std::to_string(i) + " " + std::to_string(i * 7) + "\n";
    return b;
  }();
  return body;
}

// The three servers, each on a free port; two of each (crowded, quiet).
struct BeastServer : HttpThread {
  BeastServer()
      : HttpThread([](std::function<void(tavo_exporter::HttpResponse)> reply) {
          reply({200, "text/plain", fixed_body()});
        }) {}
};

MHD_Result mhd_answer(void *, MHD_Connection *c, const char *, const char *, const char *,
                      const char *, size_t *, void **) {
  MHD_Response *r = MHD_create_response_from_buffer(
      fixed_body().size(), const_cast<char *>(fixed_body().data()), MHD_RESPMEM_PERSISTENT);
  const MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return ok;
}

struct MicrohttpdServer {
  MicrohttpdServer() {
    daemon = MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD, 0, nullptr, nullptr, &mhd_answer,
                              nullptr, MHD_OPTION_CONNECTION_TIMEOUT, 10u,
                              MHD_OPTION_CONNECTION_LIMIT, 4096u, MHD_OPTION_END);
    if (daemon) port = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT)->port;
  }
  ~MicrohttpdServer() {
    if (daemon) MHD_stop_daemon(daemon);
  }
  MHD_Daemon *daemon = nullptr;
  int port = 0;
};

struct HttplibServer {
  HttplibServer() {
    server.new_task_queue = [] { return new httplib::ThreadPool(8); };
    server.set_read_timeout(1, 0);
    server.set_keep_alive_timeout(1);
    server.Get("/metrics", [](const httplib::Request &, httplib::Response &res) {
      res.set_content(fixed_body(), "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HttplibServer() {
    server.stop();
    thread.join();
  }
  httplib::Server server;
  int port = 0;
  std::thread thread;
};

template <typename Server>
void http_choice(benchmark::State &state) {
  // cpp-httplib's crowded scrape waits for its 10 s bound, every time.
  if (smoke() && std::is_same_v<Server, HttplibServer>) {
    state.SkipWithError("full runs only: each scrape waits 10 s");
    return;
  }
  Server crowded, quiet;
  if (crowded.port <= 0 || quiet.port <= 0) {
    state.SkipWithError("the server does not start");
    return;
  }
  crowd_figure(state, crowded.port, quiet.port);
  describe(state, {{"median_ns", "@floor_median_ns", "<=1.5"}, {"failed_scrapes", "", "==0"}});
}

const bool registered = [] {
  benchmark::RegisterBenchmark("tavo_exporter/scrape_1000_properties",
                               [](benchmark::State &s) { scrape_1000(s, 64, 0, "<=0.3"); })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tavo_exporter/scrape_1000_properties/vs_pipelined_gets",
                               [](benchmark::State &s) { scrape_1000(s, 64, 64, "<=1.3"); })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tavo_exporter/scrape_1000_properties/window_1",
                               [](benchmark::State &s) { scrape_1000(s, 1, 0, "<=1.3"); })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tavo_exporter/scrape_beside_1000_slow_clients",
                               scrape_beside_slow_clients)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tavo_exporter/http_choice/beast", http_choice<BeastServer>)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("tavo_exporter/http_choice/microhttpd_epoll",
                               http_choice<MicrohttpdServer>)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  // Each of its crowded scrapes waits for its 10 s bound: the least
  // running time (0.2 s) takes one or two.
  benchmark::RegisterBenchmark("tavo_exporter/http_choice/httplib_pool8",
                               http_choice<HttplibServer>)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
