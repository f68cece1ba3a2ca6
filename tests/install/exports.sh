#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every defined dynamic symbol of libtavo.so must be one of the system's own
# names: the TAVO calls, the frame functions, the XDR filters, the exported
# state and the two text tables.
set -euo pipefail
lib=$1
allowed='^(TAVO[A-Za-z_]*|GetLastErrorMessage|send_request|receive_response|receive_request|send_response|xdr_api_req|xdr_api_resp|xdr_tavo_[a-z_]+|xdr_TAVO_[A-Za-z_]+|xdr_node_tag_t|xdr_tag_t|xdr_instance_t|client_sock|buf_in|buf_out|tavo_client_initialized|listener|tavo_error_strings|tavo_backend_error_strings|TAVO_10)$'
syms=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//')
bad=$(grep -Ev "$allowed" <<<"$syms" || true)
if [ -n "$bad" ]; then
  echo "libtavo.so exports names that are not the system's own:"; echo "$bad"; exit 1
fi
for must in TAVO_init TAVO_do_action TAVO_get_daemon_port TAVO_parse_port TAVO_set_timeout \
            TAVOSetupListener send_request xdr_api_resp client_sock listener tavo_error_strings \
            tavo_backend_error_strings; do
  grep -qx "$must" <<<"$syms" || { echo "libtavo.so does not export $must"; exit 1; }
done
echo "$(wc -l <<<"$syms") exported names, all the system's own"
