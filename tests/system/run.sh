#!/bin/bash
# The installed package on a booted Debian 12 or 13 (run as root from the
# checkout, after the optimised build in build/):
#   the package of this tree (cpack in build/, or BV_SYSTEM_DEB) and, on
#   Debian 12, of the previous release (0.1.0 needs libqpdf29, which Debian
#   13 does not have: there the test starts from a fresh install)
#   -> a root file system of the release from the machine's own apt sources
#   -> booted with systemd-nspawn: systemd as PID 1, the real logind, dbus,
#      socket-activated cupsd, polkitd
#   -> previous package, alice set up by the administrator, one print
#   -> upgrade to this package, alice prints again without a new setup
#   -> lock, unlock; removed, then set up by connecting in her window behind
#      one administrator authorisation; her session's autostart starts the agent;
#      set up by the administrator alone: the system-wide autostart starts it
#   -> the relay's sandbox in force; bob's relay refuses alice; polkit refuses
#      bob; the journal holds the refusals -> purge leaves nothing -> power off.
# Everything happens inside the container, which has loopback networking
# only; cupsd never runs on the host. Every step is bounded by a timeout; the
# EXIT trap powers the container off and removes its tree.
#
# Environment (all optional):
#   BV_SYSTEM_WORK=<build/system>  work folder (root file system, caches, logs)
#   BV_SYSTEM_MACHINE=<name>       the container's machine name, for two runs side by side
#   BV_SYSTEM_SUITE=<bookworm>     the release booted: bookworm or trixie
#   BV_SYSTEM_DEB=<file>           the package to test, built on that release
#                                  (default: cpack in build/, this machine's)
#   BV_KEEP=1                      leave the container running at the end
# Conditions are handed to expect as text and the container's shell
# commands are single-quoted on purpose; ok/bad never fail.
# shellcheck disable=SC2016,SC2015,SC2317
set -euo pipefail
export LC_ALL=C
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
WORK=${BV_SYSTEM_WORK:-$SRC/build/system}
CACHE=$WORK/cache
MACHINE=${BV_SYSTEM_MACHINE:-belvane-system-test}
ROOT=$WORK/rootfs
PIDFILE=$WORK/nspawn.pid
LOG=$WORK/logs
SUITE=${BV_SYSTEM_SUITE:-bookworm}
case $SUITE in bookworm | trixie) ;; *) echo "run.sh: unknown release $SUITE" >&2; exit 2 ;; esac
# The previous release: 0.1.0, the tree the upgrade starts from.
PREVIOUS=7760117
# The machine's own apt sources (the only package mirrors reachable), handed to mmdebstrap as
# one-line entries.
mapfile -t MIRRORS < <(awk '
  /^Types:/ {t=$2} /^URIs:/ {u=$2} /^Suites:/ {$1=""; s=$0} /^Components:/ {$1=""; c=$0}
  /^$/ { if (t=="deb" && u!="") { n=split(s, a, " "); for (i=1;i<=n;i++) print "deb " u " " a[i] c } t=u=s=c="" }
  END { if (t=="deb" && u!="") { n=split(s, a, " "); for (i=1;i<=n;i++) print "deb " u " " a[i] c } }
'  /etc/apt/sources.list.d/*.sources 2>/dev/null; grep -hE '^deb ' /etc/apt/sources.list 2>/dev/null || true)
# The same mirrors carry both releases.
MIRRORS=("${MIRRORS[@]/ bookworm/ $SUITE}")
[ ${#MIRRORS[@]} -gt 0 ] || { echo "run.sh: no apt sources found on this machine" >&2; exit 1; }
# What the package needs at run time and what the test drives it with: an X
# server and key presses for the window, a user service manager for autostart.
PACKAGES=(systemd systemd-sysv systemd-container dbus dbus-user-session libpam-systemd login passwd
  util-linux procps cups-daemon cups-client polkitd pkexec nodejs libqt6gui6
  libqt6widgets6 libqt6dbus6 qt6-qpa-plugins libsecret-1-0 libuuid1
  gnome-keyring xdg-utils fonts-dejavu-core xvfb xdotool)
# The libraries whose names differ between the releases (Debian 13's 64-bit time
# transition, a new soname).
if [ "$SUITE" = bookworm ]; then
  PACKAGES+=(libcups2 libqt6core6 libqpdf29 libssl3 libglib2.0-0 libsimdjson14)
else
  PACKAGES+=(libcups2t64 libqt6core6t64 libqpdf30 libssl3t64 libglib2.0-0t64 libsimdjson25)
  PREVIOUS=
fi

[ "$(id -u)" = 0 ] || { echo "run.sh: run as root" >&2; exit 1; }
for tool in mmdebstrap systemd-nspawn zstd nsenter; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
mkdir -p "$WORK" "$CACHE" "$LOG"

# ---- timing and results -------------------------------------------------------
declare -a TIMES=()
RESULT=0
T=$(date +%s.%N)
START=$T
phase_done() {
  local now
  now=$(date +%s.%N)
  TIMES+=("$(printf '%-26s %7.2f s' "$1" "$(awk "BEGIN{print $now - $T}")")")
  T=$now
}
ok() { printf 'OK   %s\n' "$*"; }
bad() { printf 'FAIL %s\n' "$*"; RESULT=1; }
expect() { # name condition detail
  if eval "$2"; then ok "$1: $3"; else bad "$1: $3"; fi
}

# ---- the container ---------------------------------------------------------------
NSPAWN=
LEADER=
OLD_BUILD=
in_ct() { timeout "${TMO:-60}" nsenter -t "$LEADER" -a "$@"; }

stop_container() { # pid: poweroff (SIGTERM to nspawn), then SIGKILL after 30 s
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || return 0
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd-nspawn ] || return 0
  kill -TERM "$pid"
  for ((i = 0; i < 300; i++)); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  echo "run.sh: container did not power off in 30 s, killing nspawn $pid" >&2
  kill -KILL "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
}

# What systemd-nspawn makes on the host beyond the tree, to be taken away again.
NSPAWN_RUN=()
for d in /run/systemd /run/systemd/nspawn /run/systemd/nspawn/propagate /run/systemd/nspawn/locks; do
  [ -e "$d" ] || NSPAWN_RUN=("$d" "${NSPAWN_RUN[@]}")
done
remove_tree() { # leaves no mounts of ours behind before deleting
  local m d
  [ -d "$ROOT" ] || return 0
  while read -r m; do umount -l "$m" 2>/dev/null || true; done < <(findmnt -rn -o TARGET | grep "^$ROOT" | sort -r)
  rm -rf --one-file-system "$ROOT"
  rmdir "/run/systemd/nspawn/propagate/$MACHINE" 2>/dev/null || true
  for d in "${NSPAWN_RUN[@]}"; do rmdir "$d" 2>/dev/null || true; done
}

cleanup() {
  local rc=$?
  if [ -n "$OLD_BUILD" ] && kill -0 "$OLD_BUILD" 2>/dev/null; then kill -- -"$OLD_BUILD" 2>/dev/null || true; fi
  if [ -n "$NSPAWN" ] && [ "${BV_KEEP:-}" != 1 ]; then stop_container "$NSPAWN"; rm -f "$PIDFILE"; remove_tree; fi
  if [ "${BV_KEEP:-}" = 1 ] && [ -n "$LEADER" ]; then
    echo "container kept: nsenter -t $LEADER -a bash   (stop: kill -TERM $NSPAWN)"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A container a previous run left behind.
if [ -f "$PIDFILE" ]; then stop_container "$(cat "$PIDFILE")"; rm -f "$PIDFILE"; fi
remove_tree
phase_done "0 previous run"

# ---- 1. the packages: this tree's, and the previous release's ---------------------
# The previous release is built product-only in the background while the root
# file system is made: its tests are not needed, and on two cores the two
# overlap well (mmdebstrap mostly waits for the mirror and dpkg).
OLD_DEB=
if [ -z "$PREVIOUS" ]; then
  echo "NOTE $SUITE: no previous release installs here; the fresh install path only"
elif git -C "$SRC" cat-file -e "$PREVIOUS^{commit}" 2>/dev/null; then
  rm -rf "$WORK/old-src"
  mkdir -p "$WORK/old-src"
  git -C "$SRC" archive "$PREVIOUS" | tar -x -C "$WORK/old-src"
  set -m
  (
    cmake -S "$WORK/old-src" -B "$WORK/old-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DBV_BENCH=OFF &&
      cmake --build "$WORK/old-build" -j"$(nproc)" --target filter relay Belvane &&
      cd "$WORK/old-build" && rm -f belvane-drucker_*.deb && cpack -G DEB
  ) >"$LOG/old-build.log" 2>&1 &
  OLD_BUILD=$!
  set +m
else
  bad "previous release $PREVIOUS is not in this clone's history: no upgrade test"
fi
if [ -n "${BV_SYSTEM_DEB:-}" ]; then
  NEW_DEB=$(readlink -f "$BV_SYSTEM_DEB")
  [ -f "$NEW_DEB" ] || { bad "no package $BV_SYSTEM_DEB"; exit 1; }
else
  (cd "$SRC/build" && rm -f belvane-drucker_*.deb && timeout 300 cpack -G DEB) >"$LOG/cpack.log" 2>&1 ||
    { tail -20 "$LOG/cpack.log"; bad "cpack in build/"; exit 1; }
  NEW_DEB=$(ls "$SRC"/build/belvane-drucker_*.deb)
fi
ok "package: $NEW_DEB"
phase_done "1 cpack"

# ---- 2. the root file system: a tarball in the work folder, keyed by what goes in ---
KEY=$(printf '%s\n' v2 "$SUITE" "${MIRRORS[@]}" "${PACKAGES[@]}" | sha256sum | cut -c1-16)
TARBALL=$CACHE/rootfs-$SUITE-$KEY.tar.zst
if [ ! -s "$TARBALL" ]; then
  INCLUDE=$(IFS=,; echo "${PACKAGES[*]}")
  PART=$CACHE/.part-$KEY.tar.zst   # mmdebstrap picks the format by the name's end
  rm -rf "$PART" "$CACHE"/rootfs-*.tar.zst "$WORK/tmp"
  mkdir -p "$WORK/tmp"
  # Its scratch tree in the work folder too, not in the host's /tmp.
  TMPDIR=$WORK/tmp timeout 1200 mmdebstrap --variant=apt --include="$INCLUDE" "$SUITE" "$PART" "${MIRRORS[@]}" \
    >"$LOG/mmdebstrap.log" 2>&1 || { tail -20 "$LOG/mmdebstrap.log"; bad "mmdebstrap"; exit 1; }
  rm -rf "$WORK/tmp"
  mv -f "$PART" "$TARBALL"
  ok "root file system built: $(du -h "$TARBALL" | cut -f1)"
  phase_done "2 root file system"
else
  ok "root file system from this work folder: $(du -h "$TARBALL" | cut -f1)"
  phase_done "2 root file system (kept)"
fi
mkdir -p "$ROOT"
timeout 300 tar --zstd -xpf "$TARBALL" -C "$ROOT" --numeric-owner
echo "$MACHINE" >"$ROOT/etc/hostname"
sed -i 's/^LogLevel warn$/LogLevel info/' "$ROOT/etc/cups/cupsd.conf"
install -d -m 0755 "$ROOT/usr/local/lib/bv-ci"
install -m 0755 "$HERE/session.sh" "$HERE/mkpdf.js" "$HERE/keyring-runtime.js" "$ROOT/usr/local/lib/bv-ci/"
install -m 0644 "$NEW_DEB" "$ROOT/root/new.deb"
# The administrator polkit asks for (a member of sudo); the session scripts
# type the password into the authentication agent.
head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$ROOT/usr/local/lib/bv-ci/admin-password"
chmod 0644 "$ROOT/usr/local/lib/bv-ci/admin-password"
phase_done "3 unpack"

# ---- 3. boot -----------------------------------------------------------------------
# --keep-unit --register=no: the host may have no systemd to ask for a scope or
# a machine registration. --private-network: the container has only lo.
systemd-nspawn -q -D "$ROOT" --machine="$MACHINE" --boot --keep-unit --register=no \
  --private-network --console=passive --link-journal=no </dev/null >"$LOG/nspawn.log" 2>&1 &
NSPAWN=$!
echo "$NSPAWN" >"$PIDFILE"
for ((i = 0; i < 300; i++)); do
  LEADER=$(pgrep -P "$NSPAWN" -x systemd || true)
  [ -n "$LEADER" ] && [ -S "/proc/$LEADER/root/run/systemd/private" ] && break
  kill -0 "$NSPAWN" 2>/dev/null || { cat "$LOG/nspawn.log"; bad "nspawn exited"; exit 1; }
  LEADER=
  sleep 0.1
done
[ -n "$LEADER" ] || { bad "no systemd in the container after 30 s"; exit 1; }
STATE=$(in_ct systemctl is-system-running --wait 2>&1 || true)
expect boot '[ "$STATE" = running ]' "systemctl is-system-running: $STATE"
[ "$STATE" = running ] || in_ct systemctl --failed --no-pager || true
U=$(in_ct systemctl is-active cups.socket cups.service systemd-logind.service dbus.service | paste -sd' ')
expect units '[ "$U" = "active active active active" ]' "cups.socket cups.service systemd-logind dbus: $U"
in_ct sh -c 'useradd -m -u 1001 -s /bin/bash alice && useradd -m -u 1002 -s /bin/bash bob &&
  useradd -m -u 1003 -s /bin/bash -G sudo -c Admin admin &&
  echo "admin:$(cat /usr/local/lib/bv-ci/admin-password)" | chpasswd && install -d -m 1777 /run/bv-ci'
phase_done "4 boot"

# A session of USER on seat0 as a display manager opens it (PAM "login",
# pam_systemd; no VTs in a container, so logind activates it at once), whose
# leader runs session.sh PHASE; "seatless" opens one without a seat.
session() { # user phase
  local rc=0 seat=(-p Environment=XDG_SEAT=seat0 -p Environment=XDG_SESSION_TYPE=x11)
  [ "$2" != seatless ] || seat=(-p Environment=XDG_SESSION_TYPE=tty)
  TMO=400 in_ct systemd-run --quiet --collect --wait --pipe --unit="bv-ci-$1-$2" \
    -p PAMName=login -p User="$1" -p WorkingDirectory="/home/$1" -p RuntimeMaxSec=300 \
    "${seat[@]}" -p Environment=XDG_SESSION_CLASS=user \
    /usr/local/lib/bv-ci/session.sh "$2" >"$LOG/$1-$2.log" 2>&1 || rc=$?
  sed "s/^STEP /     $1 $2: /" "$LOG/$1-$2.log"
  expect "$1-$2" '[ $rc = 0 ]' "session.sh $2 exit status $rc"
}
# What a session asks of the host (session.sh ask_host), done as root.
host_does() { # what sid
  case $1 in
  bob-in-front)
    # bob logs in on seat0; with no VTs the newest session takes the seat.
    in_ct systemd-run --quiet --collect --unit=bv-ci-bob-front -p PAMName=login -p User=bob \
      -p Environment=XDG_SEAT=seat0 -p Environment=XDG_SESSION_TYPE=x11 /bin/sleep 120
    for ((i = 0; i < 100; i++)); do
      [ "$(in_ct sh -c 'loginctl show-session "$(loginctl show-seat seat0 -p ActiveSession --value)" -p Name --value')" = bob ] && break
      sleep 0.1
    done
    echo "seat0: $(in_ct loginctl show-seat seat0 -p ActiveSession) of $(in_ct sh -c 'loginctl show-session "$(loginctl show-seat seat0 -p ActiveSession --value)" -p Name --value')"
    ;;
  alice-in-front)
    in_ct loginctl activate "$2"
    in_ct systemctl stop bv-ci-bob-front.service
    echo "seat0: $(in_ct loginctl show-seat seat0 -p ActiveSession), bob logged out"
    ;;
  restart-cups)
    in_ct systemctl restart cups.service
    echo "cups.service restarted: $(in_ct systemctl show -p MainPID,ActiveState cups.service | paste -sd' ')"
    ;;
  restart-relay)
    in_ct systemctl restart belvane-relay@1001.service
    echo "relay restarted: $(in_ct systemctl show -p MainPID,ActiveState belvane-relay@1001.service | paste -sd' ')"
    ;;
  esac
}
# A session whose leader asks the host for help while it runs.
session_with_host() { # user phase
  local s ask what
  session "$1" "$2" &
  s=$!
  while kill -0 "$s" 2>/dev/null; do
    for ask in "/proc/$LEADER/root/run/bv-ci/"*.ask; do
      [ -e "$ask" ] || continue
      what=$(basename "$ask" .ask)
      host_does "$what" "$(cat "$ask")" >"/proc/$LEADER/root/run/bv-ci/$what.part" 2>&1
      mv "/proc/$LEADER/root/run/bv-ci/$what.part" "/proc/$LEADER/root/run/bv-ci/$what.done"
      rm -f "$ask"
    done
    sleep 0.1
  done
  wait "$s"
}
fingerprint() { # what a configured alice has on the machine
  in_ct sh -c 'cat /opt/belvane/users/1001; lpstat -p Belvane-1001 | head -1 | cut -d" " -f1-2
    systemctl is-enabled belvane-relay@1001.socket; stat -c "%n %U:%G %a" /var/tmp/com.belvane.printer \
      /var/tmp/com.belvane.printer/1001 /var/tmp/com.belvane.printer/cups-1001.sock
    grep -ci "^<Policy belvane>" /etc/cups/cupsd.conf
    sha256sum /home/alice/.local/share/com.belvane.printer/state.json | cut -c1-64' 2>&1
}

