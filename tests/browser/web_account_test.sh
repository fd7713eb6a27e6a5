#!/bin/bash
# The web account end to end, as root inside `bv-sandbox --net`: the trust
# and the browser laid out (browser-env.sh), then web_account_test.js.
#   web_account_test.sh ARTEFACT-DIR
set -euo pipefail
[ -n "${BV_SANDBOX:-}" ] || { echo "run inside tests/sandbox/bv-sandbox --net" >&2; exit 2; }
export BV_ARTEFACTS=${1:?usage: web_account_test.sh ARTEFACT-DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/browser-env.sh"
ACCOUNT=${BV_ACCOUNT_DIR:-$HERE/../../companions/account}
for need in "$HERE/node_modules/puppeteer-core" "$ACCOUNT/node_modules/better-sqlite3"; do
  [ -d "$need" ] || { echo "missing $need: run scripts/deps.sh (npm ci)" >&2; exit 1; }
done
mkdir -p "$BV_ARTEFACTS"

export BV_SERVICE_NAME=books.belvane.test BV_CA_DIR=$BV_SANDBOX/trust
bv_make_ca "$BV_CA_DIR" "$BV_SERVICE_NAME"
chmod 0755 "$BV_CA_DIR"
bv_resolve "$BV_SERVICE_NAME"
bv_display 42
export BV_DISPLAY
bv_user_browser alice "$BV_CA_DIR/ca.pem"
cd "$HERE"
node --test --test-concurrency=1 web_account_test.js
