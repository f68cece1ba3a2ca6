#include "tree_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace tavo_test {
namespace {

constexpr int kPort = 4001;

// Waits until fd is readable or the double stops; false when it stops.
bool wait_readable(int fd, const std::atomic<bool> &stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 20);
    if (n > 0) return true;
  }
  return false;
}

bool read_all(int fd, unsigned char *buf, std::size_t n, const std::atomic<bool> &stop) {
  for (std::size_t got = 0; got < n;) {
    if (!wait_readable(fd, stop)) return false;
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const unsigned char *buf, std::size_t n) {
  for (std::size_t sent = 0; sent < n;) {
    ssize_t r = ::send(fd, buf + sent, n - sent, MSG_NOSIGNAL);
    if (r <= 0) return false;
    sent += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

TreeDouble::TreeDouble(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

TreeDouble::~TreeDouble() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

int TreeDouble::count(int api) const {
  std::lock_guard<std::mutex> lock(mu_);
  return api >= 0 && api <= TAVO_API_LAST ? counts_[api] : 0;
}

api_req TreeDouble::last(int api) const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_.at(api);
}

void TreeDouble::serve() {
  while (wait_readable(listen_fd_, stop_)) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    while (serve_one(fd)) {
    }
    ::close(fd);
  }
}

bool TreeDouble::serve_one(int fd) {
  std::vector<unsigned char> in(TAVO_REQUEST_FRAME_SIZE);
  if (!read_all(fd, in.data(), in.size(), stop_)) return false;
  api_req req;
  std::memset(&req, 0, sizeof req);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char *>(in.data()), TAVO_REQUEST_FRAME_SIZE, XDR_DECODE);
  bool decoded = xdr_api_req(&x, &req);
  xdr_destroy(&x);
  if (!decoded) return false;
  if (req.api_number >= 0 && req.api_number <= TAVO_API_LAST) {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_[req.api_number];
    last_[req.api_number] = req;
  }
  api_resp resp;
  std::memset(&resp, 0, sizeof resp);
  resp.api_number = req.api_number;
  if (!handler_(req, resp)) return false;
  std::vector<unsigned char> out(TAVO_RESPONSE_FRAME_SIZE);
  xdrmem_create(&x, reinterpret_cast<char *>(out.data()), TAVO_RESPONSE_FRAME_SIZE, XDR_ENCODE);
  bool encoded = xdr_api_resp(&x, &resp);
  xdr_destroy(&x);
  return encoded && write_all(fd, out.data(), out.size());
}

}  // namespace tavo_test
