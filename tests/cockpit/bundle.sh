#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The committed bundle (cockpit/dist) is what its sources and the pinned
# packages build: rebuilt into OUT and compared byte for byte.
#   bundle.sh COCKPIT_DIR OUT
set -euo pipefail
src=$1 out=$2
command -v node >/dev/null || { echo "SKIP: node is not installed"; exit 77; }
[ -d "$src/node_modules" ] ||
  { echo "SKIP: $src/node_modules is missing: run npm ci in cockpit/"; exit 77; }
# node_modules must be what the lockfile says, or the comparison means nothing.
if ! (cd "$src" && npm ls --all >/dev/null 2>&1); then
  echo "cockpit/node_modules does not match package-lock.json: run npm ci in cockpit/"
  exit 1
fi
node "$src/build.mjs" "$out"
if ! diff -r "$src/dist" "$out"; then
  echo "cockpit/dist is not what the sources build: run 'npm run build' in cockpit/ and commit dist/"
  exit 1
fi
echo "cockpit/dist is what the sources and package-lock.json build"
