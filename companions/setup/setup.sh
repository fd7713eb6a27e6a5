#!/bin/sh
# Sets up or removes one user's print path. Run as root, normally by the
# agent through pkexec:
#
#   setup.sh configure <uid>   generation marker, socket directories, CUPS
#                              queue Belvane-<uid>, the relay for <uid>
#   setup.sh remove <uid>      undoes all of that for <uid> only
#
# Both are idempotent. Exit status: 0 done, 2 refused arguments, user or caller, 1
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
# The package's backend (/usr/lib/cups/backend/belvane): a job completes only
# when the filter confirms that the agent took the document.
DEVICE_URI=belvane:/
RELAY=$INSTALL_DIR/relay
SOCKET_DIR=/var/tmp/com.belvane.printer
PRINT_GROUP="lp"
LOWEST_UID=1000
QUEUE_PREFIX=Belvane-
LOCK_FILE=/run/belvane-setup.lock
UUID_RE='^[0-9a-f]\{8\}-[0-9a-f]\{4\}-[0-9a-f]\{4\}-[0-9a-f]\{4\}-[0-9a-f]\{12\}$'

say() { printf 'setup.sh: %s\n' "$*" >&2; }
# Run through pkexec nobody sees standard error: each refusal and failure,
# and each change made, also goes to the system journal, once, with who
# asked. Where the journal runs, straight to its own socket (the same entry as
# through syslog, with its priority as a field); else to syslog.
journal() { # journal err|info MESSAGE
  text=$(printf '%s (asked by uid %s)' "$2" "${PKEXEC_UID:-$(id -u)}" | tr -s '\n\r\t' '   ')
  if [ -S /run/systemd/journal/socket ]; then
    case $1 in err) priority=3 ;; *) priority=6 ;; esac
    # Facility 4: auth.
    printf 'MESSAGE=%s\nPRIORITY=%s\nSYSLOG_FACILITY=4\nSYSLOG_IDENTIFIER=belvane-setup\n' \
      "$text" "$priority" | logger --journald 2>/dev/null || true
  else
    logger -t belvane-setup -p "auth.$1" -- "$text" 2>/dev/null || true
  fi
}
fail() {
  say "$*"
  journal err "failed: $*"
  exit 1
}
refuse() {
  say "$*"
  journal err "refused: $*"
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
# pkexec runs this for whoever its rules let through, and a rule such as
# "active local users may" lets every one of them: through pkexec a user
# sets up or removes their own printer only. root, and an administrator with
# sudo, any user's.
if [ -n "${PKEXEC_UID+set}" ]; then
  case $PKEXEC_UID in
    '' | *[!0-9]*) PKEXEC_UID=unknown && refuse "pkexec named no caller" ;;
  esac
  if [ "$PKEXEC_UID" != 0 ] && [ "$PKEXEC_UID" != "$USER_ID" ]; then
    say "uid $PKEXEC_UID may only $ACTION its own printer, not the printer of uid $USER_ID"
    journal err "refused: uid $PKEXEC_UID may only $ACTION its own printer, not the printer of uid $USER_ID"
    exit 2
  fi
fi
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

# ---- cupsd.conf: also the package's postrm, which has no setup.sh left ----

CUPSD_CONF=/etc/cups/cupsd.conf
POLICY=belvane
BLOCK_BEGIN="# BEGIN com.belvane.printer (managed by $INSTALL_DIR/setup.sh)"
BLOCK_END="# END com.belvane.printer"

