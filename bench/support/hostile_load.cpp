// SPDX-License-Identifier: MIT
// hostile_load.cpp - one good client's call latency, with and without a
// crowd of hostile clients connected to the same daemon (see load.h).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "load.h"

namespace tavo_bench {

namespace {

using Clock = std::chrono::steady_clock;

// Each trickling client sends one byte per kTrickleEveryTicks (100 ms),
// ten times the pace of the slow client that once held the whole daemon:
// a 1560-byte frame would take 156 s, past any round and the daemon's
// frame timeout (10 s), so every trickler holds a frame open for the whole
// round. A tick's bytes go out together, as a hundredth of the tricklers.
constexpr auto kTick = std::chrono::milliseconds(1);
constexpr int kTrickleEveryTicks = 100;
// The never-reading clients push more requests each this many ticks, in
// case the daemon has taken some since.
constexpr int kTopUpEveryTicks = 10;
// The never-readers count as full after this many top-ups in a row that
// none of their sockets took a byte of.
constexpr int kFullAfterTopUps = 3;
// Time for the daemon to accept the crowd, or to see it gone, before the
// good client's calls are timed.
constexpr auto kSettle = std::chrono::milliseconds(20);
// How long the never-readers may take to fill.
constexpr auto kFillLimit = std::chrono::seconds(10);

int nonblocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Sends as much of back-to-back request frames as the socket takes; true
// when it took any.
bool push_requests(int fd, const char *frame, std::uint32_t &offset) {
  bool took = false;
  for (;;) {
    ssize_t n =
        ::send(fd, frame + offset, TAVO_REQUEST_FRAME_SIZE - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return took;  // full (EAGAIN), or closed by the daemon: nothing more
    took = true;
    offset = static_cast<std::uint32_t>((offset + static_cast<std::uint32_t>(n)) %
                                        TAVO_REQUEST_FRAME_SIZE);
  }
}

// The hostile clients of one round: connected on construction, working in
// their own thread, closed on destruction.
class Crowd {
 public:
  Crowd(std::uint16_t port, Hostiles h, const char *request_frame) : request_(request_frame) {
    for (int i = 0; i < h.trickling; ++i) trickling_.push_back(nonblocking(connect_loopback(port)));
    for (int i = 0; i < h.never_reading; ++i) {
      int fd = connect_loopback(port);
      // The handshake first, so that the daemon answers what follows.
      if (fd >= 0 && !send_all(fd, sample_request_frame(TAVO_API_INIT), TAVO_REQUEST_FRAME_SIZE)) {
        ::close(fd);
        fd = -1;
      }
      never_reading_.push_back(nonblocking(fd));
      offsets_.push_back(0);
    }
    for (int fd : trickling_) ok_ = ok_ && fd >= 0;
    for (int fd : never_reading_) ok_ = ok_ && fd >= 0;
    if (ok_) thread_ = std::thread([this] { work(); });
  }
  ~Crowd() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : trickling_)
      if (fd >= 0) ::close(fd);
    for (int fd : never_reading_)
      if (fd >= 0) ::close(fd);
  }
  Crowd(const Crowd &) = delete;
  Crowd &operator=(const Crowd &) = delete;
  bool ok() const { return ok_; }
  // Until their sockets are full, the never-readers are just busy clients,
  // each taking answers as fast as the daemon writes them (the kernel's
  // buffers take megabytes); full, they are what is measured.
  bool wait_full() const {
    auto limit = Clock::now() + kFillLimit;
    while (!full_ && Clock::now() < limit) std::this_thread::sleep_for(kTick);
    return full_;
  }

