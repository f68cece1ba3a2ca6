#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README names every header that `cmake --install` puts under
# include/tavo/ as an application includes it (`<tavo/NAME>`), and none that
# is not installed.
#   tests/install/readme_headers.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
installed=$(cd "$work/prefix/include" && find tavo -type f | sort)
named=$( (grep -o '`<tavo/[A-Za-z0-9_.]*>`' "$src/README.md" || true) | tr -d '`<>' | sort -u)
if [ "$installed" != "$named" ]; then
  echo "installed headers (left) against those the README names (right):"
  diff <(echo "$installed") <(echo "$named") || true
  exit 1
fi
echo "the README names the $(echo "$installed" | wc -l) installed headers"
