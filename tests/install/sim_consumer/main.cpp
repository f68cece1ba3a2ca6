// SPDX-License-Identifier: MIT
// A C++17 program using the installed tavo::sim: starts the embedded
// server, steers it, and checks one answer over the wire.
#include <cstdio>
#include <string>
#include <tavo/sim.hpp>

namespace {

int failures = 0;

void expect(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "sim_consumer: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  tavosim::Options o;
  o.port = 0;
  tavosim::EmbeddedServer srv = tavosim::start(o);
  expect(srv.port() > 0, "no port");
  srv.set("/Adapter/Temperature", "71");  // read-only to clients
  expect(srv.get("/Adapter/Temperature") == "71", "set did not change the value");
  bool refused = false;
  try {
    srv.add_fault("node=/No/Such,delay=1");
  } catch (const tavosim::ControlError &) {
    refused = true;
  }
  expect(refused, "a fault rule for a missing node was taken");
  srv.remove_fault(srv.add_fault("api=106,delay=1"));
  srv.reset();
  expect(srv.get("/Adapter/Temperature") != "71", "reset kept the value");
  expect(srv.stop() == 0, "the server did not stop cleanly");
  return failures == 0 ? 0 : 1;
}
