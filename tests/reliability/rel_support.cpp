#include "rel_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace tavo_rel {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

}  // namespace

int listen_loopback(std::uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  return ntohs(sa.sin_port);
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const void *data, std::size_t n) {
  const auto *p = static_cast<const unsigned char *>(data);
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool recv_all(int fd, void *data, std::size_t n) {
  auto *p = static_cast<unsigned char *>(data);
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool closed_by_peer(int fd, int timeout_ms) {
  unsigned char sink[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // still open after the time given
    ssize_t k = ::recv(fd, sink, sizeof sink, 0);
    if (k == 0 || (k < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

std::uint32_t get_be32(const unsigned char *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void put_be32(unsigned char *p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

Bytes response_frame(int api, TAVO_status_t status) {
  Bytes f(TAVO_RESPONSE_FRAME_SIZE);
  put_be32(f.data(), static_cast<std::uint32_t>(api));
  put_be32(f.data() + 4, static_cast<std::uint32_t>(status));
  return f;
}

Bytes last_status_frame(TAVO_status_t code, const std::string &text) {
  Bytes f = response_frame(TAVO_API_GET_LAST_STATUS);
  put_be32(f.data() + 8, static_cast<std::uint32_t>(code));
  std::memcpy(f.data() + 12, text.data(), std::min<std::size_t>(text.size(), 599));
  return f;
}

Bytes encode_request(const api_req &req) {
  Bytes f(TAVO_REQUEST_FRAME_SIZE);
  XDR xdrs;
  xdrmem_create(&xdrs, reinterpret_cast<char *>(f.data()), TAVO_REQUEST_FRAME_SIZE, XDR_ENCODE);
  bool ok = xdr_api_req(&xdrs, const_cast<api_req *>(&req)) != 0;
  xdr_destroy(&xdrs);
  if (!ok) f.clear();
  return f;
}

bool decode_response(const Bytes &frame, api_resp &resp) {
  if (frame.size() != TAVO_RESPONSE_FRAME_SIZE) return false;
  XDR xdrs;
  xdrmem_create(&xdrs, reinterpret_cast<char *>(const_cast<unsigned char *>(frame.data())),
                TAVO_RESPONSE_FRAME_SIZE, XDR_DECODE);
  bool ok = xdr_api_resp(&xdrs, &resp) != 0;
  xdr_destroy(&xdrs);
  return ok;
}

Peer::Peer(std::uint16_t port, Serve serve) {
  listener_ = listen_loopback(port);
  if (listener_ < 0) return;
  port_ = port_of(listener_);
  std::atomic<bool> started{false};
  thread_ = std::thread([this, &started, serve = std::move(serve)] {
    started = true;
    while (!stop_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {  // a test holds the limit down
          ::usleep(1000);
          continue;
        }
        return;  // the listener was shut: the peer stops
      }
      serve(fd);
      ::close(fd);
      ++served_;
    }
  });
  // Running before the constructor returns: a test may take every
  // descriptor away next, and starting a thread (under the sanitizers, its
  // first steps) may need one.
  while (!started) std::this_thread::yield();
}

Peer::~Peer() {
  stop_ = true;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);  // ends a blocked accept
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

bool read_request(int fd, Bytes &request) {
  request.resize(TAVO_REQUEST_FRAME_SIZE);
  return recv_all(fd, request.data(), request.size());
}

void answer_everything(int fd) {
  Bytes request;
  while (read_request(fd, request)) {
    int api = static_cast<int>(get_be32(request.data()));
    Bytes answer = api == TAVO_API_GET_LAST_STATUS ? last_status_frame(0, kLastStatusText)
                                                   : response_frame(api);
    if (!send_all(fd, answer.data(), answer.size())) return;
  }
}

int open_descriptors() {
  if (DIR *d = ::opendir("/proc/self/fd")) {
    int n = 0;
    while (dirent *e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - 1;  // the directory's own descriptor
  }
  // No descriptor left to list the directory with (the limit tests): probe
  // the numbers below the limit one by one.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Numbers opened before the limit was lowered may lie above it.
  int top = static_cast<int>(std::min<rlim_t>(std::max<rlim_t>(lim.rlim_cur, 4096), 65536));
  int n = 0;
  for (int fd = 0; fd < top; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) ++n;
  return n;
}

int settled_descriptors(int want) {
  int n = open_descriptors();
  for (int i = 0; i < 5000 && n != want; ++i) {
    ::usleep(1000);
    n = open_descriptors();
  }
  return n;
}

int lowest_free_descriptor() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd;
}

DescriptorLimit::DescriptorLimit(rlim_t soft) {
  if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
  rlimit lim = old_;
  lim.rlim_cur = soft;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < soft)
    lim.rlim_max = soft;  // root may raise it
  ok_ = ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

DescriptorLimit::~DescriptorLimit() {
  if (ok_) ::setrlimit(RLIMIT_NOFILE, &old_);
}

Sentinel::Sentinel() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  a_ = fds[0];
  b_ = fds[1];
  // One byte waits on a: a library that reads from the number takes it.
  const char mark = 's';
  (void)!::write(b_, &mark, 1);
}

Sentinel::~Sentinel() {
  if (a_ >= 0) ::close(a_);
  if (b_ >= 0) ::close(b_);
}

bool Sentinel::intact() const {
  if (a_ < 0 || ::fcntl(a_, F_GETFD) < 0) return false;  // closed by someone
  int waiting = 0;
  if (::ioctl(a_, FIONREAD, &waiting) != 0 || waiting != 1) return false;  // read from
  char c;
  ssize_t k = ::recv(b_, &c, 1, MSG_DONTWAIT);
  return k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);  // nothing written to it
}

}  // namespace tavo_rel