# ---- 4. the previous release, alice set up by the administrator, one print -----------
OLD_VERSION='' NEW_VERSION=$(dpkg-deb -f "$NEW_DEB" Version)
if [ -n "$OLD_BUILD" ]; then
  if wait "$OLD_BUILD"; then
    OLD_DEB=$(ls "$WORK"/old-build/belvane-drucker_*.deb)
    OLD_VERSION=$(dpkg-deb -f "$OLD_DEB" Version)
    ok "previous release $PREVIOUS: $(basename "$OLD_DEB")"
  else
    tail -20 "$LOG/old-build.log"
    bad "the previous release does not build (see $LOG/old-build.log)"
  fi
  OLD_BUILD=
fi
phase_done "5 previous release built"
if [ -n "$OLD_DEB" ]; then
  install -m 0644 "$OLD_DEB" "$ROOT/root/old.deb"
  TMO=300 in_ct sh -c 'cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ./old.deb' \
    >"$LOG/apt-install-old.log" 2>&1 && ok "apt install $OLD_VERSION" || { tail -20 "$LOG/apt-install-old.log"; bad "apt install old"; }
  TMO=120 in_ct /opt/belvane/setup.sh configure 1001 >"$LOG/configure-old.log" 2>&1 &&
    ok "administrator: setup.sh configure 1001" || bad "setup.sh configure 1001: $(tail -3 "$LOG/configure-old.log")"
  session alice old
  BEFORE=$(fingerprint)
  # 0.1.0's settings were a plain file in the bundle; an administrator's edit
  # must reach /etc/belvane without a question.
  in_ct sh -c "printf '%s\n' '{\"appOrigin\": \"https://books.example\", \"account\": \"web\"}' >/opt/belvane/app/resources/config.json"
  phase_done "6 previous release"

  # ---- 5. the upgrade -------------------------------------------------------------
  if dpkg --compare-versions "$NEW_VERSION" gt "$OLD_VERSION"; then
    ok "upgrade $OLD_VERSION -> $NEW_VERSION"
  else
    echo "NOTE upgrade: this tree's version $NEW_VERSION is not above the previous release's $OLD_VERSION:"
    echo "     dpkg reinstalls instead of upgrading; a real upgrade needs a higher version in CMakeLists.txt"
  fi
  TMO=300 in_ct sh -c 'cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ./new.deb </dev/null' \
    >"$LOG/apt-upgrade.log" 2>&1 && ok "apt install $NEW_VERSION over $OLD_VERSION, unattended" ||
    { tail -20 "$LOG/apt-upgrade.log"; bad "apt upgrade"; exit 1; }
  C=$(in_ct sh -c 'readlink /opt/belvane/app/resources/config.json; cat /etc/belvane/config.json' 2>&1 | paste -sd' ' || true)
  expect config-moved 'echo "$C" | grep -q "^/etc/belvane/config.json .*books.example"' \
    "the edited 0.1.0 config.json in /etc/belvane, the bundle's a link to it: $C"
  AFTER=$(fingerprint)
  expect upgrade-keeps-alice '[ "$BEFORE" = "$AFTER" ] && echo "$AFTER" | grep -q "^printer Belvane-1001"' \
    "marker, queue, relay unit, sockets, policy, state file unchanged: $(echo "$AFTER" | paste -sd' ')"
  [ "$BEFORE" = "$AFTER" ] || diff <(echo "$BEFORE") <(echo "$AFTER") || true
  # The queue the old release made printed to /dev/null; the upgrade gives it the backend.
  D=$(in_ct sh -c 'LC_ALL=C lpstat -v Belvane-1001' 2>&1 | paste -sd' ')
  expect upgrade-device 'echo "$D" | grep -q "Belvane-1001: belvane:/$"' "$D"
