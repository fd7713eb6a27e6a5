#!/bin/sh
# Builds the Debian package of the build tree and checks what it would put on
# a machine: every path, owner and mode, the control data and the maintainer
# scripts. The package is unpacked into a scratch directory, never installed.
#   package_test.sh BUILD_DIR OUT_DIR
set -u
BUILD=$1 OUT=$2
FAILS=0
fail() { printf 'FAIL: %s\n' "$*"; FAILS=$((FAILS + 1)); }

rm -rf "$OUT" && mkdir -p "$OUT" || exit 1
( cd "$OUT" && cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$OUT" ) >"$OUT/cpack.log" 2>&1 ||
  { cat "$OUT/cpack.log"; echo "FAIL: cpack"; exit 1; }
set -- "$OUT"/belvane-drucker_*.deb
if [ "$#" != 1 ] || [ ! -f "$1" ]; then
  ls -la "$OUT"
  echo "FAIL: not exactly one belvane-drucker .deb"
  exit 1
fi
DEB=$1
echo "package: $DEB"

# ---- Control data ----------------------------------------------------------
field() { dpkg-deb --field "$DEB" "$1"; }
[ "$(field Package)" = belvane-drucker ] || fail "Package is '$(field Package)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture $(field Architecture)"
DEPENDS=$(field Depends | tr -d ' ' | tr ',' '\n')
for dep in cups-daemon cups-client libcups2 libqpdf29 libqt6widgets6 libqt6dbus6 libsecret-1-0 \
  nodejs 'pkexec|policykit-1' xdg-utils procps; do
  printf '%s\n' "$DEPENDS" | grep -q "^$dep\\((\\|\$\\)" || fail "Depends lacks $dep: $(field Depends)"
done
mkdir -p "$OUT/control"
dpkg-deb --control "$DEB" "$OUT/control"
for script in postinst prerm postrm; do
  f=$OUT/control/$script
  [ -f "$f" ] || { fail "no $script"; continue; }
  [ "$(stat -c %a "$f")" = 755 ] || fail "$script mode $(stat -c %a "$f")"
  sh -n "$f" || fail "$script is not valid sh"
done

# ---- Contents: "mode owner/group size date time ./path [-> target]" ----------
dpkg-deb --contents "$DEB" >"$OUT/contents" || fail "dpkg-deb --contents"
entry() {  # entry PATH MODE: the path is there with this mode, owned by root
  line=$(awk -v p="./$1" '$6 == p || $6 == p "/"' "$OUT/contents")
  [ -n "$line" ] || { fail "missing $1"; return; }
  # shellcheck disable=SC2086 # the fields of the line
  set -- "$1" "$2" $line
  [ "$3" = "$2" ] || fail "$1 has mode $3, not $2"
  [ "$4" = root/root ] || fail "$1 is owned by $4"
}
entry usr/lib/cups/filter/belvane -rwxr-xr-x
entry usr/lib/cups/filter drwxr-xr-x
entry usr/lib/cups drwxr-xr-x
entry opt/belvane drwxr-xr-x
entry opt/belvane/relay -rwxr-xr-x
entry opt/belvane/setup.sh -rwxr-xr-x
entry opt/belvane/Belvane.ppd -rw-r--r--
entry opt/belvane/users drwxr-xr-x
entry opt/belvane/app/Belvane -rwxr-xr-x
entry opt/belvane/app/resources drwxr-xr-x
entry opt/belvane/app/resources/config.json -rw-r--r--
entry opt/belvane/app/resources/locales/en.json -rw-r--r--
entry opt/belvane/app/resources/platforms/linux/adapter.js -rw-r--r--
entry opt/belvane/app/resources/node lrwxrwxrwx
entry usr/lib/systemd/system/belvane-relay@.socket -rw-r--r--
entry usr/lib/systemd/system/belvane-relay@.service -rw-r--r--
entry usr/share/polkit-1/actions/com.belvane.printer.setup.policy -rw-r--r--
entry usr/share/applications/com.belvane.printer.desktop -rw-r--r--
entry usr/lib/tmpfiles.d/belvane.conf -rw-r--r--
# Nothing else than root's, nothing writable by group or others (links aside),
# nothing set-user-ID, and nothing of the tests or of the build tree.
awk '$2 != "root/root" { print "owner: " $0 }
     substr($1, 1, 1) != "l" && (substr($1, 6, 1) == "w" || substr($1, 9, 1) == "w") { print "writable: " $0 }
     $1 ~ /[sS]/ { print "set-id: " $0 }
     $6 !~ /^\.\/(opt\/belvane|usr\/lib\/cups|usr\/lib\/systemd|usr\/lib\/tmpfiles\.d|usr\/share\/polkit-1|usr\/share\/applications|usr\/lib\/?$|usr\/share\/?$|usr\/?$|opt\/?$|\.?\/?$)/ { print "stray: " $0 }' \
  "$OUT/contents" >"$OUT/bad"
[ -s "$OUT/bad" ] && fail "$(cat "$OUT/bad")"
grep -q ' ./opt/belvane/app/resources/node -> /usr/bin/node$' "$OUT/contents" ||
  fail "resources/node does not point at /usr/bin/node"

# ---- The unpacked tree -----------------------------------------------------
ROOT=$OUT/root
dpkg-deb -x "$DEB" "$ROOT" || fail "dpkg-deb -x"
SRC=$(dirname "$0")/../../..
cmp -s "$ROOT/opt/belvane/setup.sh" "$SRC/companions/setup/setup.sh" || fail "setup.sh differs from the source"
cmp -s "$ROOT/opt/belvane/Belvane.ppd" "$SRC/companions/ppd/belvane.ppd" || fail "the PPD differs from the source"
for elf in usr/lib/cups/filter/belvane opt/belvane/relay opt/belvane/app/Belvane; do
  [ "$(head -c 4 "$ROOT/$elf" | od -An -c | tr -d ' ')" = 177ELF ] || fail "$elf is not a program"
done
if command -v xmllint >/dev/null 2>&1; then
  xmllint --noout "$ROOT/usr/share/polkit-1/actions/com.belvane.printer.setup.policy" ||
    fail "the polkit action is not well-formed"
fi
grep -q '<annotate key="org.freedesktop.policykit.exec.path">/opt/belvane/setup.sh</annotate>' \
  "$ROOT/usr/share/polkit-1/actions/com.belvane.printer.setup.policy" || fail "the action names no program"
grep -qx 'Exec=/opt/belvane/app/Belvane' "$ROOT/usr/share/applications/com.belvane.printer.desktop" ||
  fail "the launcher entry does not start the installed agent"
grep -qx 'ExecStart=/opt/belvane/relay --uid %i' "$ROOT/usr/lib/systemd/system/belvane-relay@.service" ||
  fail "the relay unit does not start the installed relay"

[ "$FAILS" = 0 ] && echo "package checks passed" || echo "$FAILS package check(s) failed"
[ "$FAILS" = 0 ]
