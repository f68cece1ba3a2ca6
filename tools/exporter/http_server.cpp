// SPDX-License-Identifier: MIT
// Boost.Beast over Asio (Debian's libboost-dev; OpenSSL for TLS), chosen
// over cpp-httplib and libmicrohttpd by the figure of a scrape beside 1,000
// slow clients: see docs/exporter.md. bcrypt is libcrypt's (crypt_r).
#include "http_server.h"  // first: it brings <utility>, which Asio 1.74 uses unincluded

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace tavo_exporter {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Serves the exporter's pages over plain HTTP or TLS from one event loop, with password hashing
// moved to a two-thread pool. Listen texts are parsed into numeric addresses, the constructor
// loads TLS and binds them, and run() then starts accepting. Every accepted connection within the
// limit becomes a Session that goes from reading a head through the password check and routing to
// sending, then waits for the next request or closes. Session state belongs to the loop's thread,
// so results from the pool or the metrics handler are posted back to it. The cache of verified
// passwords is shared with the pool under a mutex.
ListenAddress parse_listen_address(const std::string &text) {
  // The last colon separates the port, so the colons of an IPv6 host stay in the host:
  // "[::1]:9100" gives "[::1]" and "9100", and the brackets are then stripped.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos)
    throw std::invalid_argument("\"" + text + "\": ADDRESS:PORT expected");
  ListenAddress a;
  a.text = text;
  a.host = text.substr(0, colon);
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']')
    a.host = a.host.substr(1, a.host.size() - 2);
  if (a.host.empty()) a.host = "0.0.0.0";
  const std::string port = text.substr(colon + 1);
  std::size_t used = 0;
  try {
    a.port = std::stoi(port, &used);
  } catch (const std::exception &) {
    used = 0;
  }
  // used must reach the end of the text, so "80x" fails with 2 of 3 characters read. An empty port
  // needs its own test, as used and its size would both be 0.
  if (port.empty() || used != port.size() || a.port < 0 || a.port > 65535)
    throw std::invalid_argument("\"" + text + "\": \"" + port + "\" is no port 0 to 65535");
  boost::system::error_code ec;
  // make_address reads numeric addresses and resolves no names; localhost is the one name
  // accepted, and is stored as 127.0.0.1. The text field keeps what was given, for error messages.
  asio::ip::make_address(a.host == "localhost" ? "127.0.0.1" : a.host, ec);
  if (ec) throw std::invalid_argument("\"" + text + "\": \"" + a.host + "\" is no IP address");
  if (a.host == "localhost") a.host = "127.0.0.1";
  return a;
}

namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view s) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// crypt_r takes the method, cost and salt from the stored hash, so equal passwords reproduce the
// whole string. The length is compared first because CRYPTO_memcmp reads hash.size() bytes from
// both sides; its time does not depend on where they differ. The crypt_data is large, hence on the
// heap, and one per call keeps the pool's threads apart.
bool bcrypt_matches(const std::string &password, const std::string &hash) {
  auto data = std::make_unique<crypt_data>();
  const char *out = crypt_r(password.c_str(), hash.c_str(), data.get());
  return out != nullptr && std::strlen(out) == hash.size() &&
         CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
}

// "Basic dXNlcjpwYXNz" -> user, password; none when it is not one.
std::optional<std::pair<std::string, std::string>> basic_credentials(std::string_view header) {
  if (header.size() < 6 || strncasecmp(header.data(), "Basic ", 6) != 0) return std::nullopt;
  std::string_view b64 = header.substr(6);
  while (!b64.empty() && b64.front() == ' ') b64.remove_prefix(1);
  // EVP_DecodeBlock works on groups of four characters, each giving three bytes. The upper bound
  // also caps the buffer below at 3072 bytes.
  if (b64.empty() || b64.size() % 4 != 0 || b64.size() > 4096) return std::nullopt;
  std::string out(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  for (std::size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) --len;
  out.resize(len);
  const std::size_t colon = out.find(':');
  // The first colon splits, so a password may contain colons: "a:b:c" is user a with password
  // "b:c".
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(out.substr(0, colon), out.substr(colon + 1));
}

// The "{}" is replaced by the telemetry path when route() serves the page.
constexpr std::string_view kLanding =
    "<!DOCTYPE html>\n<html><head><title>tavo-exporter</title></head><body>\n"
    "<h1>tavo-exporter</h1>\n<p>The tree of the adapter-management daemon tavo2d for "
    "Prometheus.</p>\n<ul><li><a href=\"{}\">Metrics</a></li>\n"
    "<li><a href=\"/-/healthy\">Health</a></li>\n<li><a href=\"/-/ready\">Readiness</a></li></ul>\n"
    "</body></html>\n";

}  // namespace