else
  TMO=300 in_ct sh -c 'cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ./new.deb' \
    >"$LOG/apt-install.log" 2>&1 && ok "apt install $NEW_VERSION" || { tail -20 "$LOG/apt-install.log"; bad "apt install"; exit 1; }
  TMO=120 in_ct /opt/belvane/setup.sh configure 1001 >/dev/null 2>&1 || bad "setup.sh configure 1001"
  # Connected as she would be after the previous release's session.
  in_ct runuser -u alice -- sh -c 'cd /home/alice && mkdir -p .local/share &&
    mkdir -m 0700 .local/share/com.belvane.printer &&
    printf "%s" "{\"connected\":true,\"jobs\":[]}" >.local/share/com.belvane.printer/state.json &&
    chmod 0600 .local/share/com.belvane.printer/state.json' || bad "alice's state file"
fi
I=$(in_ct sh -c 'dpkg-query -W -f="\${Status} \${Version}" belvane-drucker; echo " |" $(systemctl list-unit-files "belvane-relay@*" --no-legend | tr -s " " | paste -sd" ")' 2>&1 | paste -sd' ')
expect installed 'echo "$I" | grep -q "^install ok installed $NEW_VERSION .*belvane-relay@.service static.*belvane-relay@.socket"' "$I"
if [ -z "$OLD_DEB" ]; then
  D=$(in_ct sh -c 'cmp /usr/share/belvane-drucker/config.json /etc/belvane/config.json && stat -c "%U:%G %a" /etc/belvane/config.json' 2>&1 | paste -sd' ' || true)
  expect config-made '[ "$D" = "root:root 644" ]' "/etc/belvane/config.json made from the default: $D"
