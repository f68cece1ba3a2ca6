// SPDX-License-Identifier: MIT
// frame_clients.h - the load's clients of one thread, on one epoll set:
// each a non-blocking connection that sends a request frame and reads its
// whole answer frame, then (as its owner says) the next, as the library's
// client does. drive_paired and drive_crowd (load.h) are two uses of it.
//
// The owner says, by overriding the hooks below, which frame a client sends
// next, which answer it expects (compared byte for byte as it comes, or
// not at all), whether an answer brings another request, and what a
// failure means.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"

namespace tavo_bench {

class FrameClients {
 public:
  using Clock = std::chrono::steady_clock;

  struct Client {
    int fd = -1;
    bool connecting = false;                       // a non-blocking connect not through yet
    std::uint32_t sent = TAVO_REQUEST_FRAME_SIZE;  // bytes of the current request
    std::uint32_t received = 0;                    // bytes of the current answer
    std::uint32_t events = 0;                      // what epoll watches for
    std::uint64_t answers = 0;                     // whole answers received
    bool finished = false;                         // done or failed: its events are ignored
  };

  FrameClients() : scratch_(TAVO_RESPONSE_FRAME_SIZE) {}
  virtual ~FrameClients();  // closes every connection
  FrameClients(const FrameClients &) = delete;
  FrameClients &operator=(const FrameClients &) = delete;

  std::vector<Client> &clients() { return clients_; }
  const std::vector<Client> &clients() const { return clients_; }

 protected:
  // n clients without connections, and the epoll set; false when
  // epoll_create1 failed.
  bool open(std::size_t n);
  // Watches c.fd (connected, or connecting when c.connecting) for events.
  void add(Client &c, std::uint32_t events);
  // Stops watching c; its connection stays open until the destructor.
  void retire(Client &c);
  // Sends c's next request from its first byte.
  void send_request(Client &c);
  // Marks c finished and tells failed().
  void fail(Client &c, const std::string &why);
  // Handles events while going() holds; an error text when epoll_wait
  // fails or give_up comes first, else empty.
  std::string serve(const std::function<bool()> &going, Clock::time_point give_up);

  // The request c sends next.
  virtual const char *request(const Client &c) const = 0;
  // The answer c expects next; nullptr: not compared.
  virtual const char *expected(const Client &) const { return nullptr; }
  // c's answer is whole (counted in c.answers); true sends its next request.
  virtual bool answered(Client &c) = 0;
  // c failed ("send: Broken pipe"); it is finished.
  virtual void failed(Client &c, const std::string &why) = 0;

 private:
  void step(Client &c);
  void send_rest(Client &c);
  void receive(Client &c);
  // Only a change of interest costs a system call.
  void interest(Client &c, std::uint32_t events);
  std::uint32_t index(const Client &c) const {
    return static_cast<std::uint32_t>(&c - clients_.data());
  }

  std::vector<char> scratch_;
  std::vector<Client> clients_;
  int ep_ = -1;
};

}  // namespace tavo_bench
