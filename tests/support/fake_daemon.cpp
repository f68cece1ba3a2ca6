// SPDX-License-Identifier: MIT
#include "fake_daemon.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "be32.h"
#include "net.h"

namespace tavo_test {
namespace {

// Long enough for any loaded machine; reaching it means a test is stuck.
constexpr auto kSafetyLimit = std::chrono::seconds(20);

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

FakeDaemon::FakeDaemon(int port) {
  Peer::Handlers h;
  h.request = [this](const Peer::Connection &c, const unsigned char *frame) {
    return on_request(c, frame);
  };
  h.accepted = [this](const Peer::Connection &) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++accepted_;
    }
    cv_.notify_all();
  };
  h.client_closed = [this](const Peer::Connection &) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++client_closes_;
    }
    cv_.notify_all();
  };
  peer_ = std::make_unique<Peer>(static_cast<std::uint16_t>(port), std::move(h), 16);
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

Answer FakeDaemon::next_answer(const Received &r) {
  std::lock_guard<std::mutex> lock(mu_);
  received_.push_back(r);
  if (!script_.empty()) {
    Answer a = std::move(script_.front());
    script_.pop_front();
    return a;
  }
  // Default: the request's own api number and an all-zero body.
  Answer a;
  a.frame.assign(TAVO_RESPONSE_FRAME_SIZE, 0);
  std::memcpy(a.frame.data(), r.raw.data(), 4);
  return a;
}

Peer::After FakeDaemon::on_request(const Peer::Connection &c, const unsigned char *frame) {
  Received r;
  std::memcpy(r.raw.data(), frame, r.raw.size());
  r.connection = c.index;
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char *>(r.raw.data()), TAVO_REQUEST_FRAME_SIZE, XDR_DECODE);
  r.decoded = xdr_api_req(&x, &r.req) != 0;
  xdr_destroy(&x);
  const Answer a = next_answer(r);
  cv_.notify_all();

  switch (a.kind) {
    case Answer::Kind::kNever:
      return Peer::After::kKeep;
    case Answer::Kind::kClose:
      return Peer::After::kClose;
    case Answer::Kind::kReset:
      return Peer::After::kReset;
    case Answer::Kind::kSend:
      break;
  }
  const std::size_t n = std::min(a.limit, a.frame.size());
  const std::size_t step = a.piece == 0 ? n : a.piece;
  for (std::size_t off = 0; off < n; off += step)
    if (!send_all(c.fd, a.frame.data() + off, std::min(step, n - off))) return Peer::After::kClose;
  return a.close_after ? Peer::After::kClose : Peer::After::kKeep;
}

}  // namespace tavo_test