fi
# An administrator's account settings outlive a reinstall, without a question.
CONFIG=/etc/belvane/config.json
in_ct cp /usr/share/belvane-drucker/config.json /root/config.json.default
in_ct sh -c "printf '%s\n' '{\"appOrigin\": \"https://books.example\", \"account\": \"web\"}' >$CONFIG"
TMO=300 in_ct sh -c 'cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall --no-install-recommends ./new.deb </dev/null' \
  >"$LOG/apt-reinstall.log" 2>&1 || { tail -20 "$LOG/apt-reinstall.log"; bad "apt reinstall"; }
C=$(in_ct cat "$CONFIG" 2>&1 | paste -sd' ')
expect config-kept 'echo "$C" | grep -q "books.example"' "$CONFIG after a reinstall, unattended: $C"
in_ct cp /root/config.json.default "$CONFIG"
phase_done "7 upgrade"

# ---- 6. alice after the upgrade: print, lock, unlock ---------------------------------
session alice main
phase_done "8 print, lock"

# ---- 7. the relay's sandbox, in force on the running relay ----------------------------
RPID=$(in_ct systemctl show -p MainPID --value belvane-relay@1001.service)
if [ -n "$RPID" ] && [ "$RPID" != 0 ]; then
  S=$(in_ct sh -c "grep -E '^(NoNewPrivs|Seccomp|CapBnd|CapEff):' /proc/$RPID/status | tr -s '\t ' ' ' | paste -sd' '")
  expect relay-privileges 'echo "$S" | grep -q "CapEff: 00000000000000c0 CapBnd: 00000000000000c0 NoNewPrivs: 1 Seccomp: 2"' "$S"
  # Its mount and network namespaces, entered as root: what the unit forbids
  # stays forbidden even to root in there.
  W=$(in_ct nsenter -t "$RPID" -m sh -c 'touch /usr/bv-probe 2>&1; touch /etc/bv-probe 2>&1; ls -A /home 2>&1 | wc -l; ls /dev | paste -sd" "' 2>&1 | paste -sd'|')
  D=$(in_ct ls /dev | paste -sd' ')
  expect relay-files 'echo "$W" | grep -q "Read-only file system.*Read-only file system|0|" && ! echo "$W" | grep -qw console && echo "$D" | grep -qw console' \
    "$W (the system's /dev: $D)"
  N=$(in_ct sh -c "readlink /proc/$RPID/ns/net /proc/1/ns/net; tail -n +3 /proc/$RPID/net/dev | cut -d: -f1 | tr -d ' '" | paste -sd' ')
  expect relay-network '[ "$(echo "$N" | cut -d" " -f1)" != "$(echo "$N" | cut -d" " -f2)" ] && [ "$(echo "$N" | cut -d" " -f3-)" = lo ]' \
    "the relay's network namespace, the system's, its devices: $N"