struct HttpServer::Impl {
  // The loop's sessions go with `io`: what they use is declared before it,
  // and so outlives them; what uses `io` comes after it.
  HttpOptions options;
  MetricsHandler metrics;
  unsigned live = 0;  // connections open (the loop's thread only)
  std::mutex auth_mu;
  std::map<std::string, Digest> verified;  // user -> SHA-256 of a password bcrypt took
  std::optional<asio::ssl::context> ssl;
  // The hint 1 tells Asio that a single thread runs the loop, which is why session state and live
  // need no lock.
  asio::io_context io{1};
  // Pending accepts hold references to these elements, so the vector must not change once run()
  // has begun.
  std::vector<tcp::acceptor> acceptors;
  std::optional<asio::signal_set> signals;
  asio::thread_pool auth_pool{2};

  // Calls done(true|false) on the loop's thread.
  void check_password(const std::string &user, const std::string &password,
                      std::function<void(bool)> done) {
    // Needs at least one configured user, since an unknown name borrows the first user's hash
    // further down. on_read skips the check altogether when there are none.
    const auto known = options.web.users.find(user);
    const Digest digest = sha256(password);
    if (known != options.web.users.end()) {
      // On a cache hit done runs at once with auth_mu held, so it must not call check_password
      // again. A different password for a cached user misses here and goes through bcrypt.
      std::lock_guard lock(auth_mu);
      auto v = verified.find(user);
      if (v != verified.end() && CRYPTO_memcmp(v->second.data(), digest.data(), 32) == 0)
        return done(true);
    }
    // An unknown user costs a bcrypt all the same, so that the time taken
    // does not tell which users exist.
    const std::string hash =
        known != options.web.users.end() ? known->second : options.web.users.begin()->second;
    // bcrypt is slow by design; on the loop's thread it would hold up every connection.
    asio::post(auth_pool,
               [this, user, password, hash, digest, exists = known != options.web.users.end(),
                done = std::move(done)]() mutable {
                 // The hash is computed before exists is looked at; swapping the operands would
                 // skip bcrypt for unknown users. exists is still needed, because an unknown name
                 // could come with the first user's password.
                 const bool ok = bcrypt_matches(password, hash) && exists;
                 if (ok) {
                   std::lock_guard lock(auth_mu);
                   verified[user] = digest;
                 }
                 asio::post(io, [ok, done = std::move(done)] { done(ok); });
               });
  }

  void accept(tcp::acceptor &a);
  void refuse(tcp::socket socket);
};

namespace {

// One connection, plain or TLS by the Stream type. Each pending operation's handler holds a
// shared_ptr to the session, so it lives as long as something is outstanding; a handler that
// returns without starting more lets it be destroyed, which closes the socket and lowers live.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(HttpServer::Impl &server, Args &&...args)
      : server_(server), stream_(std::forward<Args>(args)...) {
    ++server_.live;
  }
  ~Session() { --server_.live; }

  // Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
  // object.
  void start() {
    // Set once for the handshake and the first head together: read_head() does not renew it, so a
    // slow handshake leaves less time for the head.
    lowest().expires_after(server_.options.request_timeout);
    if constexpr (kTls) {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->read_head();
                              });
    } else {
      read_head();
    }
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  beast::tcp_stream &lowest() { return beast::get_lowest_layer(stream_); }

  // Between keep-alive requests: wait for the next head's first byte
  // within the idle bound, then give the head its own deadline.
  void read_next() {
    // Bytes left in the buffer already belong to a following request the client sent early.
    // Waiting for more input here could stall on a request that has fully arrived.
    if (buffer_.size() > 0) return read_head();
    lowest().expires_after(server_.options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return;
                              self->buffer_.commit(n);
                              self->lowest().expires_after(self->server_.options.request_timeout);
                              self->read_head();
                            });
  }

  void read_head() {
    // A Beast parser handles a single message, so every request gets a new one. Exceeding either
    // limit below ends the read with an error, which on_read answers with 400.
    parser_.emplace();
    parser_->header_limit(8192);
    parser_->body_limit(8192);  // a scrape sends no body
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_read(ec);
                     });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::ssl::error::stream_truncated)
      return;  // gone, or too slow: the connection closes with this session
    // What remains is a malformed or oversized request. Where the next one would begin is unknown,
    // so the connection closes after the answer; head_ is cleared so that a previous HEAD does not
    // suppress this body.
    if (ec) {
      keep_ = false;
      head_ = false;
      return send({400, "text/plain; charset=utf-8", "Bad request\n"});
    }
    const http::request<http::string_body> &req = parser_->get();
    ++requests_;
    // The request that reaches the limit is still answered, but as the last: with a limit of 1000,
    // the 1000th finds 1000 < 1000 false and the connection closes after its answer.
    keep_ = req.keep_alive() && requests_ < server_.options.max_requests_per_connection;
    head_ = req.method() == http::verb::head;
    method_ok_ = req.method() == http::verb::get || head_;
    std::string_view target(req.target().data(), req.target().size());
    // The query is cut off before routing: "/metrics?x=1" is served as "/metrics". Without a
    // question mark find gives npos and the whole target is kept.
    path_ = std::string(target.substr(0, target.find('?')));
    if (server_.options.web.users.empty()) return route();
    const auto auth = req.find(http::field::authorization);
    auto creds =
        auth == req.end()
            ? std::nullopt
            : basic_credentials(std::string_view(auth->value().data(), auth->value().size()));
    if (!creds) return unauthorized();
    server_.check_password(creds->first, creds->second, [self = this->shared_from_this()](bool ok) {
      if (ok)
        self->route();
      else
        self->unauthorized();
    });
  }

  void unauthorized() {
    extra_ = {http::field::www_authenticate, "Basic realm=\"tavo-exporter\""};
    send({401, "text/plain; charset=utf-8", "Unauthorized\n"});
  }

  // Runs after the password check, so a wrong method or unknown path gives 401 first when users
  // are configured. The telemetry path is compared before the fixed ones and wins if it is set to
  // one of them, such as "/".
  void route() {
    if (!method_ok_) {
      extra_ = {http::field::allow, "GET, HEAD"};
      return send({405, "text/plain; charset=utf-8", "Method not allowed: GET or HEAD\n"});
    }
    const HttpServer::Impl &s = server_;
    if (path_ == s.options.telemetry_path) {
      auto self = this->shared_from_this();
      asio::io_context &io = server_.io;
      // The reply may come from another thread, so the answer is posted to the loop before it
      // touches the session. The captured self keeps the connection open meanwhile, as no read or
      // write is pending on it.
      server_.metrics([self, &io](HttpResponse r) {
        asio::post(io, [self, r = std::move(r)]() mutable { self->send(std::move(r)); });
      });
      return;
    }
    if (path_ == "/-/healthy") return send({200, "text/plain; charset=utf-8", "Healthy.\n"});
    if (path_ == "/-/ready") return send({200, "text/plain; charset=utf-8", "Ready.\n"});
    if (path_ == "/") {
      std::string page(kLanding);
      page.replace(page.find("{}"), 2, s.options.telemetry_path);
      return send({200, "text/html; charset=utf-8", std::move(page)});
    }
    send({404, "text/plain; charset=utf-8", "Not found\n"});
  }

  void send(HttpResponse r) {
    // The response is a member because async_write refers to it until its handler runs. Starting
    // from an empty one keeps headers of the previous answer out.
    res_ = {};
    res_.version(11);
    res_.result(r.status);
    res_.set(http::field::server, "tavo-exporter");
    res_.set(http::field::content_type, r.content_type);
    if (extra_.first != http::field::unknown) res_.set(extra_.first, extra_.second);
    // Cleared after use, so a challenge or Allow header does not reappear on the connection's next
    // answer.
    extra_ = {http::field::unknown, {}};
    res_.body() = std::move(r.body);
    res_.keep_alive(keep_);
    res_.prepare_payload();
    // Must follow prepare_payload(), which would otherwise set the length from the emptied body.
    // HEAD on /-/ready announces 7 bytes and sends none.
    if (head_) {  // the length of what GET would send, and nothing of it
      const std::size_t n = res_.body().size();
      res_.body().clear();
      res_.content_length(n);
    }
    // Replaces the earlier deadline, so time spent waiting for the metrics does not count against
    // the write.
    lowest().expires_after(server_.options.request_timeout);
    http::async_write(stream_, res_,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        if (self->keep_) return self->read_next();
                        self->close();
                      });
  }

  void close() {
    // TLS says goodbye with a message of its own, and the one-second bound keeps a silent peer
    // from holding the session. A plain connection only ends its sending side here; the socket
    // itself closes with the session.
    if constexpr (kTls) {
      lowest().expires_after(std::chrono::seconds(1));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ec;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  HttpServer::Impl &server_;
  Stream stream_;
  // Kept across requests, as one read may bring in the beginning of the next.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  // At most one additional header for the next answer; field::unknown stands for none.
  std::pair<http::field, std::string> extra_{http::field::unknown, {}};
  std::string path_;
  unsigned requests_ = 0;
  bool keep_ = false, head_ = false, method_ok_ = false;
};

}  // namespace

