#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages, end to end, as CI runs them:
#   1. dpkg-buildpackage -us -uc -b in a fresh copy of the tree (the files git
#      tracks or would add, as they are in the working tree; no build dirs),
#      which runs the unit tests;
#   2. lintian on the result: no error and no warning that is not overridden;
#   3. the packages unpacked into a throwaway root and used (install_test.sh);
#   4. the ABI guard on the library the package build made.
#   tests/packaging/debs.sh [OUT_DIR]     (the .deb files are kept in OUT_DIR)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
step() { printf -- '-- %s (%s)\n' "$1" "$(date -u +%T)"; }

step "fresh copy of the tree"
mkdir "$work/tavo"
git -C "$top" ls-files -z --cached --others --exclude-standard |
  (cd "$top" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' _) |
  tar -C "$top" --null -T - -cf - | tar -C "$work/tavo" -xf -

step "dpkg-buildpackage -us -uc -b"
if ! (cd "$work/tavo" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log"
  echo "the package build failed (last lines above)"
  exit 1
fi
# The package build ran its unit tests (debian/rules).
grep -qx 'unit tests: all passed' "$work/build.log" ||
  { grep '^unit tests' "$work/build.log" || true; echo "the package build did not run its unit tests"; exit 1; }
# A symbol that appeared is not an error, but it belongs in the symbols file.
grep -A20 'new symbols appeared' "$work/build.log" || true

step "lintian"
# Runs as root in CI, which lintian warns about on standard error only.
lintian --fail-on error,warning "$work"/*.changes

step "install test"
bash "$here/install_test.sh" "$work"

step "the Ansible collection from its package"
bash "$top/tests/ansible/package_test.sh" "$work"

step "ABI guard on the packaged library"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
tmp=$work/tavo/debian/tmp  # installed but not yet stripped
bash "$top/abi/check.sh" "$(ls "$tmp/usr/lib/$multiarch"/libtavo.so.10.*)" "$tmp/usr/include/tavo"

if [ $# -ge 1 ]; then
  mkdir -p "$1"
  cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$1"/
  echo "packages in $1"
fi
