#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix and builds consumers against that
# copy alone: a C99 program and a C++ program (as C++17, 20 and 23) through
# pkg-config, and a CMake project through find_package(tavo CONFIG). Then the shared library is removed and
# both are linked again against libtavo.a alone, through
# `pkg-config --static` and tavo::tavo_static: a C program must get the C++
# runtime that the static library needs from them, not from its own link
# line.
set -euo pipefail
build=$1 src=$2 cc=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libtavo.so' | head -n1)")

# The SONAME is what applications record.
soname=$(objdump -p "$libdir/libtavo.so" | awk '/SONAME/ {print $2}')
[[ $soname == libtavo.so.* ]] || { echo "unexpected SONAME: $soname"; exit 1; }
[ -e "$libdir/$soname" ] || { echo "missing $soname"; exit 1; }

# C program through pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic -o "$work/c_consumer" \
  "$src/c_consumer/main.c" $(pkg-config --cflags --libs tavo)
LD_LIBRARY_PATH=$libdir "$work/c_consumer"

# C++ programs through pkg-config, for each standard that tavo.hpp serves.
for std in c++17 c++20 c++23; do
  "${CXX:-c++}" -std=$std -Wall -Wextra -Wpedantic -Werror -o "$work/cpp_consumer_$std" \
    "$src/cpp_consumer/main.cpp" $(pkg-config --cflags --libs tavo)
  LD_LIBRARY_PATH=$libdir "$work/cpp_consumer_$std" >/dev/null
done

# CMake project through the package.
cmake -S "$src/cmake_consumer" -B "$work/cmake_build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/cmake_build" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/cmake_build/cmake_consumer"

# A C++17 test suite through tavo::sim (the embedded stand-in daemon), when
# the tools were built and installed it.
if [ -f "$prefix/include/tavo/sim.hpp" ]; then
  cmake -S "$src/sim_consumer" -B "$work/sim_build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/sim_build" >/dev/null
  "$work/sim_build/sim_consumer"
  echo "tavo::sim: a C++17 consumer built and ran"
fi

# The same two against libtavo.a alone.
find "$prefix" \( -name 'libtavo.so*' -o -name 'tavoSharedTargets*.cmake' \) -delete
no_shared_tavo() {
  if objdump -p "$1" | grep 'NEEDED.*libtavo' >/dev/null; then
    echo "$1 still needs the shared library"; exit 1
  fi
}
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic -o "$work/c_consumer_static" \
  "$src/c_consumer/main.c" $(pkg-config --cflags --static --libs tavo)
no_shared_tavo "$work/c_consumer_static"
"$work/c_consumer_static"
cmake -S "$src/cmake_consumer" -B "$work/cmake_static" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DTAVO_CONSUMER_TARGET=tavo::tavo_static >/dev/null
cmake --build "$work/cmake_static" >/dev/null
no_shared_tavo "$work/cmake_static/cmake_consumer"
"$work/cmake_static/cmake_consumer"
echo "installed copy: SONAME $soname, pkg-config and CMake consumers built and ran," \
  "shared and static"
