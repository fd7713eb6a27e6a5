#!/bin/sh
# Runs inside the booted test system as the leader of one logind session of
# alice's (systemd-run -p PAMName=login), doing what she would do there:
#   session.sh old        print with the previous package's agent
#   session.sh main       after the upgrade: print, lock, unlock
#   session.sh connect    not set up: connect in the window, one admin
#                         authorisation, then print with the same agent
#   session.sh autostart  start the session's autostart entries as a desktop
#                         does; the agent they start takes a job
#   session.sh switch     another user's session comes to the front of seat0
#                         and goes again
#   session.sh restarts   the scheduler, then the relay, restarted by systemd
#                         while a job waits in the agent
#   session.sh seatless   a session without a seat (as over ssh)
#   session.sh keyring    her secret in gnome-keyring: save, load, locked
# The host does for her what needs root when she asks (ask_host).
# Prints one line per step: STEP <name> ok|FAIL <seconds> <detail>; exit 0
# when every step passed. Ends every process it started.
set -u
PHASE=$1
UID_=$(id -u)
QUEUE=Belvane-$UID_
OUTBOX=$HOME/.local/share/belvane-outbox
SOCKDIR=/var/tmp/com.belvane.printer
AUTOSTART=$HOME/.config/autostart/com.belvane.printer.desktop
ADMIN_PASSWORD=$(cat /usr/local/lib/bv-ci/admin-password)
T0=$(date +%s.%N)
FAILED=0
AGENT='' XVFB='' AUTH='' KEYRING='' MONITOR=''
step() { # name ok|FAIL detail...
  name=$1 status=$2
  shift 2
  now=$(date +%s.%N)
  printf 'STEP %s %s %.2f %s\n' "$name" "$status" "$(awk "BEGIN{print $now - $T0}")" "$*"
  T0=$now
  [ "$status" = ok ] || FAILED=1
}
check() { # name condition detail  (the condition is one shell string)
  if sh -c "$2"; then step "$1" ok "$3"; else step "$1" FAIL "$3"; fi
}
wait_for() { # tenths-of-a-second command...
  n=$1
  shift
  while ! "$@" >/dev/null 2>&1; do
    n=$((n - 1))
    [ "$n" -gt 0 ] || return 1
    sleep 0.1
  done
}
end() { # pid: TERM, then KILL after 10 s
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 0
  kill -TERM "$1" 2>/dev/null
  i=0
  while kill -0 "$1" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  kill -KILL "$1" 2>/dev/null || true
}
stop_all() {
  end "$AGENT"
  AGENT=
  end "$AUTH"
  end "$XVFB"
  end "$MONITOR"
  end "$KEYRING"
  rm -f "$HOME/auth.in"
}
trap stop_all EXIT
prop() { loginctl show-session "$SID" -p "$1" --value 2>&1; }
hint() { busctl call org.freedesktop.login1 /org/freedesktop/login1/session/auto \
  org.freedesktop.login1.Session SetLockedHint b "$1"; }
