#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The ABI guard on the build tree's library: installs the build into a
# scratch prefix (for the public headers exactly as installed) and holds
# its libtavo.so against abi/libtavo.so.10.abi.
#   tests/packaging/abi_guard.sh BUILD_DIR SOURCE_DIR
# Exit 77: the build has no debug information to compare types with.
set -euo pipefail
build=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work" >/dev/null
lib=$(find "$work" -name 'libtavo.so.10.*' -type f -print -quit)
[ -n "$lib" ] || { echo "the build installs no libtavo.so.10.*"; exit 1; }
if ! readelf -S "$lib" | grep '\.debug_info' >/dev/null; then
  echo "SKIP: the library is built without debug information (use RelWithDebInfo or Debug)"
  exit 77
fi
bash "$src/abi/check.sh" "$lib" "$work/include/tavo"
