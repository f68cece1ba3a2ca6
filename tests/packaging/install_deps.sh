#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/install-deps against stand-ins for dpkg-query, id and sudo on a
# PATH of their own (nothing is installed and no package list is read):
# what it says and runs without root and without sudo, through sudo, with
# everything in place, and for each set of packages.
#   tests/packaging/install_deps.sh SOURCE_DIR
set -euo pipefail
script=${1:?usage: install_deps.sh SOURCE_DIR}/scripts/install-deps
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

bin=$work/bin
mkdir "$bin"
ln -s "$(command -v grep)" "$bin/grep"
# dpkg-query: every package missing, unless $INSTALLED says all are there.
cat >"$bin/dpkg-query" <<'STUB'
#!/bin/bash
[ "${INSTALLED:-0}" = 1 ] && printf 'install ok installed'
exit 0
STUB
# id -u: an ordinary user.
printf '#!/bin/bash\necho 1000\n' >"$bin/id"
chmod +x "$bin/dpkg-query" "$bin/id"
run() {  # run OUT SET...: install-deps on the stand-ins' PATH; its exit code
  local out=$1
  shift
  local rc=0
  env -i PATH="$bin" HOME="$work" INSTALLED="${INSTALLED:-0}" /bin/bash "$script" "$@" \
    >"$out" 2>&1 || rc=$?
  return $rc
}

main_set="build-essential cmake pkg-config ninja-build libtirpc-dev nlohmann-json3-dev libcli11-dev libboost-dev libyaml-cpp-dev libicu-dev libssl-dev libcrypt-dev"

# Neither root nor sudo: the missing packages and the command for root.
rc=0
run "$work/main.out" main || rc=$?
[ $rc -eq 1 ] || { cat "$work/main.out"; fail "without root or sudo: exit $rc, want 1"; }
grep -qxF "install-deps: these Debian packages are missing: $main_set" "$work/main.out" ||
  { cat "$work/main.out"; fail "without root or sudo: the main set's packages are not listed"; }
grep -qxF "  apt-get update && apt-get install --no-install-recommends $main_set" "$work/main.out" ||
  { cat "$work/main.out"; fail "without root or sudo: no command to run as root"; }

# The full set (the default) holds the main one and the test tools.
run "$work/all.out" || true
for p in $main_set libgtest-dev lintian tshark clang prometheus cmark; do
  grep -q "missing: .*\b$p\b" "$work/all.out" || { cat "$work/all.out"; fail "the default set lacks $p"; }
done
for p in libgtest-dev lintian tshark clang prometheus; do
  ! grep -q "\b$p\b" "$work/main.out" || fail "the main set pulls in $p"
done

# Everything installed: nothing said, nothing run.
INSTALLED=1 run "$work/none.out" all || fail "with every package installed: exit $?"
[ ! -s "$work/none.out" ] || { cat "$work/none.out"; fail "with every package installed it said something"; }

# An unknown set is refused.
rc=0
run "$work/bad.out" everything || rc=$?
if [ $rc -ne 2 ] || ! grep -q "no set 'everything'" "$work/bad.out"; then
  cat "$work/bad.out"
  fail "an unknown set: exit $rc"
fi

# With sudo: apt-get through it, the missing packages only.
printf '#!/bin/bash\necho "$*" >>"%s"\n' "$work/sudo.log" >"$bin/sudo"
chmod +x "$bin/sudo"
run "$work/sudo.out" library || { cat "$work/sudo.out"; fail "through sudo: exit $?"; }
grep -qxF "apt-get install -y -qq --no-install-recommends build-essential cmake pkg-config ninja-build libtirpc-dev" \
  "$work/sudo.log" || { cat "$work/sudo.log"; fail "through sudo: not the library set's apt-get install"; }
echo "install-deps: without root or sudo, through sudo, all installed, sets main/library/all"