delivered() { find "$OUTBOX" -maxdepth 1 -name '*.pdf' 2>/dev/null | wc -l; }
# job_status ID: the job's state message: from the queue while it waits there
# stopped, else from the finished jobs (aborted: the message; completed: none).
job_status() {
  { lpstat -l -o "$QUEUE"; lpstat -l -W completed -o "$QUEUE"; } | sed -n "/^$1 /,/queued for/p" |
    sed -n 's/^[[:space:]]*Status: //p' | head -1
}
# Only a job still in the queue can be canceled.
cancel_queued() { if lpstat -o "$QUEUE" | grep -q "^$1 "; then cancel "$1" 2>&1; fi; }
# print_one NAME: prints NAME.pdf and waits until the job is settled: gone
# from the queue (completed, or aborted with the message of the filter or the
# backend) or stopped with one of the filter's messages.
# Sets ID, STATUS (the message, empty when it completed), NEW (files
# added to the outbox) and FILE (the newest outbox file). A stopped job stays
# queued; its owner cancels it.
print_one() {
  node /usr/local/lib/bv-ci/mkpdf.js "$HOME/$1.pdf" "$1"
  b=$(delivered)
  ID=$(lp -d "$QUEUE" -t "$1" "$HOME/$1.pdf" 2>&1 | sed -n 's/^request id is \([^ ]*\).*/\1/p')
  STATUS=timeout NEW=0 FILE=
  [ -n "$ID" ] || { STATUS="lp refused"; return; }
  wait_for 600 sh -c "lpstat -l -o $QUEUE | sed -n '/^$ID /,/queued for/p' | grep -q 'Status: BELVANE_' ||
    ! lpstat -o $QUEUE | grep -q '^$ID '" || return
  STATUS=$(job_status "$ID")
  NEW=$(($(delivered) - b))
  FILE=$(find "$OUTBOX" -maxdepth 1 -name '*.pdf' -printf '%T@ %p\n' 2>/dev/null | sort -n | tail -1 | cut -d' ' -f2-)
  cancel_queued "$ID"
}
# The agent tells nobody but its runtime that it is ready: a first job may
# find it still starting; print until one goes through (bounded).
print_delivered() { # step-name name
  tries=0
  while :; do
    tries=$((tries + 1))
    print_one "$2"
    case $STATUS in BELVANE_CONNECT_AND_REPRINT* | BELVANE_AGENT_UNAVAILABLE*) [ $tries -lt 5 ] && sleep 1 && continue ;; esac
    break
  done
  check "$1" "[ '$NEW' = 1 ] && [ -z '$STATUS' ] && cmp -s '$FILE' '$HOME/$2.pdf'" \
    "$ID after $tries tries, status='$STATUS', new=$NEW, $FILE"
}
# shellcheck disable=SC2317 # called through wait_for
agent_socket() { test -S "$SOCKDIR/$UID_/agent.sock"; }
start_agent() { # extra arguments (--background)
  "$@" >>"$HOME/agent.log" 2>&1 &
  AGENT=$!
}
start_display() {
  Xvfb :7 -nolisten tcp -screen 0 1024x768x24 >"$HOME/xvfb.log" 2>&1 &
  XVFB=$!
  if wait_for 100 test -S /tmp/.X11-unix/X7; then
    step display ok "Xvfb :7 pid=$XVFB"
  else
    step display FAIL "$(tail -3 "$HOME/xvfb.log")"
  fi
  export DISPLAY=:7
}
# A polkit authentication agent, as a desktop runs one, here for the agent's
# process (the subject pkexec names is its parent); it asks for the
# administrator's password on a terminal of its own, which this script
# answers when the prompt appears.
start_auth_agent() { # pid
  rm -f "$HOME/auth.in"
  mkfifo -m 0600 "$HOME/auth.in"
  # script(1) gives pkttyagent the terminal it insists on; the writer below
  # keeps the fifo open so that script never sees the end of its input.
  (
    exec 3>"$HOME/auth.in"
    while [ ! -e "$HOME/auth.done" ]; do
      if grep -q 'Password:' "$HOME/auth.log" 2>/dev/null &&
        [ "$(grep -c 'Password:' "$HOME/auth.log")" -gt "$(cat "$HOME/auth.answered" 2>/dev/null || echo 0)" ]; then
        printf '%s\n' "$ADMIN_PASSWORD" >&3
        grep -c 'Password:' "$HOME/auth.log" >"$HOME/auth.answered"
      fi
      sleep 0.1
    done
  ) &
  AUTH_FEEDER=$!
  script -qfec "pkttyagent --process $1" /dev/null <"$HOME/auth.in" >"$HOME/auth.log" 2>&1 &
  AUTH=$!
  sleep 0.5
}
stop_auth_agent() {
  touch "$HOME/auth.done"
  end "$AUTH"
  AUTH=
  end "${AUTH_FEEDER:-}"
  rm -f "$HOME/auth.in" "$HOME/auth.done" "$HOME/auth.answered"
}

