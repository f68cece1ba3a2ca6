#!/usr/bin/env bash
# Runs a command in private network and mount namespaces: only lo, brought
# up, so that port 4001 and the exporter's ports are the test's own; and the
# host's "/etc/tavo.conf", if any, hidden so that it cannot steer the library
# elsewhere (nothing is written to the host's /etc). Exits 77 (ctest: skip)
# when the namespaces cannot be made.
set -euo pipefail
if [ "${TAVO_IN_PRIVATE_NS:-}" != 1 ]; then
  if ! unshare -n -m true 2>/dev/null; then
    echo "SKIP: needs private network and mount namespaces (run as root): unshare -n -m failed"
    exit 77
  fi
  exec unshare -n -m env TAVO_IN_PRIVATE_NS=1 "$0" "$@"
fi
ip link set lo up
[ -e /etc/tavo.conf ] && mount --bind /dev/null /etc/tavo.conf
exec "$@"
