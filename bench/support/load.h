// load.h - many concurrent clients against one daemon, from one thread.
//
// Each client has its own connection, shakes hands (api 100) and then keeps
// exactly one request (the given 1560-byte frame) outstanding: a new request
// follows as soon as the whole 16396-byte response has arrived, as the
// library's client does. The frames are ready-made; the clients decode
// nothing, so the daemon is what is measured.
#pragma once

#include <cstdint>
#include <string>

namespace tavo_bench {

struct LoadFigures {
  double calls_per_second = 0;  // all clients together
  double worst_share = 0;       // the slowest client's calls over the fair share
  std::uint64_t calls = 0;
  std::string error;  // empty on success
};

LoadFigures drive_clients(std::uint16_t port, int clients, double seconds,
                          const char *request_frame);

}  // namespace tavo_bench