# ask_host WHAT: the host does WHAT and answers; the request carries her
# session id.
ask_host() {
  echo "$SID" >"/run/bv-ci/$1.ask"
  if wait_for 1200 test -e "/run/bv-ci/$1.done"; then
    step "$1" ok "$(cat "/run/bv-ci/$1.done")"
  else
    step "$1" FAIL "the host did not answer"
  fi
}
runtime_pid() { pgrep -P "$AGENT" -x node; }
# waits_in_agent NAME: prints NAME while her runtime is stopped, so that the
# job waits in the agent for its verdict.
waits_in_agent() {
  RT=$(runtime_pid)
  kill -STOP "$RT"
  node /usr/local/lib/bv-ci/mkpdf.js "$HOME/$1.pdf" "$1"
  b=$(delivered)
  ID=$(lp -d "$QUEUE" -t "$1" "$HOME/$1.pdf" 2>&1 | sed -n 's/^request id is \([^ ]*\).*/\1/p')
  # The hand-off of one page takes milliseconds; the job is then the agent's.
  sleep 2
}
# settles: the job of waits_in_agent after the runtime goes on.
settles() {
  kill -CONT "$RT"
  STATUS=timeout
  wait_for 600 sh -c "lpstat -l -o $QUEUE | sed -n '/^$ID /,/queued for/p' | grep -q 'Status: BELVANE_' ||
    ! lpstat -o $QUEUE | grep -q '^$ID '" || return
  STATUS=$(job_status "$ID")
  cancel_queued "$ID"
  sleep 1
  NEW=$(($(delivered) - b))
}

cd "$HOME" || exit 1
SID=${XDG_SESSION_ID:-}
S="Active=$(prop Active) Seat=$(prop Seat) Type=$(prop Type) Class=$(prop Class) State=$(prop State) LockedHint=$(prop LockedHint) seat0.ActiveSession=$(loginctl show-seat seat0 -p ActiveSession --value 2>&1)"
if [ "$PHASE" = seatless ]; then
  check session "[ '$S' = 'Active=yes Seat= Type=tty Class=user State=active LockedHint=no seat0.ActiveSession=' ]" "id=$SID $S"
else
  check session "[ '$S' = 'Active=yes Seat=seat0 Type=x11 Class=user State=active LockedHint=no seat0.ActiveSession=$SID' ]" "id=$SID $S"
fi

case $PHASE in
old)
  # The previous version's runtime cannot set anything up on connect: the
  # administrator has configured her, and she was connected before.
  mkdir -p .local/share && mkdir -m 0700 .local/share/com.belvane.printer
  printf '%s' '{"connected":true,"jobs":[]}' >.local/share/com.belvane.printer/state.json
  chmod 0600 .local/share/com.belvane.printer/state.json
  QT_QPA_PLATFORM=offscreen start_agent /opt/belvane/app/Belvane --background
  if wait_for 200 agent_socket; then step agent-start ok "pid=$AGENT"; else step agent-start FAIL "$(tail -5 agent.log)"; fi
  print_delivered old-job-delivered before-upgrade
  ;;

main)
  start_display
  start_agent /opt/belvane/app/Belvane
  if wait_for 200 agent_socket; then step agent-start ok "pid=$AGENT, window on $DISPLAY"; else step agent-start FAIL "$(tail -5 agent.log)"; fi
  print_delivered upgraded-job-delivered after-upgrade
  # Locking: "loginctl lock-session" only asks a screen locker (none runs
  # here) to lock; LockedHint is what a locker then sets, and what the agent
  # reads.
  out=$(hint true 2>&1)
  L=$(prop LockedHint)
  check set-locked-hint "[ '$L' = yes ]" "SetLockedHint true: LockedHint=$L $out"
  print_one locked
  check locked-job "[ '$NEW' = 0 ] && echo '$STATUS' | grep -q '^BELVANE_SESSION_LOCKED'" "$ID new=$NEW status=$STATUS"
  hint false
  print_delivered unlocked-job unlocked-again
  ;;

