#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build and imports tavo from the installed copy alone (no
# build tree on the path, the library found from the module):
#   - into scratch roots laid out as /usr and as /usr/local (DESTDIR), where
#     the module must land in a directory that this interpreter searches
#     for that prefix (its sys.path, as its own rules make it);
#   - into a scratch prefix, where pytest must find the plugin by its entry
#     point.
set -euo pipefail
build=$1 python=$2 tavosim=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PYTHONDONTWRITEBYTECODE=1 TAVOSIM=$tavosim
unset LD_LIBRARY_PATH

# The directory holding tavo/, under a root.
site_of() {
  local init
  init=$(find "$1" -name __init__.py -path '*/tavo/*' | head -n1)
  [ -n "$init" ] || { echo "no tavo/__init__.py under $1"; exit 1; }
  dirname "$(dirname "$init")"
}

for layout in /usr /usr/local; do
  root=$work/root${layout//\//-}
  DESTDIR=$root cmake --install "$build" --prefix "$layout" >/dev/null
  site=$(site_of "$root")
  # The interpreter searches that directory when the prefix is installed for real.
  "$python" -c '
import sys
want = sys.argv[1]
assert want in sys.path, f"{want} is not on the path of {sys.executable}: {sys.path}"
' "${site#"$root"}"
  (cd "$work" && PYTHONPATH=$site "$python" -c '
import sys, tavo
assert tavo.__file__.startswith(sys.argv[1]), tavo.__file__
assert tavo.library_version() == tavo.__version__, (tavo.library_version(), tavo.__version__)
' "$site")
done

cmake --install "$build" --prefix "$work/prefix" >/dev/null
site=$(site_of "$work/prefix")
[ -f "$site/tavo/py.typed" ] && [ -f "$site/tavo/_tavo.pyi" ] || { echo "no stub in $site"; exit 1; }
cd "$work"
export PYTHONPATH=$site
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
