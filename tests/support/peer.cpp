#include "peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "be32.h"
#include "frames.h"
#include "net.h"

namespace tavo_test {

Peer::Peer(std::uint16_t port, Serve serve, Options options) : keep_(options.keep_connections) {
  listener_ = listen_loopback(port, options.backlog);
  if (listener_ < 0) return;
  port_ = local_port(listener_);
  std::atomic<bool> started{false};
  thread_ = std::thread([this, &started, serve = std::move(serve)] {
    started = true;
    run(serve);
  });
  // Running before the constructor returns: a test may take every
  // descriptor away next, and starting a thread (under the sanitizers, its
  // first steps) may need one.
  while (!started) std::this_thread::yield();
}

void Peer::run(const Serve &serve) {
  while (!stop_) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {  // a test holds the limit down
        ::usleep(1000);
        continue;
      }
      return;  // the listener was shut: the double stops
    }
    {
      std::lock_guard<std::mutex> lock(current_mu_);
      current_ = fd;
    }
    if (!stop_) serve(fd);
    {
      // Under the lock, so that the destructor never shuts a descriptor
      // number that has been closed here and reused by the test.
      std::lock_guard<std::mutex> lock(current_mu_);
      current_ = -1;
      if (!keep_) ::close(fd);
    }
    ++served_;
  }
}

Peer::~Peer() {
  stop_ = true;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);  // ends a blocked accept
  {
    std::lock_guard<std::mutex> lock(current_mu_);
    if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);  // ends a blocked recv
  }
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

Peer::Serve answer_records(RecordHandler handler, std::function<void(const api_req &)> seen) {
  return [handler = std::move(handler), seen = std::move(seen)](int fd) {
    Bytes in;
    auto resp = std::make_unique<api_resp>();
    while (read_request(fd, in)) {
      api_req req;
      std::memset(&req, 0, sizeof req);
      if (!decode_request(in, req)) return;
      if (seen) seen(req);
      std::memset(resp.get(), 0, sizeof *resp);
      resp->api_number = req.api_number;
      if (!handler(req, *resp)) return;
      Bytes out = encode_response(*resp);
      if (out.empty() || !send_all(fd, out.data(), out.size())) return;
    }
  };
}

void answer_everything(int fd) {
  Bytes request;
  while (read_request(fd, request)) {
    int api = static_cast<int>(get_be32(request.data()));
    Bytes answer = api == TAVO_API_GET_LAST_STATUS ? last_status_frame(0, kLastStatusText)
                                                   : response_frame(api);
    if (answer.empty()) return;  // an api number outside the table: no answer to give
    if (!send_all(fd, answer.data(), answer.size())) return;
  }
}

}  // namespace tavo_test