connect)
  R="$(test -e "$SOCKDIR/$UID_" && echo dir || echo no-dir) $(systemctl is-enabled "belvane-relay@$UID_.socket" 2>&1) $(test -e "$AUTOSTART" && echo autostart || echo no-autostart)"
  check not-set-up "[ '$R' = 'no-dir disabled no-autostart' ]" "$R"
  # Her browser, as xdg-open finds it: records the page it is asked to open.
  # shellcheck disable=SC2016 # expanded by the browser script
  printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"$HOME/browser.log"\n' >"$HOME/browser"
  chmod 0755 "$HOME/browser"
  BROWSER="$HOME/browser"
  export BROWSER
  start_display
  start_agent /opt/belvane/app/Belvane
  start_auth_agent "$AGENT"
  W=$(timeout 20 xdotool search --sync --onlyvisible --name '^Belvane Drucker$' 2>/dev/null | head -1)
  if [ -n "$W" ]; then step window ok "window $W of agent $AGENT"; else step window FAIL "$(tail -5 agent.log)"; fi
  # Until its runtime is ready the window keeps connect disabled.
  sleep 2
  check listener-off "! test -e '$SOCKDIR/$UID_/agent.sock'" "no agent socket before the setup"
  # Connect is the window's first control: focus the window, press space.
  xdotool windowfocus --sync "$W" 2>&1
  xdotool key --clearmodifiers space 2>&1
  if wait_for 600 agent_socket; then
    step connect-set-up ok "agent socket after connect: $(stat -c '%A %U:%G' "$SOCKDIR/$UID_/agent.sock")"
  else
    step connect-set-up FAIL "no agent socket; auth: $(tail -c 300 auth.log | tr '\r\n' '  '); focus: $(xdotool getwindowfocus getwindowname 2>&1); $(pgrep -a pkexec); $(journalctl -b --no-pager -o cat -u polkit.service 2>&1 | tail -5 | paste -sd'|')"
  fi
  wait_for 100 test -e "$AUTOSTART"
  A=$(grep -c 'AUTHENTICATING FOR com.belvane.printer.setup' auth.log)
  check one-authorisation "[ '$A' = 1 ] && grep -q 'AUTHENTICATION COMPLETE' auth.log" \
    "administrator authorisations asked: $A; $(grep -o 'Authenticating as: [^\r]*' auth.log | head -1)"
  R="$(systemctl is-enabled "belvane-relay@$UID_.socket" 2>&1) $(systemctl is-active "belvane-relay@$UID_.socket" 2>&1) $(stat -c '%U:%G:%a' "$SOCKDIR/cups-$UID_.sock" 2>&1) service:$(systemctl is-active "belvane-relay@$UID_.service" 2>&1)"
  check relay-socket "[ '$R' = 'enabled active root:lp:660 service:inactive' ]" "$R (the relay itself waits for the first job)"
  Q=$(lpstat -p "$QUEUE" 2>&1 | head -1)
  check queue "echo '$Q' | grep -q 'is idle.  enabled'" "$Q"
  E=$(paste -sd'|' "$AUTOSTART" 2>&1)
  check autostart-entry "[ '$E' = '[Desktop Entry]|Type=Application|Name=Belvane Drucker|Exec=/opt/belvane/app/Belvane --background|X-GNOME-Autostart-enabled=true' ]" "$E"
  # The outbox needs no web page: nothing is opened in the browser.
  sleep 1
  B=$(head -1 browser.log 2>/dev/null)
  check no-web-page "[ -z '$B' ]" "browser asked for: ${B:-nothing}"
  # The agent that was running before the setup takes the job.
  print_delivered connect-job-delivered after-connect
  S=$(systemctl is-active "belvane-relay@$UID_.service" 2>&1)
  check relay-activated "[ '$S' = active ]" "belvane-relay@$UID_.service after the first job: $S"
  stop_auth_agent
  ;;

