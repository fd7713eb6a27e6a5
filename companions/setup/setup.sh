#!/bin/sh
# Sets up or removes one user's print path. Run as root, normally by the
# agent through pkexec:
#
#   setup.sh configure <uid>   generation marker, socket directories, CUPS
#                              queue Belvane-<uid>, the relay for <uid>
#   setup.sh remove <uid>      undoes all of that for <uid> only
#
# Both are idempotent. Exit status: 0 done, 2 refused arguments or user, 1
# failure. Both fail before they change anything when the CUPS scheduler
# does not answer.
set -eu
umask 022
PATH=/usr/sbin:/usr/bin:/sbin:/bin
LC_ALL=C
# pkexec clears the environment; the CUPS tools must not pick a server from
# anywhere but the local scheduler either.
CUPS_SERVER=/run/cups/cups.sock
export PATH LC_ALL CUPS_SERVER
unset CUPS_USER CUPS_ENCRYPTION 2>/dev/null || true

INSTALL_DIR=/opt/belvane
MARKER_DIR=$INSTALL_DIR/users
PPD=$INSTALL_DIR/Belvane.ppd
RELAY=$INSTALL_DIR/relay
SOCKET_DIR=/var/tmp/com.belvane.printer
PRINT_GROUP="lp"
LOWEST_UID=1000
CUPSD_CONF=/etc/cups/cupsd.conf
POLICY=belvane
QUEUE_PREFIX=Belvane-
BLOCK_BEGIN="# BEGIN com.belvane.printer (managed by $INSTALL_DIR/setup.sh)"
BLOCK_END="# END com.belvane.printer"
LOCK_FILE=/run/belvane-setup.lock
UUID_RE='^[0-9a-f]\{8\}-[0-9a-f]\{4\}-[0-9a-f]\{4\}-[0-9a-f]\{4\}-[0-9a-f]\{12\}$'

say() { printf 'setup.sh: %s\n' "$*" >&2; }
# Run through pkexec nobody sees standard error: each refusal and failure also
# goes to the system journal, once, with who asked.
journal() {
  logger -t belvane-setup -p auth.err -- "$* (asked by uid ${PKEXEC_UID:-$(id -u)})" 2>/dev/null || true
}
fail() {
  say "$*"
  journal "failed: $*"
  exit 1
}
refuse() {
  say "$*"
  journal "refused: $*"
  printf '%s\n' "usage: setup.sh configure|remove <uid>  (uid: a regular user, $LOWEST_UID or above)" >&2
  exit 2
}

# ---- Arguments: nothing from them reaches a command unchecked ---------------

[ "$#" -eq 2 ] || refuse "expected exactly two arguments, got $#"
ACTION=$1
case $ACTION in
  configure | remove) ;;
  *) refuse "unknown action (expected configure or remove)" ;;
esac
USER_ID=$2
case $USER_ID in
  '' | *[!0-9]*) refuse "the uid must be a decimal number" ;;
  0?*) refuse "the uid must be written without leading zeros" ;;
esac
# Ten digits at most keeps the arithmetic below in range.
[ "${#USER_ID}" -le 10 ] || refuse "no such user id"
[ "$USER_ID" -ge "$LOWEST_UID" ] || refuse "uid $USER_ID is below $LOWEST_UID (not a regular user)"
[ "$USER_ID" -lt 4294967295 ] || refuse "no such user id"
# nobody owns the files of unmapped ids (NFS, user namespaces): not one user.
[ "$USER_ID" != 65534 ] || refuse "uid 65534 is nobody (not a regular user)"
ENTRY=$(getent passwd "$USER_ID" || true)
[ -n "$ENTRY" ] || refuse "no user with uid $USER_ID"
case $ENTRY in
  *"
"*) refuse "more than one user with uid $USER_ID" ;;
esac
ENTRY_UID=$(printf '%s\n' "$ENTRY" | cut -d: -f3)
[ "$ENTRY_UID" = "$USER_ID" ] || refuse "no user with uid $USER_ID"
USER_NAME=$(printf '%s\n' "$ENTRY" | cut -d: -f1)
# The name goes into lpadmin's allow list: no option, no @group, no list.
case $USER_NAME in
  '' | -* | *[!A-Za-z0-9._-]*) refuse "the user name of uid $USER_ID is not usable for a print queue" ;;
