# SPDX-License-Identifier: MIT
# cmake -DIN=tree.json -DOUT=builtin_tree.cpp -P embed_tree.cmake
# Puts the built-in tree into the program as one raw string literal.
file(READ ${IN} content)
file(WRITE ${OUT} "// Generated from trees/builtin.json at build time; edit that file instead.
#include \"tree.h\"

namespace tavosim {

std::string_view builtin_tree_json() {
  static constexpr char text[] = R\"tavosim_tree(${content})tavosim_tree\";
  return {text, sizeof text - 1};
}

}  // namespace tavosim
")