autostart)
  # What a desktop does at login: its session manager brings the display
  # into the user's service manager and starts the XDG autostart entries
  # (systemd-xdg-autostart-generator makes a unit of each).
  start_display
  systemctl --user set-environment DISPLAY=:7 2>&1
  systemctl --user daemon-reload 2>&1
  U=$(systemctl --user list-unit-files --no-legend 'app-*@autostart.service' 2>&1 | tr -s ' ' | paste -sd' ')
  # Like a desktop's own session target, which wants the autostart target
  # (that one refuses to be started by hand).
  mkdir -p "$HOME/.config/systemd/user"
  printf '[Unit]\nDescription=Test desktop session\nWants=xdg-desktop-autostart.target\n' \
    >"$HOME/.config/systemd/user/bv-desktop.target"
  systemctl --user daemon-reload 2>&1
  systemctl --user start bv-desktop.target 2>&1
  wait_for 200 agent_socket
  G=$(grep '^0::' "/proc/$(pgrep -u "$UID_" -x Belvane | head -1)/cgroup" 2>&1)
  check autostart-agent "echo '$G' | grep -q '/app-com.belvane.printer@autostart.service\$'" \
    "$U; the agent runs in $G"
  # Her own login item when she has one, else the system-wide entry.
  S=$(systemctl --user show -p SourcePath --value app-com.belvane.printer@autostart.service 2>&1)
  WANT=/etc/xdg/autostart/com.belvane.printer.desktop
  [ -e "$AUTOSTART" ] && WANT=$AUTOSTART
  check autostart-source "[ '$S' = '$WANT' ]" "started from $S"
  print_delivered autostart-job-delivered autostarted
  systemctl --user stop bv-desktop.target xdg-desktop-autostart.target 'app-*@autostart.service' 2>&1
  systemctl --user unset-environment DISPLAY 2>&1
  check autostart-stopped "! pgrep -u $UID_ -x Belvane" "agent ended with the session's units"
  ;;
switch)
  QT_QPA_PLATFORM=offscreen start_agent /opt/belvane/app/Belvane --background
  print_delivered before-switch before-switch
  ask_host bob-in-front
  A="Active=$(prop Active) State=$(prop State) seat0.ActiveSession=$(loginctl show-seat seat0 -p ActiveSession --value 2>&1)"
  check alice-behind "echo '$A' | grep -q '^Active=no State=online'" "$A"
  print_one while-bob-in-front
  check job-while-behind "[ '$NEW' = 0 ] && echo '$STATUS' | grep -q '^BELVANE_SESSION_LOCKED'" "$ID new=$NEW status=$STATUS"
  ask_host alice-in-front
  print_delivered back-in-front back-in-front
  ;;

restarts)
  QT_QPA_PLATFORM=offscreen start_agent /opt/belvane/app/Belvane --background
  print_delivered before-restarts before-restarts
  # The scheduler runs a job again after a restart: the document that was
  # already handed over is not delivered a second time.
  waits_in_agent scheduler-restart
  ask_host restart-cups
  settles
  check scheduler-restart-job "[ '$NEW' = 1 ] && [ -z '$STATUS' ]" "$ID new=$NEW status='$STATUS'"
  # The relay taken away under the job: the filter cannot know the outcome
  # and says so; the runtime delivered it once.
  waits_in_agent relay-restart
  ask_host restart-relay
  settles
  check relay-restart-job "[ '$NEW' = 1 ] && echo '$STATUS' | grep -q '^BELVANE_PRINT_NOT_CONFIRMED'" "$ID new=$NEW status='$STATUS'"
  print_delivered after-restarts after-restarts
  ;;

