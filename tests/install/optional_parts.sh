#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The optional parts of the build, on a machine that lacks their packages
# (each hidden from CMake with CMAKE_DISABLE_FIND_PACKAGE_<name>, and
# those pkg-config finds by a pkg-config directory that holds libtirpc
# alone):
#   - with none of them, `cmake -S . -B build` configures, says which parts
#     are off and which Debian packages they miss, and builds and installs
#     the library alone;
#   - a part asked for (-DTAVO_BUILD_<PART>=ON) whose package is missing
#     stops the configure with a message naming that package, as the
#     library does without libtirpc;
#   - under add_subdirectory() in another project, no part is built.
#   tests/install/optional_parts.sh SOURCE_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
src=$1 cc=$2 cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

tirpc=$(pkg-config --variable=pcfiledir libtirpc)/libtirpc.pc
mkdir "$work/pc"
cp "$tirpc" "$work/pc/"
hide_all=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
          -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
          -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_yaml-cpp=ON
          -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON)
# configure BUILD_DIR CMAKE_ARGS...: the output in BUILD_DIR.log; with
# hide_httplib=1, pkg-config sees libtirpc alone.
hide_httplib=1
configure() {
  local dir=$1 pc=()
  shift
  [ "$hide_httplib" = 1 ] && pc=(PKG_CONFIG_LIBDIR="$work/pc")
  env "${pc[@]}" cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" "$@" >"$dir.log" 2>&1
}

# 1. Nothing but the library's packages.
configure "$work/lib" "${hide_all[@]}" || { cat "$work/lib.log"; fail "library-only configure failed"; }
for line in "TOOLS: OFF (not found: nlohmann-json3-dev libcli11-dev libyaml-cpp-dev libboost-dev libssl-dev libicu-dev libcrypt-dev)" \
            "PYTHON: OFF (not found: pybind11-dev python3-dev)" \
            "TESTS: OFF (not found: libgtest-dev libgmock-dev)" \
            "BENCH: OFF (not found: libbenchmark-dev libcpp-httplib-dev libmicrohttpd-dev)"; do
  grep -qF -- "-- libtavo part $line" "$work/lib.log" ||
    { cat "$work/lib.log"; fail "the configure did not say '$line'"; }
done
cmake --build "$work/lib" >"$work/lib-build.log" 2>&1 ||
  { tail -n 30 "$work/lib-build.log"; fail "library-only build failed"; }
cmake --install "$work/lib" --prefix "$work/prefix" >/dev/null
[ -n "$(find "$work/prefix" -name 'libtavo.so.10')" ] || fail "no libtavo.so.10 installed"
[ -e "$work/prefix/include/tavo/tavo_api.h" ] || fail "no tavo_api.h installed"
[ ! -e "$work/prefix/bin" ] || fail "a library-only build installed programs: $(ls "$work/prefix/bin")"

# 2. Each part asked for without its package: the message names the package.
while read -r part hidden package; do
  args=("-DTAVO_BUILD_$part=ON")
  hide_httplib=1
  [ "$hidden" = - ] || { args+=("-DCMAKE_DISABLE_FIND_PACKAGE_$hidden=ON"); hide_httplib=0; }
  if configure "$work/$part-$hidden" "${args[@]}"; then
    fail "-DTAVO_BUILD_$part=ON configured without $package"
  fi
  # CMake wraps the message: its words, one line.
  tr -s ' \n' '  ' <"$work/$part-$hidden.log" | grep -q "TAVO_BUILD_$part=ON .* needs [a-z0-9 -]*$package" || {
    cat "$work/$part-$hidden.log"
    fail "-DTAVO_BUILD_$part=ON without $package: the message does not name it"
  }
done <<'TABLE'
TESTS GTest libgtest-dev
BENCH benchmark libbenchmark-dev
PYTHON pybind11 pybind11-dev
TOOLS nlohmann_json nlohmann-json3-dev
TOOLS CLI11 libcli11-dev
TOOLS yaml-cpp libyaml-cpp-dev
TOOLS Boost libboost-dev
TOOLS - libicu-dev
TABLE

# The library itself without libtirpc: the message names its package.
mkdir "$work/no-pc"
if PKG_CONFIG_LIBDIR=$work/no-pc cmake -S "$src" -B "$work/no-tirpc" -G Ninja \
     -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$work/no-tirpc.log" 2>&1; then
  fail "configured without libtirpc"
fi
grep -q "libtavo needs libtirpc (Debian: libtirpc-dev)" "$work/no-tirpc.log" ||
  { cat "$work/no-tirpc.log"; fail "without libtirpc: the message does not name libtirpc-dev"; }

# 3. Inside another project: the library only, whatever is installed.
mkdir "$work/outer"
cat >"$work/outer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(outer C CXX)
add_subdirectory("$src" tavo)
CMAKE
cmake -S "$work/outer" -B "$work/outer-build" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$work/outer.log" 2>&1 || { cat "$work/outer.log"; fail "add_subdirectory configure failed"; }
for part in TOOLS PYTHON TESTS BENCH; do
  grep -qF -- "-- libtavo part $part: OFF (not the top-level project)" "$work/outer.log" ||
    { cat "$work/outer.log"; fail "under add_subdirectory, $part is not off"; }
done
echo "optional parts: a library-only build, six missing packages named, none under add_subdirectory"
