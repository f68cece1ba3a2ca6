#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds two consumers against
# that copy alone: a C99 program through pkg-config, and a CMake project
# through find_package(tavo CONFIG).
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

# CMake project through the package.
cmake -S "$src/cmake_consumer" -B "$work/cmake_build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/cmake_build" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/cmake_build/cmake_consumer"
echo "installed copy: SONAME $soname, pkg-config and CMake consumers built and ran"
