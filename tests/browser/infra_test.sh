#!/bin/bash
# The browser tests' machinery on its own, as root inside `bv-sandbox --net`:
# a test CA, a name for the service that only this sandbox resolves, alice's
# desktop opening https URLs in headless chromium (through xdg-open and her
# mimeapps.list) with her own NSS trust, and the DevTools driver signing in
# on a page, cancelling, and seeing an untrusted certificate refused.
#   infra_test.sh ARTEFACT-DIR
set -uo pipefail
[ -n "${BV_SANDBOX:-}" ] || { echo "run inside tests/sandbox/bv-sandbox --net" >&2; exit 2; }
ARTEFACTS=${1:?usage: infra_test.sh ARTEFACT-DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/browser-env.sh"
[ -d "$HERE/node_modules/puppeteer-core" ] || {
  echo "puppeteer-core is not installed: npm ci in $HERE (scripts/deps.sh does)" >&2
  exit 1
}
mkdir -p "$ARTEFACTS"

failures=0
check() {  # check WHAT COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
field() { node -e 'const o=JSON.parse(process.argv[1]); console.log(o[process.argv[2]] ?? "")' "$1" "$2"; }

NAME=books.belvane.test
WORK=$BV_SANDBOX/browser-infra
mkdir -p "$WORK" && chmod 0755 "$WORK"
bv_make_ca "$WORK/trusted" "$NAME" || exit 1
bv_make_ca "$WORK/stranger" "$NAME" || exit 1
bv_resolve "$NAME" || exit 1
check "$NAME is 127.0.0.1 in the sandbox" test "$(getent hosts "$NAME" | awk '{print $1}')" = 127.0.0.1
bv_display 42 || exit 1
bv_user_browser alice "$WORK/trusted/ca.pem" || exit 1
check "the test CA is in alice's NSS database, trusted for servers" \
  bash -c "certutil -L -d sql:$BV_SANDBOX/home/alice/.pki/nssdb | grep -q 'Belvane test CA *C,,'"
check "alice's desktop names the test browser for https" \
  test "$(bv_as alice xdg-mime query default x-scheme-handler/https)" = belvane-test-browser.desktop

# One server with the trusted certificate, one with a certificate of a CA
# that alice's browser does not know.
start_server() {  # start_server DIR OUTFILE: prints the https and loopback ports
  node "$HERE/tiny-https.js" "$1/$NAME.pem" "$1/$NAME.key" > "$2" 2>&1 &
  for _ in $(seq 100); do
    grep -q '^listening' "$2" && { sed -n 's/^listening //p' "$2"; return 0; }
    sleep 0.05
  done
  return 1
}
read -r PORT LOOP < <(start_server "$WORK/trusted" "$WORK/trusted.out")
read -r STRANGE _ < <(start_server "$WORK/stranger" "$WORK/stranger.out")
if [ -z "${PORT:-}" ] || [ -z "${STRANGE:-}" ]; then
  echo "the page servers did not start" >&2
  exit 1
fi
ORIGIN=https://$NAME:$PORT

# As the agent does: the URL to xdg-open, detached, in alice's session.
bv_as alice xdg-open "$ORIGIN/oauth/authorize?state=first" > "$WORK/xdg-open.log" 2>&1 &
out=$(bv_driver alice wait "$ORIGIN/oauth/authorize")
check "xdg-open as alice opened the sign-in page in chromium" test "$(field "$out" title)" = "Sign in"
browser=$(pgrep -u 1001 -o -x chromium || pgrep -u 1001 -o -f /usr/lib/chromium/chromium)
check "chromium runs as alice" test -n "$browser"
check "chromium runs with its sandbox" bash -c "! tr '\0' '\n' < /proc/$browser/cmdline | grep -qx -- --no-sandbox"
# Its renderers live in namespaces of their own: the sandbox is in force.
sandboxed=0
for child in $(pgrep -u 1001 -f -- '--type=renderer'); do
  [ "$(readlink /proc/"$child"/ns/pid)" != "$(readlink /proc/"$browser"/ns/pid)" ] && sandboxed=1
done
check "chromium's renderers are sandboxed in namespaces of their own" test "$sandboxed" = 1

out=$(bv_driver alice sign-in "$ORIGIN/oauth/authorize" alice wrong)
check "a wrong password shows the page again with a message" \
  bash -c "[ '$(field "$out" url)' = '$ORIGIN/oauth/authorize' ]"
check "... and nothing reached the loopback listener" bash -c "! grep -q '^redirect' '$WORK/trusted.out'"
out=$(bv_driver alice sign-in "$ORIGIN/oauth/authorize" alice rechnung)
check "signing in redirects the browser to the loopback listener" \
  bash -c "[[ '$(field "$out" url)' == http://127.0.0.1:$LOOP/callback?code=c0de ]]"
check "... which received the code" grep -qx 'redirect code=c0de' "$WORK/trusted.out"
out=$(bv_driver alice shot "http://127.0.0.1:$LOOP/callback" "$ARTEFACTS/infra-signed-in.png")
check "a screenshot of the page is a PNG" \
  bash -c "head -c 8 '$ARTEFACTS/infra-signed-in.png' | od -An -tx1 | grep -q '89 50 4e 47 0d 0a 1a 0a'"

# A second URL goes to the running browser as a new tab.
bv_as alice xdg-open "$ORIGIN/oauth/authorize?state=second&client_id=x%2Fy" > "$WORK/xdg-open-2.log" 2>&1
check "a second URL opens in the running browser" test "$(pgrep -u 1001 -o -x chromium ||
  pgrep -u 1001 -o -f /usr/lib/chromium/chromium)" = "$browser"
out=$(bv_driver alice cancel "$ORIGIN/oauth/authorize?state=second&client_id=x%2Fy")
check "cancel redirects with access_denied" grep -qx 'redirect error=access_denied' "$WORK/trusted.out"

bv_as alice xdg-open "https://$NAME:$STRANGE/oauth/authorize" > "$WORK/xdg-open-3.log" 2>&1
# Chromium shows its own error page in place of the URL it would not load.
out=$(bv_driver alice text chrome-error://chromewebdata/)
check "a certificate of a CA alice does not trust is refused by the browser" \
  bash -c "grep -q 'NET::ERR_CERT_AUTHORITY_INVALID' <<< '$(field "$out" text | tr -d "'")'"
bv_driver alice shot chrome-error://chromewebdata/ "$ARTEFACTS/infra-untrusted.png" > /dev/null

echo "artefacts: $ARTEFACTS"
[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
