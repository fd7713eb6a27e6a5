#!/bin/bash
# The web account against the outbox account on a 20 MiB job (README.md):
#   tests/sandbox/bv-sandbox --net -- bench/e2e-web/run.sh [ROUNDS]
set -euo pipefail
[ -n "${BV_SANDBOX:-}" ] || { echo "run inside tests/sandbox/bv-sandbox --net" >&2; exit 2; }
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../../tests/browser/browser-env.sh"
export BV_SERVICE_NAME=books.belvane.test BV_CA_DIR=$BV_SANDBOX/trust
bv_make_ca "$BV_CA_DIR" "$BV_SERVICE_NAME"
chmod 0755 "$BV_CA_DIR"
bv_resolve "$BV_SERVICE_NAME"
bv_display 42
export BV_DISPLAY
bv_user_browser alice "$BV_CA_DIR/ca.pem"
node "$HERE/bench.js" "${1:-11}"