 private:
  // Every tick a hundredth of the tricklers sends its next byte of a
  // handshake frame; the never-readers first fill their sockets with requests (the
  // daemon answers until its answers stop being taken), then keep them full.
  void work() {
    const char *handshake = sample_request_frame(TAVO_API_INIT);
    // Every trickler's frame is open from the start.
    std::vector<std::uint32_t> next_byte(trickling_.size(), 0);
    for (std::size_t i = 0; i < trickling_.size(); ++i)
      next_byte[i] = ::send(trickling_[i], handshake, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1 ? 1 : 0;
    std::size_t turn = 0;
    int quiet_top_ups = 0;
    auto tick_at = Clock::now();
    for (long tick = 0; !stop_; ++tick) {
      if (tick % kTopUpEveryTicks == 0) {
        bool took = false;
        for (std::size_t i = 0; i < never_reading_.size(); ++i)
          took = push_requests(never_reading_[i], request_, offsets_[i]) || took;
        quiet_top_ups = took ? 0 : quiet_top_ups + 1;
        if (quiet_top_ups >= kFullAfterTopUps) full_ = true;
      }
      std::size_t share = (trickling_.size() + kTrickleEveryTicks - 1) / kTrickleEveryTicks;
      for (std::size_t k = 0; k < share && !trickling_.empty(); ++k, ++turn) {
        std::size_t i = turn % trickling_.size();
        std::uint32_t &b = next_byte[i];
        if (b < TAVO_REQUEST_FRAME_SIZE - 1)  // never the last byte: the frame stays open
          b += ::send(trickling_[i], handshake + b, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1 ? 1 : 0;
      }
      tick_at += kTick;
      std::this_thread::sleep_until(tick_at);
    }
  }

  const char *request_;
  std::vector<int> trickling_, never_reading_;
  std::vector<std::uint32_t> offsets_;  // into the never-reader's current request
  bool ok_ = true;
  std::atomic<bool> stop_{false};
  std::atomic<bool> full_{false};
  std::thread thread_;
};

// The good client: a blocking connection like the library's, handshake
// done; each call one request out and its whole answer in.
class GoodClient {
 public:
  GoodClient(std::uint16_t port, const char *request_frame)
      : fd_(connect_loopback(port)), request_(request_frame), in_(TAVO_RESPONSE_FRAME_SIZE) {
    ok_ = fd_ >= 0 && send_all(fd_, sample_request_frame(TAVO_API_INIT), TAVO_REQUEST_FRAME_SIZE) &&
          recv_all(fd_, in_.data(), in_.size());
  }
  ~GoodClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  GoodClient(const GoodClient &) = delete;
  GoodClient &operator=(const GoodClient &) = delete;
  bool ok() const { return ok_; }

  // Calls back to back until `until`, adding each one's time; false when
  // a call failed.
  bool calls(Clock::time_point until, std::vector<double> &ns) {
    while (Clock::now() < until) {
      double t0 = now_ns();
      if (!send_all(fd_, request_, TAVO_REQUEST_FRAME_SIZE) ||
          !recv_all(fd_, in_.data(), in_.size()))
        return false;
      ns.push_back(now_ns() - t0);
    }
    return true;
  }

 private:
  int fd_;
  const char *request_;
  std::vector<char> in_;
  bool ok_ = false;
};

double percentile(std::vector<double> &v, double p) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  auto at = v.begin() + static_cast<std::ptrdiff_t>(std::min(k, v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

LatencyFigures figures(std::vector<double> &ns) {
  LatencyFigures f;
  f.calls = ns.size();
  f.median_ns = percentile(ns, 0.5);
  f.p99_ns = percentile(ns, 0.99);
  return f;
}

}  // namespace

std::vector<PairedLatency> drive_latency(const std::vector<std::uint16_t> &ports, Hostiles hostiles,
                                         int rounds, double round_seconds,
                                         const char *request_frame) {
  std::vector<PairedLatency> out(ports.size());
  std::vector<std::unique_ptr<GoodClient>> good;
  for (std::uint16_t port : ports)
    good.push_back(std::make_unique<GoodClient>(port, request_frame));
  std::vector<std::vector<double>> quiet(ports.size()), hostile(ports.size());
  auto round_time =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(round_seconds));
  auto round_on = [&](std::size_t k, bool with_crowd) -> std::string {
    if (!good[k]->ok()) return "the good client cannot connect and shake hands";
    if (!with_crowd) {
      std::this_thread::sleep_for(kSettle);  // the last crowd's closes are handled
      return good[k]->calls(Clock::now() + round_time, quiet[k]) ? "" : "a quiet call failed";
    }
    Crowd crowd(ports[k], hostiles, request_frame);
    if (!crowd.ok()) return "the hostile clients cannot connect";
    if (!crowd.wait_full()) return "the never-reading clients' sockets do not fill";
    return good[k]->calls(Clock::now() + round_time, hostile[k])
               ? ""
               : "a call failed beside the hostile clients";
  };
  // Quiet and hostile rounds alternate, each going first every other time
  // (q h, h q, q h, ...), and within a round the servers take turns, the
  // order swapped every round.
  for (int round = 0; round < 2 * rounds; ++round) {
    bool with_crowd = (round / 2 + round) % 2 == 1;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      std::size_t k = round % 2 == 0 ? i : ports.size() - 1 - i;
      if (out[k].error.empty()) out[k].error = round_on(k, with_crowd);
    }
  }
  for (std::size_t k = 0; k < ports.size(); ++k) {
    out[k].quiet = figures(quiet[k]);
    out[k].hostile = figures(hostile[k]);
  }
  return out;
}

}  // namespace tavo_bench
