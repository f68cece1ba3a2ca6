// SPDX-License-Identifier: MIT
// A C++ program built against the installed <tavo/tavo.hpp> alone, once for
// each language standard the header promises (C++17 and later). Without a
// daemon it only shows that the session's failure is a tavo::Error.
#include <cstdio>
#include <string>
#include <tavo/tavo.hpp>
#include <vector>

int main(int argc, char **argv) {
  try {
    tavo::Session s;
    if (argc > 1) {
      tavo::NodeRef action = s.lookup(argv[1]);
      std::vector<tag_t> created = s.run(action.parent, action.tag, {"10.0.0.1"});
      created = s.run(argv[1], {{"Address", "10.0.0.1"}});  // by path and name
      std::printf("%zu tags created\n", created.size());
    }
  } catch (const tavo::Error &e) {
    std::printf("%s\n", e.what());
  }
  return 0;
}