// Takes the socket by value, so it closes on return whatever was written. With TLS no answer is
// sent, as that would first take a handshake.
void HttpServer::Impl::refuse(tcp::socket socket) {
  // A plain answer fits in the socket's buffer: written without waiting.
  if (!ssl) {
    // Content-Length is written by hand: 20 characters of text and two line feeds make 22. A
    // change to the text must change it too.
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 22\r\nConnection: close\r\n\r\nToo many connections\n\n";
    boost::system::error_code ec;
    // Non-blocking, so a socket that cannot take the bytes gives an error, which is ignored, and
    // the loop does not wait.
    socket.non_blocking(true, ec);
    socket.write_some(asio::buffer(kBusy.data(), kBusy.size()), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }
}

// Keeps one accept pending per listener by calling itself again from the handler, after a refusal
// too. Only operation_aborted ends the chain.
void HttpServer::Impl::accept(tcp::acceptor &a) {
  a.async_accept(io, [this, &a](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {  // out of descriptors, say: try again shortly, not in a spin
      auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(100));
      // The handler captures t to keep the timer alive; destroying it at the end of this block
      // would cancel the wait.
      t->async_wait([this, &a, t](boost::system::error_code) { accept(a); });
      return;
    }
    // Refused sockets never become sessions and so do not count in live. With a limit of 1024, the
    // 1025th simultaneous connection is turned away.
    if (live >= options.max_connections) {
      refuse(std::move(socket));
    } else if (ssl) {
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(socket),
                                                                      *ssl)
          ->start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(*this, std::move(socket))->start();
    }
    accept(a);
  });
}

namespace {

// Empties the calling thread's OpenSSL error queue, joining the entries with "; ", so that a later
// failure does not report these again.
std::string ssl_errors() {
  std::string s;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    s += s.empty() ? "" : "; ";
    s += buf;
  }
  return s;
}

