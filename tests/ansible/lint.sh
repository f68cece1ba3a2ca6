#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The collection's checks that need no daemon:
#   1. ansible-doc renders every module's documentation, examples and
#      return values (from the built collection);
#   2. ansible-lint on the collection's playbook and the tests' playbooks;
#   3. ansible-test sanity on a copy of the collection, every test that runs
#      without the network. ansible-doc, import, pep8, pylint,
#      runtime-metadata, validate-modules and yamllint cannot: each runs in
#      a virtual environment that ansible-test fills with pinned packages
#      from PyPI, starting with a pip bootstrap script it downloads.
#      yamllint runs here directly instead, with Debian's yamllint.
# usage: lint.sh SOURCE_DIR COLLECTIONS_DIR
set -euo pipefail
for tool in ansible-doc ansible-lint ansible-test yamllint; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool (scripts/install-deps installs it)"; exit 77; }
done
src=$(cd "$1" && pwd)
collections=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Nothing of ansible's lands in the user's home.
export HOME=$work/home ANSIBLE_HOME=$work/home ANSIBLE_LOCAL_TEMP=$work/tmp
export ANSIBLE_COLLECTIONS_PATH=$collections ANSIBLE_COLLECTIONS_SCAN_SYS_PATH=false
export ANSIBLE_NOCOLOR=1 NO_COLOR=1
mkdir -p "$HOME"
step() { printf -- '-- %s\n' "$1"; }

step "ansible-doc"
for m in "$src"/ansible/plugins/modules/*.py; do
  name=tavo.adapter.$(basename "$m" .py)
  out=$(ansible-doc "$name" 2>&1) || { echo "$out"; echo "ansible-doc $name failed"; exit 1; }
  for part in OPTIONS EXAMPLES: "RETURN VALUES:"; do
    grep -q "$part" <<<"$out" || { echo "ansible-doc $name shows no $part"; exit 1; }
  done
done
ansible-doc --list tavo.adapter 2>&1 | grep -c '^tavo[.]adapter[.]' | grep -qx 4 ||
  { ansible-doc --list tavo.adapter; echo "ansible-doc --list does not show the 4 modules"; exit 1; }

step "ansible-lint"
mkdir "$work/lint"
cp "$src"/tests/ansible/playbooks/*.yml "$src/ansible/playbooks/fleet.yml" "$work/lint/"
# ansible-lint (6.13, through ansible-compat) puts only the parent of the
# first collections path on its own collection finder, so the path names
# the ansible_collections directory itself (which Ansible takes as well):
# then its args rule checks every task's options against the module's
# declared options. --strict fails on warnings too (args is experimental).
(cd "$work/lint" &&
  ANSIBLE_COLLECTIONS_PATH=$collections/ansible_collections ansible-lint --offline --nocolor --strict ./*.yml)

step "ansible-test sanity"
coll=$work/ansible_collections/tavo/adapter
mkdir -p "$(dirname "$coll")"
cp -r "$src/ansible" "$coll"
rm -f "$coll/CMakeLists.txt"
python=$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
skip=()
for t in ansible-doc import pep8 pylint runtime-metadata validate-modules yamllint; do
  skip+=(--skip-test "$t")
done
(cd "$coll" && ansible-test sanity --color no --python "$python" "${skip[@]}")

step "yamllint"
yamllint -s -d '{extends: default, rules: {line-length: {max: 160}, truthy: {allowed-values: ["true", "false"]}}}' \
  "$src/ansible/galaxy.yml" "$src/ansible/meta/runtime.yml" "$src"/ansible/playbooks/*.yml \
  "$src"/tests/ansible/playbooks/*.yml
