// load.h - many concurrent clients against a daemon and against its floor,
// from this process.
//
// Each client has its own connection, shakes hands (api 100) and then keeps
// exactly one request (the given 1560-byte frame) outstanding: a new request
// follows as soon as the whole 16396-byte response has arrived, as the
// library's client does. The frames are ready-made; the clients decode
// nothing, so the servers are what is measured.
//
// Both servers get their clients at once, and the load alternates between
// them in short rounds (the order swapped every round), so that both see
// the same moments of a machine that other work shares.
#pragma once

#include <cstdint>
#include <string>

namespace tavo_bench {

struct LoadFigures {
  double calls_per_second = 0;  // all clients together, over the counted rounds
  double worst_share = 0;       // the slowest client's calls over the fair share
  std::uint64_t calls = 0;
};

struct PairedLoad {
  LoadFigures figure, floor;
  std::string error;  // empty on success
};

// `clients` clients on each of the two ports; `seconds` of counted load on
// each, in rounds.
PairedLoad drive_paired(std::uint16_t figure_port, std::uint16_t floor_port, int clients,
                        double seconds, const char *request_frame);

}  // namespace tavo_bench