asio::ssl::context tls_context(const TlsConfig &t) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
  SSL_CTX *native = ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, t.min_version);
  SSL_CTX_set_max_proto_version(native, t.max_version);
  if (SSL_CTX_use_certificate_chain_file(native, t.cert_file.c_str()) != 1)
    throw HttpStartError("cannot load the certificate " + t.cert_file + ": " + ssl_errors());
  // The certificate has to be loaded already, since the check compares the private key with it; a
  // key that belongs to another certificate stops the start here.
  if (SSL_CTX_use_PrivateKey_file(native, t.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(native) != 1)
    throw HttpStartError("cannot load the key " + t.key_file + ": " + ssl_errors());
  if (!t.client_ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(native, t.client_ca_file.c_str(), nullptr) != 1)
      throw HttpStartError("cannot load the client CA " + t.client_ca_file + ": " + ssl_errors());
    // The CA file is read a second time for its subject names, which are sent to clients as a hint
    // which certificate to offer. SSL_CTX_set_client_CA_list takes ownership of the list, so it is
    // not freed here.
    if (STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(t.client_ca_file.c_str()))
      SSL_CTX_set_client_CA_list(native, names);
  }
  const auto any = [](int, X509_STORE_CTX *) { return 1; };  // asked for, not checked
  // SSL_VERIFY_PEER makes the server ask for a certificate, and FAIL_IF_NO_PEER_CERT ends the
  // handshake when none comes. The callback overrides the result of verification, while nullptr
  // leaves OpenSSL's own verdict in force.
  switch (t.client_auth) {
    case ClientAuth::none:
      SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::request:
      SSL_CTX_set_verify(native, SSL_VERIFY_PEER, any);
      break;
    case ClientAuth::require_any:
      SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, any);
      break;
    case ClientAuth::verify_if_given:
      SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuth::require_and_verify:
      SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  return ctx;
}

}  // namespace

HttpServer::HttpServer(HttpOptions options, MetricsHandler metrics)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->metrics = std::move(metrics);
  // TLS comes before the listeners, so a certificate that does not load fails the start with no
  // port yet bound.
  if (impl_->options.web.tls) impl_->ssl.emplace(tls_context(*impl_->options.web.tls));
  for (const ListenAddress &l : impl_->options.listen) {
    tcp::acceptor a(impl_->io);
    const tcp::endpoint ep(asio::ip::make_address(l.host), static_cast<unsigned short>(l.port));
    boost::system::error_code ec;
    // Each step runs only if the previous ones succeeded, so ec still holds the first failure when
    // the message is built. Once listen() succeeds the system queues clients, who wait until run()
    // accepts them.
    a.open(ep.protocol(), ec);
    // SO_REUSEADDR only: a port in TIME_WAIT is taken again, one that another
    // program listens on is not (no SO_REUSEPORT, which would share it).
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw HttpStartError("cannot listen on " + l.text + ": " + ec.message());
    impl_->acceptors.push_back(std::move(a));
  }
}

// Waits for the password checks already handed to the pool, as they use the cache, its mutex and
// io, which must all still exist. The results they post are not run here.
HttpServer::~HttpServer() {
  impl_->auth_pool.join();
}

std::vector<int> HttpServer::ports() const {
  std::vector<int> out;
  // Asks the socket and not the options, so a listener configured with port 0 reports the port the
  // system picked.
  for (const tcp::acceptor &a : impl_->acceptors) out.push_back(a.local_endpoint().port());
  return out;
}

void HttpServer::run() {
  impl_->signals.emplace(impl_->io, SIGINT, SIGTERM);
  // The wait is part of the loop, so a signal stops it from an ordinary handler. Answers still
  // being written are not waited for.
  impl_->signals->async_wait([this](boost::system::error_code ec, int) {
    if (!ec) impl_->io.stop();
  });
  for (tcp::acceptor &a : impl_->acceptors) impl_->accept(a);
  impl_->io.run();
}

// Posting is what allows a call from any thread. Called before run(), the request stays queued and
// ends the loop once it starts.
void HttpServer::stop() {
  asio::post(impl_->io, [this] { impl_->io.stop(); });
}

}  // namespace tavo_exporter
