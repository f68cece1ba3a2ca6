#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The licence as a user and Debian's tools read it: LICENSE at the top holds
# the MIT text with the project's copyright line, and debian/copyright is in
# the machine-readable format, gives every file that licence and carries the
# same text (so that the two cannot drift apart).
#   tests/packaging/licence.sh SOURCE_DIR
set -euo pipefail
top=${1:?usage: licence.sh SOURCE_DIR}
fail() { echo "FAIL: $*"; exit 1; }

licence=$top/LICENSE
[ -f "$licence" ] || fail "no LICENSE file at the top of the tree"
[ "$(head -n1 "$licence")" = "MIT License" ] || fail "LICENSE does not start with 'MIT License'"
grep -qxF 'Copyright (c) 2026 The libtavo authors' "$licence" ||
  fail "LICENSE lacks the line 'Copyright (c) 2026 The libtavo authors'"

copyright=$top/debian/copyright
[ "$(head -n1 "$copyright")" = \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "debian/copyright is not in the machine-readable format (its first line)"
# The paragraph of "Files: *" and its License field.
files_licence=$(awk -v RS= '/(^|\n)Files: \*(\n|$)/' "$copyright" | sed -n 's/^License: //p')
[ "$files_licence" = MIT ] || fail "debian/copyright: 'Files: *' has License '$files_licence', want MIT"
awk -v RS= '/(^|\n)Files: \*(\n|$)/' "$copyright" | grep -qx 'Copyright: 2026 The libtavo authors' ||
  fail "debian/copyright: 'Files: *' lacks 'Copyright: 2026 The libtavo authors'"
# The stand-alone License: MIT paragraph, unfolded, against LICENSE from
# its permission notice on.
text=$(awk -v RS= '/^License: MIT\n/' "$copyright" | tail -n +2 | sed 's/^ //; s/^\.$//')
want=$(sed -n '/^Permission is hereby granted/,$p' "$licence")
[ "$text" = "$want" ] || {
  diff <(echo "$want") <(echo "$text") || true
  fail "debian/copyright's MIT text differs from LICENSE's (diff above: LICENSE, then copyright)"
}
echo "LICENSE and debian/copyright: MIT, The libtavo authors"
