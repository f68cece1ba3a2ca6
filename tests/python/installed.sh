#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix and imports tavo from there alone
# (no build tree on the path, the library found from the module), and checks
# that pytest finds the plugin by its entry point.
set -euo pipefail
build=$1 python=$2 tavosim=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
site=$(dirname "$(find "$work/prefix" -name __init__.py -path '*/tavo/*' | head -n1)")
site=$(dirname "$site")
[ -f "$site/tavo/py.typed" ] && [ -f "$site/tavo/_tavo.pyi" ] || { echo "no stub in $site"; exit 1; }
cd "$work"
export PYTHONPATH=$site PYTHONDONTWRITEBYTECODE=1 TAVOSIM=$tavosim
unset LD_LIBRARY_PATH
"$python" -c '
import sys, tavo, importlib.metadata as md
assert tavo.__file__.startswith(sys.argv[1]), tavo.__file__
eps = md.entry_points(group="pytest11")
assert any(e.value == "tavo.pytest_plugin" for e in eps), list(eps)
' "$site"
# The plugin loads by entry point alone: no -p.
cat >"$work/test_app.py" <<'PY'
def test_it(tavosim):
    with tavosim.session() as s:
        assert s.get("/Adapter/Serial")
PY
"$python" -m pytest -q -p no:cacheprovider "$work/test_app.py"
