// SPDX-License-Identifier: MIT
// load.h - many concurrent clients against a daemon and against its floor,
// from this process: a steady load (drive_paired), a good client among
// hostile ones (drive_latency), and a crowd at once (drive_crowd).
//
// Each client has its own connection, shakes hands (api 100) and then keeps
// exactly one request (the given 1560-byte frame) outstanding: a new request
// follows as soon as the whole 16396-byte response has arrived, as the
// library's client does. The frames are ready-made; the clients decode
// nothing, so the servers are what is measured.
//
// The steady load and the crowd are two uses of one epoll loop of such
// clients (frame_clients.h).
//
// Both servers get their clients at once, and the load alternates between
// them in short rounds (the order swapped every round), so that both see
// the same moments of a machine that other work shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavo_bench {

struct LoadFigures {
  double calls_per_second = 0;  // all clients together, in the median counted round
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

// ---- a good client among hostile ones ----------------------------------------

// Hostile clients: trickling ones send a frame a byte at a time, slowly
// (one byte per 100 ms each, never the frame's last); never-reading ones
// shake hands and send requests as long as their sockets take them, and
// read no answer.
struct Hostiles {
  int trickling = 0;
  int never_reading = 0;
};

struct LatencyFigures {
  double median_ns = 0, p99_ns = 0;  // of one call: request out, whole answer in
  std::size_t calls = 0;
};

struct PairedLatency {
  LatencyFigures quiet, hostile;  // alone with the daemon; beside the hostiles
  std::string error;              // empty on success
};

// On each port one good client (blocking, as the library's) calls back to
// back; quiet and hostile rounds of round_seconds alternate, `rounds` of
// each, and the servers take turns in every round. The hostile clients
// connect anew for each hostile round and close after it; the good client's
// calls are timed once the never-readers' sockets are full (until then
// they are merely busy clients). One result per port.
std::vector<PairedLatency> drive_latency(const std::vector<std::uint16_t> &ports, Hostiles hostiles,
                                         int rounds, double round_seconds,
                                         const char *request_frame);

// ---- a crowd at once ---------------------------------------------------------

struct CrowdFigures {
  int clients = 0;
  int done = 0;        // clients through the handshake and every call
  int failed = 0;      // clients that saw an error or ran out of time
  double seconds = 0;  // from the first connect to the last answer
  std::string first_error;
};

// `clients` clients connect at once (non-blocking, as fast as the
// descriptors allow), each shakes hands and makes `calls` calls, comparing
// every answer byte for byte with the expected one; every connection stays
// open until the last client is done, so the daemon holds them all at
// once. Gives up after limit_seconds. The process's descriptor limit must
// allow `clients` more.
CrowdFigures drive_crowd(std::uint16_t port, int clients, int calls, double limit_seconds,
                         const char *request_frame, const char *handshake_answer,
                         const char *call_answer);

// Enough client threads that the server, not its clients, is the limit,
// where the machine has the CPUs for both.
int client_threads(int clients);

}  // namespace tavo_bench
