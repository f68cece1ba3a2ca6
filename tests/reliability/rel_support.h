// rel_support.h - what the reliability tests share: raw loopback sockets
// (independent of the code under test), a peer thread that serves each
// connection with a function of the test's, frames built by hand, open
// descriptor counts, descriptor limits, and a sentinel that shows whether
// the library touched a descriptor number after it had closed it.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tavo_api.h"

namespace tavo_rel {

using Bytes = std::vector<unsigned char>;

// ---- raw sockets ------------------------------------------------------------

// A listening socket on 127.0.0.1 (port 0: any free one); -1 on failure.
int listen_loopback(std::uint16_t port, int backlog = 64);
std::uint16_t port_of(int fd);
// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port);
// Whole-buffer transfers; false when the peer closed or an error came.
bool send_all(int fd, const void *data, std::size_t n);
bool recv_all(int fd, void *data, std::size_t n);
// True when the peer has closed (EOF or reset) within timeout_ms, reading
// and dropping whatever it sent before.
bool closed_by_peer(int fd, int timeout_ms);

// ---- frames -----------------------------------------------------------------

std::uint32_t get_be32(const unsigned char *p);
void put_be32(unsigned char *p, std::uint32_t v);
// A response frame of api number api, status in its first body word.
Bytes response_frame(int api, TAVO_status_t status = TAVO_STATUS_SUCCESS);
// The last-status answer with code and text (api 114).
Bytes last_status_frame(TAVO_status_t code, const std::string &text);
// A request frame encoded by the library's own filter.
Bytes encode_request(const api_req &req);
// Decodes a response frame with the library's filter; false when it fails.
bool decode_response(const Bytes &frame, api_resp &resp);

// ---- a peer -------------------------------------------------------------------

// A thread that accepts on its own listener and hands each connection to
// serve(fd); the descriptor is closed when serve returns. Stopped (and
// joined) by the destructor.
class Peer {
 public:
  using Serve = std::function<void(int fd)>;
  Peer(std::uint16_t port, Serve serve);
  ~Peer();
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  std::uint16_t port() const { return port_; }
  bool listening() const { return listener_ >= 0; }
  unsigned served() const { return served_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> served_{0};
  std::thread thread_;
};

// Reads one request frame; false when the client went away first.
bool read_request(int fd, Bytes &request);
// The common peer: every request answered with a frame of its api number
// and status 0 (the handshake accepted), last status with a known text.
void answer_everything(int fd);
inline const std::string kLastStatusText = "link is up";

// ---- descriptors --------------------------------------------------------------

// The number of descriptors this process has open.
int open_descriptors();
// open_descriptors() once it equals want, or after 5 s whatever it is: a
// peer thread closes its end of a connection only after the client did.
int settled_descriptors(int want);
// The lowest descriptor number not in use.
int lowest_free_descriptor();

// Sets the soft RLIMIT_NOFILE for its lifetime, and puts the old one back.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft);
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit &) = delete;
  DescriptorLimit &operator=(const DescriptorLimit &) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

// A connected socket pair placed on the descriptor numbers that were just
// freed, so that a library that still uses or closes one of those numbers
// hits the sentinel instead: intact() tells whether nothing was written to
// it, read from it or closed.
class Sentinel {
 public:
  Sentinel();
  ~Sentinel();
  Sentinel(const Sentinel &) = delete;
  Sentinel &operator=(const Sentinel &) = delete;
  int fd() const { return a_; }
  bool intact() const;

 private:
  int a_ = -1;  // the end on the low number
  int b_ = -1;
};

}  // namespace tavo_rel
