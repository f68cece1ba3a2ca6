#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The C examples against tavosim on a free port: the blocking client reads
# /Adapter/Serial, the poll() loop (and libuv's loop) every property of
# /Adapter, and the pipelined walk prints the whole tree, the same with a
# window of 64 as one request at a time.
#
#   examples_test.sh TAVOSIM EXAMPLES_DIR
set -euo pipefail
sim=$1
dir=$2
work=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
: >"$work/sim.log"  # there before the server's redirection is made
"$sim" --port 0 >"$work/sim.log" 2>&1 &
pid=$!
port=""
for _ in $(seq 400); do
  port=$(sed -n 's/.*serving .* on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.log" || true)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "tavosim did not start:"; cat "$work/sim.log"; exit 1; }

fail() { echo "FAIL: $*"; exit 1; }

out=$("$dir/blocking_client" "$port")
grep -qx "/Adapter/Serial = NX22-4711-0815" <<<"$out" || fail "blocking_client: $out"

out=$("$dir/poll_loop" "$port")
grep -qx "/Adapter/Model = NX-2200" <<<"$out" || fail "poll_loop: $out"
grep -qx "/Adapter/Beacon = false" <<<"$out" || fail "poll_loop: $out"

# The same reads in libuv's loop give the same lines (built where libuv is).
examples=(blocking_client poll_loop pipelined_walk)
if [ -x "$dir/uv_loop" ]; then
  examples+=(uv_loop)
  uv=$("$dir/uv_loop" "$port")
  [ "$uv" = "$out" ] || fail "uv_loop: $uv"
fi

"$dir/pipelined_walk" "$port" 64 >"$work/walk64"
"$dir/pipelined_walk" "$port" 1 >"$work/walk1"
grep -qx "/Port/Network/MTU = 1500" "$work/walk64" || fail "pipelined_walk: no MTU"
grep -qx "/Adapter/Refresh ()" "$work/walk64" || fail "pipelined_walk: no action"
cmp -s "$work/walk1" "$work/walk64" || fail "the walk differs with a window of 64"

# No daemon: each says why, naming the port, and fails.
kill "$pid"
wait "$pid" 2>/dev/null || true
for ex in "${examples[@]}"; do
  if err=$("$dir/$ex" "$port" 2>&1 >/dev/null); then fail "$ex succeeded without a daemon"; fi
  grep -q "no daemon answers on 127.0.0.1 port $port" <<<"$err" || fail "$ex: $err"
done
echo "examples: all right"