seatless)
  QT_QPA_PLATFORM=offscreen start_agent /opt/belvane/app/Belvane --background
  wait_for 200 agent_socket
  print_one seatless
  check seatless-job "[ '$NEW' = 0 ] && echo '$STATUS' | grep -q '^BELVANE_SESSION_LOCKED'" "$ID new=$NEW status=$STATUS"
  ;;
keyring)
  # Her keyring as her desktop's login unlocks it: the login collection, the
  # default, opened with her password.
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  printf '%s' "keyring-$UID_" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$HOME/keyring.log" 2>&1 &
  KEYRING=$!
  if wait_for 100 busctl --user status org.freedesktop.secrets; then
    step keyring-daemon ok "gnome-keyring-daemon pid=$KEYRING"
  else
    step keyring-daemon FAIL "$(tail -3 keyring.log)"
  fi
  # Every prompt the keyring would show goes through its Prompt interface;
  # the Lock call shows that the monitor was listening.
  busctl --user monitor --match "type='method_call',interface='org.freedesktop.Secret.Prompt'" \
    --match "type='method_call',interface='org.freedesktop.Secret.Service',member='Lock'" \
    >"$HOME/prompts.log" 2>&1 &
  MONITOR=$!
  # A copy of the installed agent whose resources hold the keyring runtime.
  rm -rf "$HOME/keyring-app" "$HOME/keyring-results.json"
  mkdir -p "$HOME/keyring-app"
  cp /opt/belvane/app/Belvane "$HOME/keyring-app/"
  cp -a /opt/belvane/app/resources "$HOME/keyring-app/"
  cp /usr/local/lib/bv-ci/keyring-runtime.js "$HOME/keyring-app/resources/platforms/linux/adapter.js"
  QT_QPA_PLATFORM=offscreen start_agent "$HOME/keyring-app/Belvane" --background
  wait_for 300 test -s "$HOME/keyring-results.json"
  # shellcheck disable=SC2016 # JavaScript
  R=$(node -e '
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const by = Object.fromEntries(r.results.map((x) => [x.name, x]));
    const ok = (n, want) => by[n] && by[n].ok === want;
    const fine = ok("clear-first", true) && ok("load-none", true) && by["load-none"].value === null &&
      ok("save", true) && ok("load-saved", true) && by["load-saved"].value === r.secret && ok("save-again", true) &&
      ok("load-locked", false) && by["load-locked"].code === "SECRET_UNAVAILABLE" && by["load-locked"].ms < 5000 &&
      ok("save-locked", false) && by["save-locked"].ms < 5000;
    console.log((fine ? "good " : "bad ") + r.results.map((x) => `${x.name}:${x.ok}/${x.code}/${x.ms}ms`).join(" ") + " lock:" + r.lock);
  ' "$HOME/keyring-results.json" 2>&1)
  check keyring-save-load-locked "echo '$R' | grep -q '^good '" "$R"
  I=$(busctl --user call org.freedesktop.secrets /org/freedesktop/secrets org.freedesktop.Secret.Service \
    SearchItems 'a{ss}' 2 service com.belvane.printer account oauth-v2 2>&1)
  check keyring-one-item "echo '$I' | grep -q '^aoao 0 1 \"/org/freedesktop/secrets/collection/login/[^\"]*\"\$'" \
    "unlocked and locked items of service com.belvane.printer, account oauth-v2: $I"
  end "$MONITOR"
  MONITOR=''
  P="$(grep -c 'Member=Prompt' "$HOME/prompts.log") $(grep -c 'Member=Lock' "$HOME/prompts.log")"
  check keyring-no-prompt "[ '$P' = '0 1' ]" "Prompt and Lock calls seen on the session bus: $P"
  ;;
esac
stop_all
exit $FAILED
