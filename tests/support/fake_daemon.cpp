#include "fake_daemon.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "be32.h"
#include "net.h"

namespace tavo_test {
namespace {

// Long enough for any loaded machine; reaching it means a test is stuck.
constexpr auto kSafetyLimit = std::chrono::seconds(20);

std::string failed(const char *step) {
  return std::string(step) + ": " + std::strerror(errno);
}

}  // namespace

Frame::Frame(std::size_t size, int api_number) : bytes_(size) {
  be32(0, static_cast<std::uint32_t>(api_number));
}

Frame &Frame::be32(std::size_t offset, std::uint32_t value) {
  unsigned char b[4];
  put_be32(b, value);
  return bytes(offset, b, 4);
}

Frame &Frame::bytes(std::size_t offset, const void *data, std::size_t n) {
  if (offset + n > bytes_.size()) throw std::out_of_range("Frame::bytes");
  std::memcpy(bytes_.data() + offset, data, n);
  return *this;
}

Frame &Frame::fill(std::size_t offset, unsigned char byte, std::size_t n) {
  if (offset + n > bytes_.size()) throw std::out_of_range("Frame::fill");
  std::memset(bytes_.data() + offset, byte, n);
  return *this;
}

Answer Answer::frame_of(const Frame &f) {
  Answer a;
  a.frame = f.data();
  return a;
}

Answer Answer::frame_of(const api_resp &r) {
  Answer a;
  a.frame.assign(TAVO_RESPONSE_FRAME_SIZE, 0);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char *>(a.frame.data()), TAVO_RESPONSE_FRAME_SIZE, XDR_ENCODE);
  const bool ok = xdr_api_resp(&x, const_cast<api_resp *>(&r)) != 0;
  xdr_destroy(&x);
  if (!ok) throw std::invalid_argument("xdr_api_resp cannot encode this response");
  return a;
}

Answer Answer::handshake(TAVO_status_t status) {
  return frame_of(Frame::response(TAVO_API_INIT).be32(4, static_cast<std::uint32_t>(status)));
}

Answer &Answer::cut_after(std::size_t n) {
  limit = n;
  close_after = true;
  return *this;
}

Answer &Answer::in_pieces(std::size_t n) {
  piece = n;
  return *this;
}

FakeDaemon::FakeDaemon(int port) : port_(port) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    error_ = failed("pipe");
    return;
  }
  listen_fd_ = listen_loopback(static_cast<std::uint16_t>(port), 16);
  if (listen_fd_ < 0) {
    error_ = failed("listen on 127.0.0.1");
    return;
  }
  port_ = local_port(listen_fd_);
  thread_ = std::thread([this] { run(); });
}

FakeDaemon::~FakeDaemon() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (Conn &c : conns_) ::close(c.fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void FakeDaemon::script(std::initializer_list<Answer> answers) {
  for (const Answer &a : answers) push(a);
}

void FakeDaemon::push(Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back(std::move(answer));
}

void FakeDaemon::clear_script() {
  std::lock_guard<std::mutex> lock(mu_);
  script_.clear();
}

template <typename Pred>
bool FakeDaemon::wait(Pred pred) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, kSafetyLimit, pred);
}

bool FakeDaemon::wait_for_requests(std::size_t n) {
  return wait([&] { return received_.size() >= n; });
}
bool FakeDaemon::wait_for_connections(int n) {
  return wait([&] { return accepted_ >= n; });
}
bool FakeDaemon::wait_for_client_closes(int n) {
  return wait([&] { return client_closes_ >= n; });
}

std::vector<Received> FakeDaemon::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

Received FakeDaemon::request(std::size_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (i >= received_.size()) throw std::out_of_range("no such request");
  return received_[i];
}

std::size_t FakeDaemon::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_.size();
}

int FakeDaemon::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

int FakeDaemon::client_closes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return client_closes_;
}

void FakeDaemon::close_connections() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    close_all_ = true;
  }
  (void)!::write(wake_[1], "x", 1);
}

void FakeDaemon::run() {
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      if (close_all_) {
        for (Conn &c : conns_) ::close(c.fd);
        conns_.clear();
        close_all_ = false;
      }
    }
    fds.assign({{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}});
    for (const Conn &c : conns_) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      char drain[16];
      (void)!::read(wake_[0], drain, sizeof drain);
    }
    // Connections first, in the order polled; a new one joins next round.
    std::vector<Conn> keep;
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      if (fds[i + 2].revents == 0 || read_from(conns_[i])) {
        keep.push_back(conns_[i]);
      } else {
        ::close(conns_[i].fd);
      }
    }
    conns_.swap(keep);
    if (fds[1].revents != 0) accept_one();
  }
}

void FakeDaemon::accept_one() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Conn c;
  c.fd = fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    c.index = accepted_++;
  }
  cv_.notify_all();
  conns_.push_back(c);
}

bool FakeDaemon::read_from(Conn &c) {
  ssize_t k = ::recv(c.fd, c.buf.data() + c.have, c.buf.size() - c.have, 0);
  if (k < 0 && errno == EINTR) return true;
  if (k <= 0) {
    std::lock_guard<std::mutex> lock(mu_);
    ++client_closes_;
    cv_.notify_all();
    return false;
  }
  c.have += static_cast<std::size_t>(k);
  if (c.have < c.buf.size()) return true;
  c.have = 0;

  Received r;
  r.raw = c.buf;
  r.connection = c.index;
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char *>(r.raw.data()), TAVO_REQUEST_FRAME_SIZE, XDR_DECODE);
  r.decoded = xdr_api_req(&x, &r.req) != 0;
  xdr_destroy(&x);

  Answer a;
  {
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(r);
    if (!script_.empty()) {
      a = std::move(script_.front());
      script_.pop_front();
    } else {
      // Default: the request's own api number and an all-zero body.
      a.frame.assign(TAVO_RESPONSE_FRAME_SIZE, 0);
      std::memcpy(a.frame.data(), r.raw.data(), 4);
    }
  }
  cv_.notify_all();
  return answer(c, a);
}

bool FakeDaemon::answer(Conn &c, const Answer &a) {
  switch (a.kind) {
    case Answer::Kind::kNever:
      return true;
    case Answer::Kind::kClose:
      return false;
    case Answer::Kind::kReset: {
      linger l{1, 0};  // close() then sends a reset instead of a FIN
      ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return false;
    }
    case Answer::Kind::kSend:
      break;
  }
  const std::size_t n = std::min(a.limit, a.frame.size());
  const std::size_t step = a.piece == 0 ? n : a.piece;
  for (std::size_t off = 0; off < n; off += step)
    if (!send_all(c.fd, a.frame.data() + off, std::min(step, n - off))) return false;
  return !a.close_after;
}

}  // namespace tavo_test
