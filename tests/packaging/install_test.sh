#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks the built Debian packages into a throwaway root (dpkg -x: nothing
# touches the host's package database) and uses them as a user would: the
# files are where the packages say, a C99 program builds against libtavo-dev
# through tavo.pc, and the installed tavoctl talks to the installed tavosim.
#   tests/packaging/install_test.sh DEB_DIR
# The daemon runs in a private network namespace on port 4001 (the port the
# tools use today), with a private "/etc/tavo.conf" when the host has one.
# Exit 77: the namespaces cannot be made here.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
version=10.0.727.65

# The part that runs inside the namespaces: ROOT is the unpacked tree.
if [ "${1:-}" = "--inside" ]; then
  root=$2 work=$3
  ip link set lo up
  if [ -e /etc/tavo.conf ]; then
    mount --make-rprivate /
    echo "TAVO_TCP_PORT=4001" >"$work/tavo.conf"
    mount --bind "$work/tavo.conf" /etc/tavo.conf
  fi
  bin=$root/usr/bin
  "$bin/tavosim" --port 4001 >"$work/sim.out" 2>"$work/sim.err" &
  sim=$!
  trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    grep -q 'serving' "$work/sim.out" 2>/dev/null && break
    kill -0 "$sim" 2>/dev/null || { cat "$work/sim.err"; exit 1; }
    sleep 0.05
  done
  grep -q 'serving 44 nodes on 127.0.0.1:4001' "$work/sim.out" ||
    { echo "tavosim did not start:"; cat "$work/sim.out" "$work/sim.err"; exit 1; }
  expect() {  # expect WANT tavoctl ARGS...
    local want=$1 got
    shift
    got=$("$bin/tavoctl" "$@") || { echo "tavoctl $*: exit $?"; exit 1; }
    [ "$got" = "$want" ] || { echo "tavoctl $*: got '$got', want '$want'"; exit 1; }
  }
  expect NX22-4711-0815 get /Adapter/Serial
  expect "" set /Port/Network/MTU 9000
  expect 9000 get /Port/Network/MTU
  # A refused value: the daemon's status reaches tavoctl's exit code (10 + 7).
  rc=0
  "$bin/tavoctl" set /Port/Network/MTU 9001 2>"$work/err" || rc=$?
  [ $rc -eq 17 ] || { echo "out-of-range set: exit $rc, want 17"; cat "$work/err"; exit 1; }
  "$bin/tavoctl" tree --depth 1 >"$work/tree"
  grep -q 'Adapter' "$work/tree" || { echo "tree lacks /Adapter:"; cat "$work/tree"; exit 1; }
  # The packaged Python module, a session of its own on the same daemon.
  got=$(PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 -c \
    'import tavo; print(tavo.Session().get("/Port/Network/MTU"))') ||
    { echo "python3-tavo: Session().get failed"; exit 1; }
  [ "$got" = 9000 ] || { echo "python3-tavo: got MTU '$got', want 9000"; exit 1; }
  exit 0
fi

[ $# -eq 1 ] || { echo "usage: $0 DEB_DIR" >&2; exit 2; }
debs=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root

for p in libtavo10 libtavo-dev tavo-tools python3-tavo; do
  deb=$(find "$debs" -maxdepth 1 -name "${p}_${version}-*_*.deb" -print -quit)
  [ -n "$deb" ] || { echo "no $p package in $debs"; exit 1; }
  dpkg -x "$deb" "$root"
done

# Every file a user looks for, in the package that should carry it.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=$root/usr/lib/$multiarch
for f in "$libdir/libtavo.so.10" "$libdir/libtavo.so" "$libdir/libtavo.a" \
         "$libdir/pkgconfig/tavo.pc" "$libdir/cmake/tavo/tavoConfig.cmake" \
         "$root/usr/include/tavo/tavo_api.h" "$root/usr/include/tavo/tavo.hpp" \
         "$root/usr/bin/tavoctl" "$root/usr/bin/tavosim" \
         "$root/usr/share/man/man1/tavoctl.1.gz" "$root/usr/share/man/man1/tavosim.1.gz" \
         "$root/usr/share/bash-completion/completions/tavoctl" \
         "$root/usr/share/doc/tavo-tools/tavosim.md.gz" \
         "$root/usr/share/doc/tavo-tools/wire-format.md.gz" \
         "$libdir/wireshark/plugins/tavo.lua" \
         "$root/usr/lib/python3/dist-packages/tavo/__init__.py"; do
  [ -e "$f" ] || { echo "missing after unpacking: ${f#"$root"}"; exit 1; }
done

# The dissector lies where Wireshark loads Lua plugins by itself: the
# directory that tshark names, and loaded from there without -X.
if command -v tshark >/dev/null; then
  global=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Lua Plugins:[[:space:]]*//p')
  [ -e "$root$global/tavo.lua" ] ||
    { echo "tavo.lua is not in Wireshark's global Lua plugin directory $global"; exit 1; }
  # The unpacked directory as a personal plugin directory: what Wireshark
  # finds there at start, as it would find the installed one.
  mkdir -p "$work/home/.local/lib/wireshark"
  ln -s "$root$global" "$work/home/.local/lib/wireshark/plugins"
  HOME=$work/home XDG_CONFIG_HOME=$work/home/.config tshark -G protocols 2>/dev/null |
    grep -q $'\ttavo$' || { echo "tshark does not load the packaged tavo.lua by itself"; exit 1; }
fi

# The programs use the unpacked library, not one installed on the host.
export LD_LIBRARY_PATH=$libdir
deps=$(ldd "$root/usr/bin/tavoctl")
grep -q "libtavo.so.10 => $libdir/" <<<"$deps" ||
  { echo "tavoctl does not resolve libtavo.so.10 in the unpacked root:"; echo "$deps"; exit 1; }
# tavo imports from the unpacked package, over the unpacked library.
PYTHONPATH=$root/usr/lib/python3/dist-packages /usr/bin/python3 -c '
import sys, tavo
assert tavo.__file__.startswith(sys.argv[1] + "/usr/lib/python3/"), tavo.__file__
maps = open("/proc/self/maps").read()
assert sys.argv[2] + "/libtavo.so.10" in maps, "libtavo.so.10 not from " + sys.argv[2]
' "$root" "$libdir" || { echo "python3-tavo: import tavo failed"; exit 1; }
# Each tool's first line names it and its version; tavoctl adds the
# library's on a second.
for tool in tavoctl tavosim; do
  got=$("$root/usr/bin/$tool" --version)
  [ "${got%%$'\n'*}" = "$tool $version" ] || { echo "$tool --version: '$got'"; exit 1; }
done

# A C99 program through the packaged tavo.pc, which finds its prefix from
# its own place, so the unpacked root works as /usr would.
PKG_CONFIG_PATH=$libdir/pkgconfig \
  bash -c 'cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$1" "$2" $(pkg-config --cflags --libs tavo)' \
  _ "$work/c_consumer" "$here/../install/c_consumer/main.c"
"$work/c_consumer" >/dev/null

# The tools against each other, away from the host's port 4001.
ns=(unshare --net --mount)
[ "$(id -u)" -eq 0 ] || ns=(unshare --map-root-user --net --mount)
if ! "${ns[@]}" true 2>/dev/null; then
  echo "SKIP: cannot make a private network namespace here (run as root)"
  exit 77
fi
"${ns[@]}" bash "$0" --inside "$root" "$work"
echo "packages unpacked and used: files in place, C consumer built, tavo imported," \
  "tavoctl and Python served by tavosim"
