#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# systemd-analyze verify on the exporter's unit, with the program where the
# unit expects it, which must be where this build installs it (the unit's
# ExecStart follows the install prefix): the program's directory (/usr/sbin,
# /usr/local/sbin) is a private tmpfs holding only the program,
# inside a mount namespace of its own (the host's /usr is not touched).
# Without root the namespace is made inside a user namespace in which the
# script is root (where the kernel allows one).
# Usage: verify_unit.sh UNIT PROGRAM INSTALLED-PATH. Exits 77 (skip) without systemd-analyze
# or when neither namespace can be made.
set -euo pipefail
unit=$1 program=$2 installed=$3
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
if [ "$exec_start" != "$installed" ]; then
  echo "FAIL: ExecStart runs $exec_start, the build installs $installed"
  exit 1
fi
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed"
  exit 77
fi
if [ "${TAVO_IN_PRIVATE_NS:-}" != 1 ]; then
  ns=(unshare -m)
  if ! "${ns[@]}" true 2>/dev/null; then
    ns=(unshare --map-root-user -m)
    if ! why=$("${ns[@]}" true 2>&1); then
      echo "SKIP: needs a private mount namespace: unshare -m as $(id -un) failed: $why"
      exit 77
    fi
  fi
  exec "${ns[@]}" env TAVO_IN_PRIVATE_NS=1 "$0" "$@"
fi
dir=$(dirname "$installed")
if [ ! -d "$dir" ]; then
  echo "SKIP: $dir does not exist on this host to mount a private copy over"
  exit 77
fi
mount -t tmpfs tavo-test "$dir"
cp "$program" "$installed"
out=$(systemd-analyze verify --man=no "$unit" 2>&1) || { echo "$out"; exit 1; }
# verify reports some problems without failing; any line is one.
if [ -n "$out" ]; then echo "$out"; exit 1; fi
echo "PASS: $unit"