else
  bad "relay-sandbox: belvane-relay@1001.service is not running (MainPID=$RPID)"
fi

# ---- 8. removed, then set up by connecting in her window; autostart ------------------
TMO=120 in_ct /opt/belvane/setup.sh remove 1001 >"$LOG/remove.log" 2>&1 && ok "administrator: setup.sh remove 1001" ||
  bad "setup.sh remove 1001: $(tail -3 "$LOG/remove.log")"
in_ct rm -f /home/alice/.local/share/com.belvane.printer/state.json
session alice connect
session alice autostart
# Set up by the administrator alone, never by her: no login item of hers, and
# the system-wide autostart entry starts her agent at the next login.
TMO=120 in_ct /opt/belvane/setup.sh remove 1001 >"$LOG/remove-2.log" 2>&1 || bad "setup.sh remove 1001: $(tail -3 "$LOG/remove-2.log")"
in_ct rm -f /home/alice/.config/autostart/com.belvane.printer.desktop
TMO=120 in_ct /opt/belvane/setup.sh configure 1001 >"$LOG/configure-2.log" 2>&1 &&
  ok "administrator: setup.sh configure 1001, alice has no login item" ||
  bad "setup.sh configure 1001: $(tail -3 "$LOG/configure-2.log")"
session alice autostart
phase_done "9 connect, autostart, set up by the administrator"