esac
# CUPS reads "all" and "none" in an allow list as keywords (whatever their
# case), and it compares names without regard to case: the queue would be
# open to everyone, or to another user too. Removing needs no name.
if [ "$ACTION" = configure ]; then
  case $(printf '%s' "$USER_NAME" | tr '[:upper:]' '[:lower:]') in
    all | none) refuse "the user name $USER_NAME of uid $USER_ID means a list of users to CUPS" ;;
  esac
  # Users of a directory that cannot be listed are not counted here.
  same=$(getent passwd | cut -d: -f1 | grep -icxF -- "$USER_NAME" || true)
  [ "${same:-0}" -le 1 ] ||
    refuse "the user name $USER_NAME of uid $USER_ID differs from another user's only in letter case"
fi

[ "$(id -u)" = 0 ] || fail "must run as root"

QUEUE=$QUEUE_PREFIX$USER_ID
MARKER=$MARKER_DIR/$USER_ID
USER_SOCKET_DIR=$SOCKET_DIR/$USER_ID
RELAY_SOCKET=$SOCKET_DIR/cups-$USER_ID.sock
RELAY_UNIT=belvane-relay@$USER_ID.socket
RELAY_SERVICE=belvane-relay@$USER_ID.service

# Two runs at once (two users setting up) must not interleave their edits
# of the shared CUPS configuration.
exec 9>"$LOCK_FILE"
flock 9

have_systemd() { [ -d /run/systemd/system ]; }

# ---- Generation marker ---------------------------------------------------------

# What the filter and the agent accept: a regular root file, one link, not
# writable by group or others, a UUID and a line feed.
marker_valid() {
  [ -f "$MARKER" ] && [ ! -L "$MARKER" ] || return 1
  [ "$(stat -c '%u %h %s' -- "$MARKER")" = "0 1 37" ] || return 1
  # Group and other digits of the mode: none may be writable.
  case $(stat -c %a -- "$MARKER") in *[2367]? | *[2367]) return 1 ;; esac
  [ "$(wc -l <"$MARKER")" = 1 ] || return 1
  head -n 1 -- "$MARKER" | tr 'A-F' 'a-f' | grep -q "$UUID_RE"
}

write_marker() {
  mkdir -p -- "$MARKER_DIR"
  chown root:root -- "$MARKER_DIR"
  chmod 0755 -- "$MARKER_DIR"
  marker_valid && return 0
  uuid=$(cat /proc/sys/kernel/random/uuid)
  printf '%s\n' "$uuid" | grep -q "$UUID_RE" || fail "the kernel gave no UUID"
  tmp=$(mktemp -- "$MARKER_DIR/.new-$USER_ID.XXXXXX")
  if ! { printf '%s\n' "$uuid" >"$tmp" && chmod 0644 -- "$tmp" && chown root:root -- "$tmp" &&
    sync -- "$tmp"; }; then
    rm -f -- "$tmp"
    fail "cannot write the generation marker"
  fi
  # mv onto a directory would move into it.
  if [ -d "$MARKER" ] && [ ! -L "$MARKER" ]; then rm -rf -- "$MARKER"; fi
  mv -f -- "$tmp" "$MARKER"
}

# ---- Socket directories --------------------------------------------------------

# /var/tmp is writable by everyone: a directory someone else made there first
# is refused, never used.
socket_dir() {
  if [ -L "$SOCKET_DIR" ] || { [ -e "$SOCKET_DIR" ] && [ ! -d "$SOCKET_DIR" ]; }; then
    fail "$SOCKET_DIR exists and is not a directory; remove it and run the setup again"
  fi
  [ -d "$SOCKET_DIR" ] || mkdir -m 0755 -- "$SOCKET_DIR"
  [ "$(stat -c %u -- "$SOCKET_DIR")" = 0 ] ||
    fail "$SOCKET_DIR does not belong to root; remove it and run the setup again"
  chown root:root -- "$SOCKET_DIR"
  chmod 0755 -- "$SOCKET_DIR"

  getent group "$PRINT_GROUP" >/dev/null || fail "there is no group $PRINT_GROUP (is CUPS installed?)"
  if [ -L "$USER_SOCKET_DIR" ] || { [ -e "$USER_SOCKET_DIR" ] && [ ! -d "$USER_SOCKET_DIR" ]; }; then
    rm -f -- "$USER_SOCKET_DIR"
  fi
  [ -d "$USER_SOCKET_DIR" ] || mkdir -m 0700 -- "$USER_SOCKET_DIR"
  chown -- "$USER_ID:$PRINT_GROUP" "$USER_SOCKET_DIR"
  # Set-group-ID: the agent's socket inside must take the group lp.
  chmod 02750 -- "$USER_SOCKET_DIR"
}

# ---- CUPS --------------------------------------------------------------------