# Job creation authenticates (peer credentials over the local socket), so
# the job owner is the real user and not a name the client claims. So do the
# requests that read jobs or subscriptions: unauthenticated, the scheduler
# would show a job's private values to whoever names its owner. The name of
# the document is the title of a job printed without one. A subscription to
# the queue receives the title of every job in its events, whoever made it:
# only an administrator subscribes.
policy_block() {
  cat <<POLICY
$BLOCK_BEGIN
<Policy $POLICY>
  JobPrivateAccess default
  JobPrivateValues job-name job-originating-host-name job-originating-user-name phone document-name-supplied
  SubscriptionPrivateAccess default
  SubscriptionPrivateValues default
  <Limit Create-Job Print-Job Print-URI Validate-Job Get-Jobs Get-Job-Attributes Get-Subscriptions Get-Subscription-Attributes>
    AuthType Default
    Require valid-user
    Order deny,allow
  </Limit>
  <Limit Send-Document Send-URI Hold-Job Release-Job Restart-Job Purge-Jobs Set-Job-Attributes Renew-Subscription Cancel-Subscription Get-Notifications Reprocess-Job Cancel-Current-Job Suspend-Current-Job Resume-Job Cancel-My-Jobs Close-Job CUPS-Move-Job CUPS-Get-Document Cancel-Job CUPS-Authenticate-Job>
    AuthType Default
    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Add-Modify-Class CUPS-Delete-Class CUPS-Set-Default CUPS-Get-Devices Pause-Printer Resume-Printer Enable-Printer Disable-Printer Hold-New-Jobs Release-Held-New-Jobs Cancel-Jobs CUPS-Accept-Jobs CUPS-Reject-Jobs Create-Printer-Subscriptions Create-Job-Subscriptions>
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

# What the machine's default policy needs besides: it governs requests on
# the server as a whole ("/", "/jobs"), which list the jobs of every queue,
# show a job that is not printing by the default policy's private values, and
# subscribe to the events of every queue. CUPS-Get-Document always goes by
# the default policy. These limits come first in that policy: of two limits
# for one operation the scheduler uses the first.
default_policy_limits() {
  cat <<LIMITS
  $BLOCK_BEGIN
  <Limit Get-Jobs Get-Subscriptions Get-Subscription-Attributes>
    AuthType Default
    Require valid-user
    Order deny,allow
  </Limit>
  <Limit Get-Notifications CUPS-Get-Document>
    AuthType Default
    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit Create-Printer-Subscriptions Create-Job-Subscriptions>
    AuthType Default
    Require user @SYSTEM
    Order deny,allow
  </Limit>
  $BLOCK_END
LIMITS
}

# Added after the policy's own values, which the scheduler reads first: an
# administrator's "none" or "all" keeps its meaning.
default_policy_values() {
  cat <<VALUES
  $BLOCK_BEGIN
  JobPrivateValues document-name-supplied
  $BLOCK_END
VALUES
}

# The configuration without anything of ours, or ($1 = with) with it in
# place. Ours is found by what it is, not by the marker comments, which
# cupsctl (the web interface's and the printer tools' writer) drops: every
# <Policy belvane> in any letter case, and in the default policy (the one
# DefaultPolicy names) each limit and line exactly as we write them, whatever
# the spacing, letter case and comments. Exit status 3: with, and there is no
# default policy to complete.
edit_cupsd_conf() {
  BV_MODE=$1 BV_POLICY=$POLICY BV_MARKERS="$BLOCK_BEGIN
$BLOCK_END" BV_OURS="$(policy_block)" BV_LIMITS="$(default_policy_limits)" \
    BV_VALUES="$(default_policy_values)" awk '
    function norm(s) {
      gsub(/[ \t\r]+/, " ", s)
      sub(/^ /, "", s)
      sub(/ $/, "", s)
      return tolower(s)
    }
    function ignorable(s) { s = norm(s); return s == "" || substr(s, 1, 1) == "#" }
    # The units of a text of ours: each limit (its lines joined) and each
    # line outside a limit, comments left out.
    function units(text, set,   n, i, lines, unit, inlimit) {
      n = split(text, lines, "\n")
      inlimit = 0
      for (i = 1; i <= n; i++) {
        if (ignorable(lines[i])) continue
        if (norm(lines[i]) ~ /^<limit[ >]/) { inlimit = 1; unit = norm(lines[i]); continue }
        if (inlimit) {
          unit = unit "\n" norm(lines[i])
          if (norm(lines[i]) == "</limit>") { set[unit] = 1; inlimit = 0 }
          continue
        }
        set[norm(lines[i])] = 1
      }
    }
    # The name in "<Policy NAME>", lower case; "" for any other line.
    function policy_name(s) {
      s = norm(s)
      if (s !~ /^<policy /) return ""
      sub(/^<policy /, "", s)
      sub(/ ?>$/, "", s)
      return s
    }
    BEGIN {
      mode = ENVIRON["BV_MODE"]
      ours = tolower(ENVIRON["BV_POLICY"])
      split(ENVIRON["BV_MARKERS"], m, "\n")
      for (i in m) marker[norm(m[i])] = 1
      units(ENVIRON["BV_LIMITS"], mine)
      units(ENVIRON["BV_VALUES"], mine)
      default_name = "default"
      depth = 0
    }
    # First pass: which policy is the default one (the last top-level
    # DefaultPolicy line says).
    FNR == NR {
      s = norm($0)
      if (s ~ /^<\//) depth--
      else if (s ~ /^</) depth++
      else if (depth == 0 && s ~ /^defaultpolicy /) { default_name = s; sub(/^defaultpolicy /, "", default_name) }
      next
    }
    marker[norm($0)] { next }
    skip {
      if (norm($0) == "</policy>") skip = 0
      next
    }
    inlimit {
      buffer = buffer "\n" $0
      if (!ignorable($0)) unit = unit "\n" norm($0)
      if (norm($0) == "</limit>") {
        inlimit = 0
        if (!(unit in mine)) print substr(buffer, 2)
      }
      next
    }
    {
      name = policy_name($0)
      if (name != "" && name == ours) { skip = 1; next }
      if (name != "") {
        print
        if (name == default_name && !done) {
          indefault = 1
          if (mode == "with") print ENVIRON["BV_LIMITS"]
        }
        next
      }
      if (indefault) {
        if (norm($0) == "</policy>") {
          indefault = 0
          if (mode == "with" && !done) print ENVIRON["BV_VALUES"]
          done = 1
          print
          next
        }
        if (norm($0) ~ /^<limit[ >]/) {
          inlimit = 1
          buffer = "\n" $0
          unit = norm($0)
          next
        }
        if (norm($0) in mine) next
      }
      print
    }
    END {
      if (mode == "with") {
        if (!done) exit 3
        print ENVIRON["BV_OURS"]
      }
    }' "$CUPSD_CONF" "$CUPSD_CONF"
}

# ---- end of cupsd.conf ----

# Writes the configuration ($1: "with" or "without" ours) when it changes;
# true when it did.
rewrite_cupsd_conf() {
  [ -f "$CUPSD_CONF" ] || fail "$CUPSD_CONF is missing (is CUPS installed?)"
  new=$(mktemp -- "$CUPSD_CONF.belvane.XXXXXX")
  edit_cupsd_conf "$1" >"$new" || {
    status=$?
    rm -f -- "$new"
    [ "$status" != 3 ] ||
      fail "$CUPSD_CONF has no default policy (<Policy default>, or the one DefaultPolicy names) to complete"
    fail "cannot write $CUPSD_CONF"
  }
  if ! { chown --reference="$CUPSD_CONF" -- "$new" && chmod --reference="$CUPSD_CONF" -- "$new"; }; then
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
  until out=$(lpadmin -p "$QUEUE" -D "Belvane Drucker ($USER_NAME)" -E -v "$DEVICE_URI" -P "$PPD" \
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

# Without a service manager the relay's pid is kept in a file only root can
# write, and a process counts as the relay only by what the kernel says of it:
# root's, running the relay's own file, for this uid. Anyone can give a
# program the relay's command line, even a set-user-ID one that runs as root.
RELAY_PID_DIR=/run/belvane
RELAY_PID_FILE=$RELAY_PID_DIR/relay-$USER_ID.pid

# True when process $1 is the listening relay of this uid.
is_relay() {
  case $1 in '' | *[!0-9]*) return 1 ;; esac
  # An upgrade replaces the file under a running relay.
  case $(readlink -- "/proc/$1/exe" 2>/dev/null) in
    "$RELAY" | "$RELAY (deleted)") ;;
    *) return 1 ;;
  esac
  # Real, effective, saved and file-system uid: all root's.
  [ "$(awk '$1 == "Uid:" { print $2, $3, $4, $5 }' "/proc/$1/status" 2>/dev/null)" = "0 0 0 0" ] ||
    return 1
  [ "$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null)" = "$RELAY --uid $USER_ID --listen " ]
}

# The pid the file names, when that process is this uid's relay.
recorded_relay() {
  [ -f "$RELAY_PID_FILE" ] && [ ! -L "$RELAY_PID_FILE" ] &&
    [ "$(stat -c %u -- "$RELAY_PID_FILE")" = 0 ] || return 0
  pid=$(head -c 16 -- "$RELAY_PID_FILE")
  if is_relay "$pid"; then printf '%s\n' "$pid"; fi
}

# Every listening relay of this uid, also one an earlier version started
# without a pid file.
relay_pids() {
  for dir in /proc/[0-9]*; do
    if is_relay "${dir#/proc/}"; then printf '%s\n' "${dir#/proc/}"; fi
  done
}

# Served by root: the recorded relay runs, and the socket is root's, in the
# directory only root writes to.
relay_serves() {
  [ -n "$(recorded_relay)" ] && [ -S "$RELAY_SOCKET" ] && [ ! -L "$RELAY_SOCKET" ] &&
    [ "$(stat -c %u -- "$RELAY_SOCKET")" = 0 ]
}

start_relay() {
  [ -x "$RELAY" ] || fail "$RELAY is missing"
  if have_systemd; then
    systemctl enable --now "$RELAY_UNIT"
    systemctl is-active --quiet "$RELAY_UNIT" || fail "the relay socket $RELAY_UNIT is not listening"
    return
  fi
  relay_serves && return 0
  # A relay that lost its socket serves nobody.
  stop_relay
  mkdir -p -- "$RELAY_PID_DIR"
  chown root:root -- "$RELAY_PID_DIR"
  chmod 0755 -- "$RELAY_PID_DIR"
  # No service manager: the relay binds its socket itself, in a session of
  # its own so that it outlives this script.
  # Not holding the lock of this script (descriptor 9) for its whole life.
  setsid "$RELAY" --uid "$USER_ID" --listen </dev/null >/dev/null 2>&1 9>&- &
  pid=$!
  # Generous: on a busy machine a start can take seconds; one that takes 30
  # is broken.
  n=0
  until [ -S "$RELAY_SOCKET" ]; do
    n=$((n + 1))
    [ "$n" -le 600 ] || fail "the relay for uid $USER_ID did not start within 30 s"
    kill -0 "$pid" 2>/dev/null || fail "the relay for uid $USER_ID exited at once"
    sleep 0.05
  done
  is_relay "$pid" || fail "the relay for uid $USER_ID is not the one started"
  tmp=$(mktemp -- "$RELAY_PID_DIR/.relay-$USER_ID.XXXXXX")
  if ! { printf '%s\n' "$pid" >"$tmp" && mv -f -- "$tmp" "$RELAY_PID_FILE"; }; then
    rm -f -- "$tmp"
    fail "cannot record the relay's pid in $RELAY_PID_FILE"
  fi
}

stop_relay() {
  if have_systemd; then
    systemctl disable --now "$RELAY_UNIT" >/dev/null 2>&1 || true
    systemctl stop "$RELAY_SERVICE" >/dev/null 2>&1 || true
  fi
  pids=$(relay_pids)
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086 # one pid per word
    kill -TERM $pids 2>/dev/null || true
    n=0
    while [ -n "$(relay_pids)" ]; do
      n=$((n + 1))
      if [ "$n" -gt 100 ]; then
        pids=$(relay_pids)
        # shellcheck disable=SC2086 # one pid per word
        [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
        break
      fi
      sleep 0.05
    done
  fi
  rm -f -- "$RELAY_PID_FILE"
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
  # scheduler gave, with no queue of ours in it, removes it, and what it
  # added to the default policy, which the reload gives back to every other
  # queue at once.
  queues=$(list_queues) ||
    fail "the CUPS scheduler stopped answering; the policy stays in $CUPSD_CONF"
  if ! printf '%s\n' "$queues" | grep -q "^${QUEUE_PREFIX}[0-9][0-9]*\$"; then
    if rewrite_cupsd_conf without; then reload_cups; fi
  fi
}

# Not in an && list: that would switch set -e off inside the action.
case $ACTION in
  configure) configure ;;
  remove) remove ;;
esac
if [ "$ACTION" = configure ]; then journal info "configured uid $USER_ID"; else journal info "removed uid $USER_ID"; fi