# ---- 9. in front and behind: another user on seat0, no seat; restarts under a job ----
session_with_host alice switch
session alice seatless
session_with_host alice restarts
session alice keyring
# The scheduler's restart ran the job's filter a second time.
J=$(sed -n 's/.*scheduler-restart-job ok [0-9.]* Belvane-1001-\([0-9]*\) .*/\1/p' "$LOG/alice-restarts.log")
R=$(in_ct sh -c "grep -c '\[Job ${J:-none}\] Started filter /usr/lib/cups/filter/belvane' /var/log/cups/error_log" 2>&1 || true)
expect scheduler-ran-job-again '[ "$R" = 2 ]' "job ${J:-?}: the filter ran $R times, the outbox holds it once"
phase_done "10 switch, seatless, restarts, keyring"

# ---- 10. bob: refused by polkit; his relay refuses alice ---------------------------------
# Without an authentication agent in his session the shipped action's
# auth_admin can only be refused (pkexec: 127).
B=$(TMO=60 in_ct systemd-run --quiet --collect --wait --pipe --unit=bv-ci-bob -p PAMName=login -p User=bob \
  -p Environment=XDG_SEAT=seat0 -p Environment=XDG_SESSION_TYPE=x11 \
  /bin/sh -c 'pkexec /opt/belvane/setup.sh configure 1002 </dev/null; echo "rc=$?"; lpstat -p Belvane-1002' 2>&1 | paste -sd' ' || true)