# Job creation authenticates (peer credentials over the local socket), so
# the job owner is the real user and not a name the client claims. So do the
# requests that read jobs: unauthenticated, the scheduler would show a job's
# private values to whoever names its owner. The name of the document is the
# title of a job printed without one.
policy_block() {
  cat <<POLICY
$BLOCK_BEGIN
<Policy $POLICY>
  JobPrivateAccess default
  JobPrivateValues job-name job-originating-host-name job-originating-user-name phone document-name-supplied
  SubscriptionPrivateAccess default
  SubscriptionPrivateValues default
  <Limit Create-Job Print-Job Print-URI Validate-Job Get-Jobs Get-Job-Attributes>
    AuthType Default
    Require valid-user
    Order deny,allow
  </Limit>
  <Limit Send-Document Send-URI Hold-Job Release-Job Restart-Job Purge-Jobs Set-Job-Attributes Create-Job-Subscription Renew-Subscription Cancel-Subscription Get-Notifications Reprocess-Job Cancel-Current-Job Suspend-Current-Job Resume-Job Cancel-My-Jobs Close-Job CUPS-Move-Job CUPS-Get-Document Cancel-Job CUPS-Authenticate-Job>
    AuthType Default
    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Add-Modify-Class CUPS-Delete-Class CUPS-Set-Default CUPS-Get-Devices Pause-Printer Resume-Printer Enable-Printer Disable-Printer Hold-New-Jobs Release-Held-New-Jobs Cancel-Jobs CUPS-Accept-Jobs CUPS-Reject-Jobs>
    AuthType Default
    Require user @SYSTEM
    Order deny,allow
  </Limit>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
$BLOCK_END
POLICY
}

without_block() {
  awk -v b="$BLOCK_BEGIN" -v e="$BLOCK_END" '
    $0 == b { skip = 1; next }
    skip && $0 == e { skip = 0; next }
    !skip' "$CUPSD_CONF"
}

# Writes the configuration ($1: "with" or "without" the block) when it
# changes; true when it did.
rewrite_cupsd_conf() {
  [ -f "$CUPSD_CONF" ] || fail "$CUPSD_CONF is missing (is CUPS installed?)"
  new=$(mktemp -- "$CUPSD_CONF.belvane.XXXXXX")
  if ! {
    without_block >"$new" &&
      if [ "$1" = with ]; then policy_block >>"$new"; fi &&
      chown --reference="$CUPSD_CONF" -- "$new" && chmod --reference="$CUPSD_CONF" -- "$new"
  }; then
    rm -f -- "$new"
    fail "cannot write $CUPSD_CONF"
  fi
  if cmp -s -- "$new" "$CUPSD_CONF"; then
    rm -f -- "$new"
    return 1
  fi
  mv -f -- "$new" "$CUPSD_CONF"
  return 0
}

# The scheduler's queues (printers and classes), one name a line; false when
# the scheduler gave no answer. "lpstat -r" only tries to connect and exits 0
# either way, and "lpstat -e" prints nothing and exits 0 when it cannot ask:
# "lpstat -a" asks over IPP and fails unless it got an answer, where "No
# destinations added." is the answer that there are none.
list_queues() {
  if out=$(lpstat -a 2>/dev/null); then
    # A queue that rejects jobs has its reason on an indented line.
    printf '%s\n' "$out" | awk '/^[^ \t]/ { print $1 }'
  else
    [ "$(lpstat -a 2>&1 >/dev/null)" = "lpstat: No destinations added." ]
  fi
}

scheduler_answers() { list_queues >/dev/null; }

# SIGHUP is cupsd's reload: unlike a restart it leaves running jobs alone.
reload_cups() {
  if have_systemd; then
    # cups.service defines no reload; a socket-activated cupsd that is not
    # running reads the file when it starts.
    if systemctl is-active --quiet cups.service; then
      systemctl kill --signal=HUP --kill-who=main cups.service
    fi
  else
    pids=$(pgrep -x cupsd || true)
    # shellcheck disable=SC2086 # one pid per word
    [ -z "$pids" ] || kill -HUP $pids
  fi
}

wait_for_scheduler() {
  n=0
  until scheduler_answers; do
    n=$((n + 1))
    [ "$n" -le 100 ] || fail "the CUPS scheduler does not answer"
    sleep 0.1
  done
}

