#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The ansible-tavo package, unpacked into a throwaway root: the collection is
# where Debian's ansible-core looks for collections, ansible-galaxy lists it
# at the package's version and verifies its files against its manifest, and
# ansible-doc renders every module.
#   tests/ansible/package_test.sh DEB_DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DEB_DIR" >&2; exit 2; }
deb=$(find "$1" -maxdepth 1 -name 'ansible-tavo_*_all.deb' -print -quit)
[ -n "$deb" ] || { echo "no ansible-tavo package in $1"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home ANSIBLE_HOME=$work/home ANSIBLE_LOCAL_TEMP=$work/tmp
export ANSIBLE_COLLECTIONS_SCAN_SYS_PATH=false
mkdir -p "$HOME"
dpkg -x "$deb" "$work/root"

where=usr/share/ansible/collections
# ansible-core's own default, not a setting of this machine.
: >"$work/empty.cfg"
ANSIBLE_CONFIG=$work/empty.cfg ansible-config dump 2>/dev/null | grep '^COLLECTIONS_PATHS' |
  grep -q "'/$where'" || { echo "ansible-core does not look in /$where"; exit 1; }
coll=$work/root/$where/ansible_collections/tavo/adapter
[ -f "$coll/MANIFEST.json" ] || { echo "no collection in /$where of the package"; exit 1; }
export ANSIBLE_COLLECTIONS_PATH=$work/root/$where

version=$(dpkg-deb -f "$deb" Version)
listed=$(ansible-galaxy collection list tavo.adapter 2>/dev/null | awk '$1 == "tavo.adapter" {print $2}')
upstream=${version%%-*}
# The collection's version is the package's, less the build number.
[ "$listed" = "${upstream%.*}" ] ||
  { echo "ansible-galaxy lists tavo.adapter '$listed' for package $version"; exit 1; }
ansible-galaxy collection verify --offline tavo.adapter >/dev/null ||
  { ansible-galaxy collection verify --offline tavo.adapter; exit 1; }
for m in tavo_property tavo_action tavo_info tavo_config; do
  ansible-doc "tavo.adapter.$m" >/dev/null || { echo "ansible-doc tavo.adapter.$m failed"; exit 1; }
done
echo "ansible-tavo: the collection tavo.adapter $listed in /$where"
