#!/bin/sh
# The package's maintainer scripts, run as dpkg would inside bv-sandbox (its
# own /var/tmp and /run): what removal and purge leave behind, and what an
# upgrade keeps. Never installs the package.
#   maintainer_scripts_test.sh CONTROL_DIR   (dpkg-deb --control of the .deb)
set -u
CONTROL=$1
FAILS=0
fail() { printf 'FAIL: %s\n' "$*"; FAILS=$((FAILS + 1)); }
[ -n "${BV_SANDBOX:-}" ] || { echo "run inside bv-sandbox"; exit 2; }
[ -x "$CONTROL/postrm" ] || { echo "FAIL: no postrm in $CONTROL"; exit 1; }

SOCKETS=/var/tmp/com.belvane.printer
LOCK=/run/belvane-setup.lock
OUTSIDE=/var/tmp/outside
# What a machine has after the setup of user 1001 and a setup run: the socket
# directory, a user's socket directory with a socket file in it, the lock.
lay_out() {
  rm -rf "$SOCKETS" "$OUTSIDE"
  if ! { mkdir -m 0755 "$SOCKETS" && mkdir -m 02750 "$SOCKETS/1001" &&
    : >"$SOCKETS/1001/agent.sock" && : >"$SOCKETS/cups-1001.sock" && : >"$LOCK"; }; then
    echo "FAIL: cannot lay out the socket directory"
    exit 1
  fi
}

# postrm ARGUMENT  what-is-left: "kept" (the directory stays as it was) or
# "gone" (neither the directory nor the lock remains)
while read -r arg left; do
  lay_out
  "$CONTROL/postrm" "$arg" || fail "postrm $arg exited with $?"
  case $left in
    gone)
      [ ! -e "$SOCKETS" ] || fail "postrm $arg leaves $SOCKETS: $(find "$SOCKETS" | tr '\n' ' ')"
      [ ! -e "$LOCK" ] || fail "postrm $arg leaves $LOCK"
      ;;
    kept)
      if [ ! -f "$SOCKETS/1001/agent.sock" ] || [ ! -f "$SOCKETS/cups-1001.sock" ]; then
        fail "postrm $arg takes the sockets of running agents and relays away"
      fi
      ;;
  esac
done <<'CASES'
remove gone
purge gone
upgrade kept
failed-upgrade kept
abort-upgrade kept
CASES

# A link someone put in the directory's place is removed, not followed.
rm -rf "$SOCKETS"
mkdir -p "$OUTSIDE" && : >"$OUTSIDE/keep"
ln -s "$OUTSIDE" "$SOCKETS"
"$CONTROL/postrm" purge || fail "postrm purge over a link exited with $?"
if [ -e "$SOCKETS" ] || [ -L "$SOCKETS" ]; then fail "postrm purge leaves the link $SOCKETS"; fi
[ -f "$OUTSIDE/keep" ] || fail "postrm purge removed what the link pointed to"

if [ "$FAILS" != 0 ]; then
  echo "$FAILS maintainer script check(s) failed"
  exit 1
fi
echo "maintainer script checks passed"
