#!/bin/bash
# bench_session against Debian's own systemd-logind instead of the stand-in:
#   tests/sandbox/bv-sandbox -- bench/platform/logind.sh BENCH_SESSION [ARGS...]
# Inside the sandbox (private /run, alice = 1001): a private system bus, and
# systemd-logind on it, which finds alice's graphical session c1 on seat0 in
# the state files it keeps under /run/systemd. There is no systemd manager on
# that bus: logind says so in its log and serves the session all the same.
# Needs root, the machine's VTs (/sys/class/tty/tty0) and dbus-daemon.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BENCH_SESSION [ARGS...]" >&2; exit 2; }
[ -x /lib/systemd/systemd-logind ] || { echo "$0: no /lib/systemd/systemd-logind" >&2; exit 1; }
bench=$1
shift
work=$(mktemp -d)
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$work/bus.conf" --fork
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/bus

# What logind itself writes for a graphical session on seat0, on the VT in
# front (logind takes the active session of seat0 from the kernel's VT).
vt=$(sed 's/^tty//' /sys/class/tty/tty0/active 2>/dev/null) ||
  { echo "$0: no virtual terminals here" >&2; exit 1; }
mkdir -p /run/systemd/users /run/systemd/sessions /run/systemd/seats
cat >/run/systemd/users/1001 <<EOF
NAME=alice
STATE=active
RUNTIME=/run/user/1001
SLICE=user-1001.slice
DISPLAY=c1
SESSIONS=c1
SEATS=seat0
ACTIVE_SESSIONS=c1
ACTIVE_SEATS=seat0
ONLINE_SESSIONS=c1
ONLINE_SEATS=seat0
EOF
cat >/run/systemd/sessions/c1 <<EOF
UID=1001
USER=alice
ACTIVE=1
IS_DISPLAY=1
STATE=active
REMOTE=0
TYPE=x11
ORIGINAL_TYPE=x11
CLASS=user
SCOPE=session-c1.scope
SEAT=seat0
DISPLAY=:0
VTNR=$vt
LEADER=1
EOF
/lib/systemd/systemd-logind >"$work/logind.log" 2>&1 &
for _ in $(seq 100); do
  busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" status org.freedesktop.login1 >/dev/null 2>&1 && break
  sleep 0.05
done
busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" get-property org.freedesktop.login1 \
  /org/freedesktop/login1/session/c1 org.freedesktop.login1.Session Active Seat ||
  { cat "$work/logind.log" >&2; exit 1; }
rc=0
BV_BENCH_LOGIND=system "$bench" "$@" || rc=$?
rm -rf "$work"
exit $rc
