#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The page's own unit tests under node's test runner (no packages needed).
set -euo pipefail
command -v node >/dev/null || { echo "SKIP: node is not installed"; exit 77; }
cd "$1"
exec node --test test/
