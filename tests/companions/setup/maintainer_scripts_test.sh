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

# What setup.sh wrote into cupsd.conf, as cupsctl leaves it (no comments),
# goes with the package; the administrator's own configuration stays.
CONF=/etc/cups/cupsd.conf
ADMIN='LogLevel warn
<Policy default>
  JobPrivateValues default
  <Limit Send-Document Get-Notifications>
    Require user @OWNER @SYSTEM
  </Limit>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>'
with_ours() {
  printf '%s\n' "$ADMIN" | awk '
    /^<\/Policy>$/ { print "  JobPrivateValues document-name-supplied" }
    { print }
    /^<Policy default>$/ {
      print "  <Limit Get-Jobs Get-Subscriptions Get-Subscription-Attributes>"
      print "    AuthType Default\n    Require valid-user\n    Order deny,allow\n  </Limit>"
      print "  <Limit Get-Notifications CUPS-Get-Document>"
      print "    AuthType Default\n    Require user @OWNER @SYSTEM\n    Order deny,allow\n  </Limit>"
      print "  <Limit Create-Printer-Subscriptions Create-Job-Subscriptions>"
      print "    AuthType Default\n    Require user @SYSTEM\n    Order deny,allow\n  </Limit>"
    }'
  printf '<Policy belvane>\n  JobPrivateAccess default\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n'
}
for arg in remove purge; do
  with_ours >"$CONF"
  grep -q 'Get-Subscription-Attributes' "$CONF" || fail "the cupsd.conf fixture has nothing of ours"
  "$CONTROL/postrm" "$arg" || fail "postrm $arg with a configured cupsd.conf exited with $?"
  [ "$(cat "$CONF")" = "$ADMIN" ] || fail "postrm $arg leaves in cupsd.conf: $(diff "$CONF" - <<EOF
$ADMIN
EOF
)"
done
printf '%s\n' "$ADMIN" >"$CONF"
before=$(stat -c '%i %Y' "$CONF")
"$CONTROL/postrm" upgrade || fail "postrm upgrade exited with $?"
"$CONTROL/postrm" purge || fail "postrm purge exited with $?"
[ "$(stat -c '%i %Y' "$CONF")" = "$before" ] || fail "postrm rewrote a cupsd.conf without anything of ours"

if [ "$FAILS" != 0 ]; then
  echo "$FAILS maintainer script check(s) failed"
  exit 1
fi
echo "maintainer script checks passed"
