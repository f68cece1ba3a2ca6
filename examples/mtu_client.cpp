// SPDX-License-Identifier: MIT
// mtu_client: a small application on the C++ API <tavo/tavo.hpp>. It reads a
// property by path, describes it, sets it to a new value when one is given
// and reads it back; a refused value ends in a tavo::Error whose text says
// why, and the exit code is the daemon's status.
//
//   mtu_client [PATH [VALUE]]       (default PATH: /Port/Network/MTU)
//
// It talks to the daemon on the configured port (TAVO_TCP_PORT, else
// "/etc/tavo.conf", else 4001); run_with_tavosim.sh runs it against a
// tavosim of its own.
#include <cstdio>
#include <string>
#include <tavo/tavo.hpp>

int main(int argc, char **argv) {
  const std::string path = argc > 1 ? argv[1] : "/Port/Network/MTU";
  try {
    tavo::Session session;  // TAVO_init; TAVO_exit when it goes out of scope
    const tavo::NodeRef mtu = session.lookup(path);
    const tavo::NodeInfo info = session.describe(mtu.tag);
    std::printf("%s (tag %d): %s, %s %d..%d\n", path.c_str(), mtu.tag, info.description.c_str(),
                std::string(tavo::to_string(info.data_type)).c_str(), info.minval, info.maxval);
    std::printf("value: %s\n", session.get(mtu).c_str());
    if (argc > 2) {
      session.set(mtu, argv[2]);
      std::printf("set to %s, reads back %s\n", argv[2], session.get(mtu).c_str());
    }
    return 0;
  } catch (const tavo::Error &e) {
    std::fprintf(stderr, "mtu_client: %s\n", e.what());
    return e.code() > 0 ? static_cast<int>(e.code()) : 1;
  }
}
