// SPDX-License-Identifier: MIT
// Benchmarks of core/tavo_rpc.cpp and core/tavo_rpc_xdr.cpp: the four frame
// functions, whole, on buffers alone. For every api number the request goes
// through send_request and receive_request and the response through
// send_response and receive_response, beside a memset plus memcpy of the
// same frame (the least any sender and receiver of a zero-filled frame do).
//
// This binary is the socket layer's transfer for the frame functions: it
// defines the transfer functions the frame layer uses itself (the send and
// the counted receive of linux/deadline_io.h), so the linker takes them from here and the
// library's socket code is never linked. A send only notes where the frame lies; a receive copies
// it out of there, the one copy that moving a frame costs.
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "deadline_io.h"
#include "tavo_api.h"

namespace {

const char *wire = nullptr;  // the frame last sent

}  // namespace

namespace tavo::sock_internal {

// The send and the counted receive that the library's frame layer uses.
TAVO_status_t send_until(socket_t *, const char *buf, unsigned int, Deadline) {
  wire = buf;
  return TAVO_STATUS_SUCCESS;
}

TAVO_status_t receive_counted(socket_t *, char *buf, unsigned int len, unsigned int *got,
                              Deadline) {
  std::memcpy(buf, wire, len);
  *got = len;
  return TAVO_STATUS_SUCCESS;
}

}  // namespace tavo::sock_internal

namespace {

using namespace tavo_bench;

constexpr int kBatch = 16;  // frames per clock reading

// The floor: zero a frame and copy a frame's bytes into another buffer.
struct Copy {
  std::vector<char> from, to;
  explicit Copy(std::size_t size) : from(size, 1), to(size) {}
  bool operator()() {
    std::memset(to.data(), 0, to.size());
    benchmark::ClobberMemory();
    std::memcpy(to.data(), from.data(), to.size());
    benchmark::DoNotOptimize(to.data());
    return true;
  }
};

void request_frames(benchmark::State &state, int api) {
  connection_t conn{};
  std::vector<char> out(TAVO_REQUEST_FRAME_SIZE), in(TAVO_REQUEST_FRAME_SIZE);
  api_req request = sample_request(api);
  api_req received{};
  auto frame = [&] {
    return send_request(&request, &conn, out.data()) == TAVO_STATUS_SUCCESS &&
           receive_request(&received, &conn, in.data()) == TAVO_STATUS_SUCCESS;
  };
  Copy copy(TAVO_REQUEST_FRAME_SIZE);
  if (run_paired(state, frame, copy, "a request frame failed", kBatch))
    describe(state, {{"median_ns", "@floor_median_ns", "<=3"}});
}

void response_frames(benchmark::State &state, int api) {
  connection_t conn{};
  std::vector<char> out(TAVO_RESPONSE_FRAME_SIZE), in(TAVO_RESPONSE_FRAME_SIZE);
  // Records of 16 KiB: off the stack.
  auto response = std::make_unique<api_resp>(sample_response(api));
  auto received = std::make_unique<api_resp>();
  auto frame = [&] {
    return send_response(response.get(), &conn, out.data()) == TAVO_STATUS_SUCCESS &&
           receive_response(received.get(), &conn, in.data()) == TAVO_STATUS_SUCCESS;
  };
  Copy copy(TAVO_RESPONSE_FRAME_SIZE);
  if (run_paired(state, frame, copy, "a response frame failed", kBatch))
    describe(state, {{"median_ns", "@floor_median_ns", "<=3"}});
}

const bool registered = [] {
  for (int api = TAVO_API_FIRST; api <= TAVO_API_LAST; ++api) {
    std::string n = std::to_string(api);
    benchmark::RegisterBenchmark(("tavo_rpc/request/" + n).c_str(), request_frames, api)
        ->UseManualTime();
    benchmark::RegisterBenchmark(("tavo_rpc/response/" + n).c_str(), response_frames, api)
        ->UseManualTime();
  }
  return true;
}();

}  // namespace
