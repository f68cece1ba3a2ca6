// SPDX-License-Identifier: MIT
#include "load.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "frame_clients.h"

namespace tavo_bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 8;  // per server; the order alternates

Clock::time_point after(Clock::time_point t, double seconds) {
  return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The clients of one thread on one server: each keeps one request
// outstanding while a round runs.
class Load : public FrameClients {
 public:
  explicit Load(const char *request_frame) : request_(request_frame) {}

  // One client after another, each through its handshake: the daemon has
  // then accepted it, so a short listen backlog never drops a connection.
  std::string connect(std::uint16_t port, int n) {
    if (!open(static_cast<std::size_t>(n))) return "epoll_create1 failed";
    calls_.assign(static_cast<std::size_t>(n), 0);
    std::vector<char> answer(TAVO_RESPONSE_FRAME_SIZE);
    for (int i = 0; i < n; ++i) {
      Client &c = clients()[static_cast<std::size_t>(i)];
      c.fd = connect_loopback(port);
      if (c.fd < 0) return "client " + std::to_string(i) + " cannot connect";
      if (!send_all(c.fd, sample_request_frame(TAVO_API_INIT), TAVO_REQUEST_FRAME_SIZE) ||
          !recv_all(c.fd, answer.data(), TAVO_RESPONSE_FRAME_SIZE))
        return "client " + std::to_string(i) + ": the handshake failed";
      ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      add(c, EPOLLIN);
    }
    return {};
  }

  // Every client sends a request, and each answer brings the next, until
  // the deadline; then the answers still outstanding are collected
  // (uncounted) so that the round leaves the server idle.
  std::string round(Clock::time_point until, bool counted) {
    std::vector<std::uint64_t> before = calls_;
    again_ = true;
    for (Client &c : clients()) {
      ++outstanding_;
      send_request(c);
      if (!error_.empty()) return "a request could not be sent";
    }
    auto give_up = [] { return after(Clock::now(), 10); };  // a server that stopped answering
    std::string error = serve([&] { return error_.empty() && Clock::now() < until; }, give_up());
    again_ = false;
    if (error.empty()) error = serve([&] { return error_.empty() && outstanding_ > 0; }, give_up());
    if (error.empty()) error = error_;
    if (!counted) calls_ = before;
    return error;
  }

  // Each client's calls in counted rounds.
  const std::vector<std::uint64_t> &calls() const { return calls_; }

 private:
  const char *request(const Client &) const override { return request_; }
  bool answered(Client &c) override {
    --outstanding_;
    if (!again_) return false;
    ++calls_[static_cast<std::size_t>(&c - clients().data())];
    ++outstanding_;
    return true;
  }
  void failed(Client &, const std::string &) override {
    if (error_.empty()) error_ = "a connection failed";
  }

  const char *request_;
  std::vector<std::uint64_t> calls_;
  bool again_ = false;  // an answer brings the next request
  int outstanding_ = 0;
  std::string error_;
};

std::uint64_t total_calls(const std::vector<std::unique_ptr<Load>> &loads) {
  std::uint64_t n = 0;
  for (const auto &load : loads)
    for (std::uint64_t c : load->calls()) n += c;
  return n;
}

// Calls per second of the median round (one round that other work on the
// machine preempted moves it little), and the worst client's share of the
// whole run.
LoadFigures figures(const std::vector<std::unique_ptr<Load>> &loads, int clients,
                    std::vector<std::uint64_t> round_calls, double round_seconds) {
  LoadFigures f;
  std::uint64_t worst = UINT64_MAX;
  for (const auto &load : loads)
    for (std::uint64_t c : load->calls()) {
      f.calls += c;
      worst = std::min(worst, c);
    }
  double fair = static_cast<double>(f.calls) / clients;
  if (!round_calls.empty() && round_seconds > 0) {
    auto mid = round_calls.begin() + static_cast<std::ptrdiff_t>(round_calls.size() / 2);
    std::nth_element(round_calls.begin(), mid, round_calls.end());
    f.calls_per_second = static_cast<double>(*mid) / round_seconds;
  }
  f.worst_share = fair > 0 ? static_cast<double>(worst) / fair : 0;
  return f;
}

}  // namespace

int client_threads(int clients) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  int threads = cpus >= 8 ? 4 : cpus >= 4 ? 2 : 1;
  return std::min(clients, threads);
}

PairedLoad drive_paired(std::uint16_t figure_port, std::uint16_t floor_port, int clients,
                        double seconds, const char *request_frame) {
  int threads = client_threads(clients);
  // [thread][0]: the figure's clients, [thread][1]: the floor's.
  std::array<std::vector<std::unique_ptr<Load>>, 2> loads;
  for (auto &side : loads)
    for (int t = 0; t < threads; ++t) side.push_back(std::make_unique<Load>(request_frame));
  std::vector<std::string> errors(static_cast<std::size_t>(threads));
  // The threads meet after connecting and after every round; each meeting
  // sets the next round's deadline. Rounds 0 and 1 warm each server up and
  // are not counted; then figure and floor take turns, each going first
  // every other time: 0 1, 1 0, 0 1, ...
  // Each meeting after a counted round also notes that round's calls.
  auto side_of = [](int round) { return (round / 2 + round) % 2; };
  Clock::time_point deadline;
  int meeting = 0;  // 0: after connecting; k: after round k - 1
  std::array<std::vector<std::uint64_t>, 2> round_calls;
  std::array<std::uint64_t, 2> counted = {0, 0};
  std::barrier sync(threads, [&]() noexcept {
    if (meeting >= 3) {
      auto side = static_cast<std::size_t>(side_of(meeting - 1));
      std::uint64_t total = total_calls(loads[side]);
      round_calls[side].push_back(total - counted[side]);
      counted[side] = total;
    }
    ++meeting;
    deadline = after(Clock::now(), seconds / kRounds);
  });
  auto body = [&](int t) {
    std::string error;
    int mine = clients / threads + (t < clients % threads ? 1 : 0);
    for (std::size_t side = 0; side < 2 && error.empty(); ++side)
      error = loads[side][static_cast<std::size_t>(t)]->connect(
          side == 0 ? figure_port : floor_port, mine);
    sync.arrive_and_wait();
    for (int round = 0; round < 2 + 2 * kRounds; ++round) {
      if (error.empty())
        error = loads[static_cast<std::size_t>(side_of(round))][static_cast<std::size_t>(t)]->round(
            deadline, round >= 2);
      sync.arrive_and_wait();
    }
    errors[static_cast<std::size_t>(t)] = error;
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(body, t);
  body(0);
  for (std::thread &th : pool) th.join();

  PairedLoad p;
  for (const std::string &e : errors)
    if (!e.empty()) p.error = e;
  p.figure = figures(loads[0], clients, round_calls[0], seconds / kRounds);
  p.floor = figures(loads[1], clients, round_calls[1], seconds / kRounds);
  return p;
}

}  // namespace tavo_bench
