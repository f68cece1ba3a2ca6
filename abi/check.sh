#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The ABI guard: holds a built libtavo.so against the baseline kept beside
# this script (libtavo.so.10.abi), counting only what the public headers
# declare.
#   abi/check.sh LIBRARY HEADERS_DIR            compare; fails on any change
#                                               but added functions and data
#   abi/check.sh --update LIBRARY HEADERS_DIR   write the baseline anew
# LIBRARY must carry its debug information (an unstripped build with -g);
# HEADERS_DIR is an installed include/tavo directory. See abi/README.md.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
baseline=$here/libtavo.so.10.abi

update=0
if [ "${1:-}" = "--update" ]; then update=1; shift; fi
[ $# -eq 2 ] || { echo "usage: $0 [--update] LIBRARY HEADERS_DIR" >&2; exit 2; }
lib=$1 headers=$2

# No debug information, no types: abidw would see bare symbols and the
# comparison would miss every layout change.
if ! readelf -S "$lib" | grep '\.debug_info' >/dev/null; then
  echo "$lib has no debug information: build it with -g (RelWithDebInfo)" >&2
  exit 3
fi

if [ $update -eq 1 ]; then
  # Short locations, hashed type ids and no build paths, so that the file
  # does not depend on where it was built and a change reads as a small diff.
  abidw --headers-dir "$headers" --drop-private-types --no-corpus-path \
    --no-comp-dir-path --short-locs --no-elf-needed --type-id-style hash \
    --out-file "$baseline" "$lib"
  echo "wrote $baseline"
  exit 0
fi

# abidiff's exit status is a bit set: 1 error, 2 usage, 4 some ABI change,
# 8 an incompatible change (a symbol removed). A changed layout of a type
# that a call or an exported variable uses is only bit 4, so any bit fails,
# and added functions and variables, the one change a new version may make,
# are left out of the report (and so of the status) with --no-added-syms.
rc=0
report=$(abidiff --no-added-syms --hd2 "$headers" --drop-private-types "$baseline" "$lib") || rc=$?
if [ $rc -ne 0 ]; then
  echo "$report"
  echo "ABI guard: $lib differs from abi/libtavo.so.10.abi (abidiff status $rc)." >&2
  echo "An incompatible change needs a new SONAME; see abi/README.md." >&2
  exit 1
fi
# Additions are fine; name them so that the baseline can follow.
added=$(abidiff --hd2 "$headers" --drop-private-types "$baseline" "$lib" || true)
if [ -n "$added" ]; then
  echo "ABI guard: compatible additions (update the baseline when they are released):"
  echo "$added"
else
  echo "ABI guard: $lib matches abi/libtavo.so.10.abi"
fi
