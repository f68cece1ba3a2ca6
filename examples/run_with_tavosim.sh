#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a program against a tavosim of its own, as an application's test
# suite would: tavosim on a free port (port 0), the program pointed at it
# with TAVO_TCP_PORT and bounded with TAVO_TIMEOUT_MS, tavosim stopped
# afterwards whatever happens. No root, no fixed port.
#   run_with_tavosim.sh TAVOSIM PROGRAM [ARGS...]
# The program's standard error goes to standard output; a last line "exit N"
# gives its exit code, which is also this script's.
set -euo pipefail
tavosim=$1
shift
work=$(mktemp -d)
"$tavosim" --port 0 >"$work/sim.out" 2>"$work/sim.err" &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  grep -q '^tavosim: serving' "$work/sim.out" && break
  kill -0 "$sim" 2>/dev/null || { cat "$work/sim.err" >&2; exit 1; }
  sleep 0.05
done
# "tavosim: serving N nodes on 127.0.0.1:PORT"
port=$(sed -n 's/^tavosim: serving .* on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.out")
[ -n "$port" ] || { echo "tavosim did not say where it serves" >&2; cat "$work/sim.out" "$work/sim.err" >&2; exit 1; }
rc=0
TAVO_TCP_PORT=$port TAVO_TIMEOUT_MS=5000 "$@" 2>&1 || rc=$?
echo "exit $rc"
exit $rc