expect polkit-refuses-bob 'echo "$B" | grep -q "rc=127 .*Invalid destination"' "$B"
TMO=120 in_ct /opt/belvane/setup.sh configure 1002 >/dev/null 2>&1 && ok "administrator: setup.sh configure 1002" || bad "configure 1002"
# cupsctl (the web interface's writer) rewrites Debian's cupsd.conf without its comments: the
# next configure still finds its own policy and adds nothing twice.
C=$(TMO=120 in_ct sh -c 'cupsctl --no-share-printers && /opt/belvane/setup.sh configure 1002 &&
  echo "policies:$(grep -ci "^<Policy belvane>" /etc/cups/cupsd.conf)" &&
  echo "limits:$(grep -c "<Limit Get-Jobs Get-Subscriptions Get-Subscription-Attributes>" /etc/cups/cupsd.conf)"
  echo "duplicates:$(grep -c "Duplicate <Policy" /var/log/cups/error_log)"' 2>&1 | paste -sd' ')
expect cupsctl-then-configure '[ "$C" = "policies:1 limits:1 duplicates:0" ]' "$C"
# Alice cannot reach bob's relay socket at all; given the printing group she
# can, and the relay closes without a byte.
probe='const s=require("net").connect("/var/tmp/com.belvane.printer/cups-1002.sock");let n=0,e="";
  s.on("data",(d)=>{n+=d.length});s.on("error",(x)=>{e=x.code});s.on("close",()=>{console.log((e||"closed")+" bytes="+n)})'
P1=$(TMO=30 in_ct setpriv --reuid=1001 --regid=1001 --clear-groups node -e "$probe" 2>/dev/null)
P2=$(TMO=30 in_ct setpriv --reuid=1001 --regid=1001 --groups=lp node -e "$probe" 2>/dev/null)
expect relay-refuses-alice '[ "$P1" = "EACCES bytes=0" ] && [ "$P2" = "closed bytes=0" ]' "alice: $P1; alice in the printing group: $P2"
in_ct /opt/belvane/setup.sh configure 99 >/dev/null 2>&1 || true
sleep 1
J=$(in_ct journalctl -b --no-pager -o cat -t belvane-relay -t belvane-setup 2>&1)
echo "$J" >"$LOG/journal-companions.log"
expect journal-refused-peer 'echo "$J" | grep -q "uid 1002: refused a connection from uid 1001 "' \
  "$(echo "$J" | grep "refused a connection" | head -1)"
expect journal-failed-setup 'echo "$J" | grep -q "refused: uid 99 is below 1000.*(asked by uid 0)"' \
  "$(echo "$J" | grep "uid 99" | head -1)"
expect journal-setup-done 'echo "$J" | grep -q "^configured uid 1002 (asked by uid 0)$"' \
  "$(echo "$J" | grep "uid 1002 (asked" | head -1)"
phase_done "11 bob, relay, journal"

# ---- 11. purge with users still set up: nothing of the package is left --------------------
TMO=300 in_ct env DEBIAN_FRONTEND=noninteractive apt-get purge -y belvane-drucker >"$LOG/apt-purge.log" 2>&1 &&
  ok "apt purge" || { tail -20 "$LOG/apt-purge.log"; bad "apt purge"; }
# A stopped unit stays loaded until systemd lets go of it, later on a loaded machine.
# What setup.sh put in cupsd.conf is looked for by its content: cupsctl drops the comments.
P=$(in_ct sh -c 'echo "pkg:$(dpkg-query -W -f="\${Status}" belvane-drucker 2>&1)"
  for q in 1001 1002; do lpstat -p Belvane-$q >/dev/null 2>&1 && echo "queue:$q"; done
  n=0
  while [ -n "$(systemctl list-units --all --no-legend "belvane-relay@*")" ] && [ "$n" -lt 60 ]; do
    n=$((n + 1)); sleep 0.5
  done
  systemctl list-units --all --no-legend "belvane-relay@*" | sed "s/^/unit:/"
  ls -d /opt/belvane /var/tmp/com.belvane.printer /usr/lib/cups/filter/belvane /usr/lib/cups/backend/belvane \
    /usr/lib/systemd/system/belvane-relay@.socket \
    /usr/share/polkit-1/actions/com.belvane.printer.setup.policy /usr/lib/tmpfiles.d/belvane.conf \
    /etc/belvane /usr/share/belvane-drucker /etc/xdg/autostart/com.belvane.printer.desktop 2>/dev/null | sed "s/^/left:/"
  echo "cupsd.conf:$(grep -ciE "<Policy belvane>|com[.]belvane[.]printer|<Limit Get-Jobs Get-Subscriptions Get-Subscription-Attributes>|<Limit Create-Printer-Subscriptions Create-Job-Subscriptions>|JobPrivateValues document-name-supplied" /etc/cups/cupsd.conf)"
  echo "wants:$(ls /etc/systemd/system/sockets.target.wants/ | grep -c belvane)"' 2>&1 | paste -sd' ')
expect purged '[ "$P" = "pkg:dpkg-query: no packages found matching belvane-drucker cupsd.conf:0 wants:0" ]' "$P"
phase_done "12 purge"

# ---- 12. power off ---------------------------------------------------------------------------
if [ "${BV_KEEP:-}" != 1 ]; then
  stop_container "$NSPAWN"
  ! kill -0 "$NSPAWN" 2>/dev/null && ok "container powered off" || bad "container still running"
  rm -f "$PIDFILE"
  NSPAWN=
  remove_tree
fi
phase_done "13 power off"

echo "---- timings"
printf '%s\n' "${TIMES[@]}"
printf '%-26s %7.2f s\n' total "$(awk "BEGIN{print $(date +%s.%N) - $START}")"
[ $RESULT = 0 ] && echo "system test: all steps passed" || echo "system test: some steps FAILED"
exit $RESULT