# After a reload the scheduler may need a moment before it knows the policy.
add_queue() {
  n=0
  until out=$(lpadmin -p "$QUEUE" -D "Belvane Drucker ($USER_NAME)" -E -v file:///dev/null -P "$PPD" \
    -o printer-error-policy=abort-job -o "printer-op-policy=$POLICY" \
    -u "allow:$USER_NAME" 2>&1); do
    n=$((n + 1))
    if [ "$n" -gt 50 ]; then
      say "$out"
      fail "cannot create the print queue $QUEUE"
    fi
    sleep 0.2
  done
}

# ---- Relay ------------------------------------------------------------------

# Root's processes only: anyone can run a program under the relay's name.
fallback_pids() { pgrep -u 0 -x -f "$RELAY --uid $USER_ID --listen" || true; }

# Served by root: a relay of root's runs, and the socket is root's, in the
# directory only root writes to.
relay_serves() {
  [ -n "$(fallback_pids)" ] && [ -S "$RELAY_SOCKET" ] && [ ! -L "$RELAY_SOCKET" ] &&
    [ "$(stat -c %u -- "$RELAY_SOCKET")" = 0 ]
}

start_relay() {
  [ -x "$RELAY" ] || fail "$RELAY is missing"
  if have_systemd; then
    systemctl enable --now "$RELAY_UNIT"
    return
  fi
  relay_serves && return 0
  # A relay that lost its socket serves nobody.
  stop_relay
  # No service manager: the relay binds its socket itself, in a session of
  # its own so that it outlives this script.
  # Not holding the lock of this script (descriptor 9) for its whole life.
  setsid "$RELAY" --uid "$USER_ID" --listen </dev/null >/dev/null 2>&1 9>&- &
  # Generous: on a busy machine a start can take seconds; one that takes 30
  # is broken.
  n=0
  until [ -S "$RELAY_SOCKET" ]; do
    n=$((n + 1))
    [ "$n" -le 600 ] || fail "the relay for uid $USER_ID did not start within 30 s"
    kill -0 "$!" 2>/dev/null || fail "the relay for uid $USER_ID exited at once"
    sleep 0.05
  done
}

stop_relay() {
  if have_systemd; then
    systemctl disable --now "$RELAY_UNIT" >/dev/null 2>&1 || true
    systemctl stop "$RELAY_SERVICE" >/dev/null 2>&1 || true
  fi
  pids=$(fallback_pids)
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086 # one pid per word
    kill -TERM $pids 2>/dev/null || true
    n=0
    while [ -n "$(fallback_pids)" ]; do
      n=$((n + 1))
      if [ "$n" -gt 100 ]; then
        pids=$(fallback_pids)
        # shellcheck disable=SC2086 # one pid per word
        [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
        break
      fi
      sleep 0.05
    done
  fi
  if [ -S "$RELAY_SOCKET" ] && [ ! -L "$RELAY_SOCKET" ]; then rm -f -- "$RELAY_SOCKET"; fi
}

# ---- Actions -------------------------------------------------------------------

configure() {
  [ -f "$PPD" ] || fail "$PPD is missing"
  wait_for_scheduler
  write_marker
  socket_dir
  if rewrite_cupsd_conf with; then
    reload_cups
    wait_for_scheduler
  fi
  add_queue
  start_relay
}

remove() {
  # Nothing changes unless the scheduler answers: without it the queue stays,
  # and nobody can tell whether other users' queues still name the policy.
  wait_for_scheduler
  stop_relay
  queues=$(list_queues) || fail "the CUPS scheduler stopped answering; the queue $QUEUE is left"
  if printf '%s\n' "$queues" | grep -qxF -- "$QUEUE"; then
    lpadmin -x "$QUEUE" || fail "cannot delete the print queue $QUEUE"
  fi
  if [ -e "$MARKER" ] || [ -L "$MARKER" ]; then rm -rf -- "$MARKER"; fi
  if [ -e "$USER_SOCKET_DIR" ] || [ -L "$USER_SOCKET_DIR" ]; then rm -rf -- "$USER_SOCKET_DIR"; fi
  # The policy is shared by every user's queue and goes with the last one:
  # taken away under another user's queue, that queue would fall back to a
  # policy that believes any name a client claims. So only a listing the
  # scheduler gave, with no queue of ours in it, removes it.
  # No reload: the scheduler keeps an unused policy until its next start,
  # and reloading now would only take it away from other clients a moment.
  queues=$(list_queues) ||
    fail "the CUPS scheduler stopped answering; the policy stays in $CUPSD_CONF"
  if ! printf '%s\n' "$queues" | grep -q "^${QUEUE_PREFIX}[0-9][0-9]*\$"; then
    rewrite_cupsd_conf without || true
  fi
}

case $ACTION in
  configure) configure ;;
  remove) remove ;;
esac
