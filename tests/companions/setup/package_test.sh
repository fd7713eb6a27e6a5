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
has_dep() { printf '%s\n' "$DEPENDS" | grep -q "^$1\\((\\|\$\\)"; }
# What runs beside the programs: the scheduler and its tools, the setup
# prompt (policykit-1 is gone from Debian 13), the runtime, the URL opener, pgrep.
for dep in cups-daemon cups-client nodejs polkitd pkexec xdg-utils procps; do
  has_dep "$dep" || fail "Depends lacks $dep: $(field Depends)"
done
[ "$(field Version)" = "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")" ] ||
  fail "Version $(field Version) is not the project's"
mkdir -p "$OUT/control"
dpkg-deb --control "$DEB" "$OUT/control"
for script in preinst postinst prerm postrm; do
  f=$OUT/control/$script
  [ -f "$f" ] || { fail "no $script"; continue; }
  [ "$(stat -c %a "$f")" = 755 ] || fail "$script mode $(stat -c %a "$f")"
  sh -n "$f" || fail "$script is not valid sh"
done
# The system-wide autostart entry (which an administrator may turn off) must
# survive an upgrade. The site's settings are the maintainer scripts' to make
# and nobody's to replace: no conffile, so that no upgrade stops at dpkg's
# question.
[ "$(cat "$OUT/control/conffiles" 2>/dev/null)" = "/etc/xdg/autostart/com.belvane.printer.desktop" ] ||
  fail "conffiles: $(cat "$OUT/control/conffiles" 2>/dev/null || echo none)"
grep -q 'cp /usr/share/belvane-drucker/config.json /etc/belvane/config.json' "$OUT/control/postinst" ||
  fail "postinst does not make /etc/belvane/config.json from the default"
grep -q 'old=/opt/belvane/app/resources/config.json' "$OUT/control/preinst" ||
  fail "preinst does not move 0.1.0's config.json"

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
entry opt/belvane/autostart.sh -rwxr-xr-x
entry etc/xdg/autostart/com.belvane.printer.desktop -rw-r--r--
entry opt/belvane/Belvane.ppd -rw-r--r--
entry opt/belvane/users drwxr-xr-x
entry opt/belvane/app/Belvane -rwxr-xr-x
entry opt/belvane/app/resources drwxr-xr-x
entry opt/belvane/app/resources/config.json lrwxrwxrwx
entry usr/share/belvane-drucker/config.json -rw-r--r--
entry usr/share/doc/belvane-drucker/README.Debian -rw-r--r--
entry opt/belvane/app/resources/locales/en.json -rw-r--r--
entry opt/belvane/app/resources/platforms/linux/adapter.js -rw-r--r--
entry opt/belvane/app/resources/platforms/linux/https_client.js -rw-r--r--
entry opt/belvane/app/resources/platforms/linux/oauth.js -rw-r--r--
entry opt/belvane/app/resources/platforms/linux/web_account.js -rw-r--r--
entry opt/belvane/app/resources/node lrwxrwxrwx
entry usr/lib/systemd/system/belvane-relay@.socket -rw-r--r--
entry usr/lib/systemd/system/belvane-relay@.service -rw-r--r--
entry usr/share/polkit-1/actions/com.belvane.printer.setup.policy -rw-r--r--
entry usr/share/applications/com.belvane.printer.desktop -rw-r--r--
entry usr/lib/tmpfiles.d/belvane.conf -rw-r--r--
entry usr/share/doc/belvane-drucker/copyright -rw-r--r--
entry usr/share/doc/belvane-drucker/changelog.gz -rw-r--r--
entry usr/share/lintian/overrides/belvane-drucker -rw-r--r--
entry usr/share/man/man1/Belvane.1.gz -rw-r--r--
entry usr/share/man/man8/belvane-relay.8.gz -rw-r--r--
entry usr/share/man/man8/belvane-setup.8.gz -rw-r--r--
entry usr/share/metainfo/com.belvane.printer.metainfo.xml -rw-r--r--
entry usr/share/icons/hicolor/scalable/apps/com.belvane.printer.svg -rw-r--r--
# Nothing else than root's, nothing writable by group or others (links aside),
# nothing set-user-ID, and nothing of the tests or of the build tree.
awk '$2 != "root/root" { print "owner: " $0 }
     substr($1, 1, 1) != "l" && (substr($1, 6, 1) == "w" || substr($1, 9, 1) == "w") { print "writable: " $0 }
     $1 ~ /[sS]/ { print "set-id: " $0 }
     $6 !~ /^\.\/(opt\/belvane|etc\/xdg\/autostart|etc\/xdg\/?$|etc\/?$|usr\/lib\/cups|usr\/lib\/systemd|usr\/lib\/tmpfiles\.d|usr\/share\/polkit-1|usr\/share\/applications|usr\/share\/doc\/belvane-drucker|usr\/share\/belvane-drucker|usr\/share\/lintian\/overrides|usr\/share\/man|usr\/share\/metainfo|usr\/share\/icons\/hicolor|usr\/share\/(doc|lintian|icons)\/?$|usr\/lib\/?$|usr\/share\/?$|usr\/?$|opt\/?$|\.?\/?$)/ { print "stray: " $0 }' \
  "$OUT/contents" >"$OUT/bad"
[ -s "$OUT/bad" ] && fail "$(cat "$OUT/bad")"
grep -q ' ./opt/belvane/app/resources/node -> /usr/bin/node$' "$OUT/contents" ||
  fail "resources/node does not point at /usr/bin/node"
grep -q ' ./opt/belvane/app/resources/config.json -> /etc/belvane/config.json$' "$OUT/contents" ||
  fail "resources/config.json does not point at /etc/belvane/config.json"

# ---- The unpacked tree -----------------------------------------------------
ROOT=$OUT/root
dpkg-deb -x "$DEB" "$ROOT" || fail "dpkg-deb -x"
SRC=$(dirname "$0")/../../..
cmp -s "$ROOT/opt/belvane/setup.sh" "$SRC/companions/setup/setup.sh" || fail "setup.sh differs from the source"
cmp -s "$ROOT/opt/belvane/Belvane.ppd" "$SRC/companions/ppd/belvane.ppd" || fail "the PPD differs from the source"
for elf in usr/lib/cups/filter/belvane opt/belvane/relay opt/belvane/app/Belvane; do
  [ "$(head -c 4 "$ROOT/$elf" | od -An -c | tr -d ' ')" = 177ELF ] || fail "$elf is not a program"
  # Stripped: no symbol table (the dynamic one stays, with the BV functions).
  readelf -S "$ROOT/$elf" | grep -q ' \.symtab ' && fail "$elf is not stripped"
  # Every library it loads is in Depends, through the package that has it.
  for lib in $(readelf -d "$ROOT/$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(ldconfig -p | awk -v l="$lib" '$1 == l { print $NF; exit }')
    [ -n "$path" ] || { fail "$elf needs $lib, which is not on this machine"; continue; }
    # dpkg knows a file by the path its package ships it under, before /usr
    # merged /lib into /usr/lib.
    real=$(readlink -f "$path")
    pkg=$(dpkg -S "$real" 2>/dev/null || dpkg -S "${real#/usr}" 2>/dev/null)
    pkg=$(printf '%s\n' "$pkg" | head -n 1 | cut -d: -f1)
    if [ -z "$pkg" ]; then
      fail "$elf needs $lib ($real), which no package has"
    elif ! has_dep "$pkg"; then
      fail "$elf needs $lib from $pkg, which Depends lacks"
    fi
  done
done
# Installed-Size as dpkg counts it: whole KiB per file, one per directory
# and link; a link counts as itself, not as what it points to.
counted=$(cd "$ROOT" && find . -mindepth 1 -printf '%y %s\n' |
  awk '$1 == "f" { n += int(($2 + 1023) / 1024); next } { n += 1 } END { print n + 0 }')
size=$(field Installed-Size)
if [ "$size" -lt "$counted" ] || [ "$size" -gt $((counted + 1)) ]; then
  fail "Installed-Size $size KiB for $counted KiB of files"
fi
# The changelog's newest entry is this version; copyright is machine-readable.
if command -v dpkg-parsechangelog >/dev/null 2>&1; then
  gzip -dc "$ROOT/usr/share/doc/belvane-drucker/changelog.gz" >"$OUT/changelog"
  [ "$(dpkg-parsechangelog -l "$OUT/changelog" -S Version)" = "$(field Version)" ] ||
    fail "the changelog's newest entry is not $(field Version)"
fi
head -n 1 "$ROOT/usr/share/doc/belvane-drucker/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not machine-readable"
grep -qx 'License: Apache-2.0' "$ROOT/usr/share/doc/belvane-drucker/copyright" ||
  fail "the copyright file names no Apache-2.0 licence"
# The manual pages render without a complaint from man.
for page in "$ROOT"/usr/share/man/man*/*.gz; do
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  [ -z "$out" ] || fail "${page#"$ROOT"/}: $out"
done
if command -v xmllint >/dev/null 2>&1; then
  xmllint --noout "$ROOT/usr/share/polkit-1/actions/com.belvane.printer.setup.policy" ||
    fail "the polkit action is not well-formed"
fi
grep -q '<annotate key="org.freedesktop.policykit.exec.path">/opt/belvane/setup.sh</annotate>' \
  "$ROOT/usr/share/polkit-1/actions/com.belvane.printer.setup.policy" || fail "the action names no program"
DESKTOP=$ROOT/usr/share/applications/com.belvane.printer.desktop
grep -qx 'Exec=/opt/belvane/app/Belvane' "$DESKTOP" ||
  fail "the launcher entry does not start the installed agent"
grep -qx 'Exec=/opt/belvane/app/Belvane --quit' "$DESKTOP" || fail "the launcher entry has no Quit action"
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$DESKTOP" || fail "the launcher entry does not validate"
fi
# The launcher, the software centre's entry and the icon name one another.
grep -qx 'Icon=com.belvane.printer' "$DESKTOP" || fail "the launcher entry shows no icon of ours"
grep -q '^Keywords=.*;$' "$DESKTOP" || fail "the launcher entry has no keywords"
METAINFO=$ROOT/usr/share/metainfo/com.belvane.printer.metainfo.xml
grep -q '<launchable type="desktop-id">com.belvane.printer.desktop</launchable>' "$METAINFO" ||
  fail "the metainfo does not launch the launcher entry"
grep -q '<icon type="stock">com.belvane.printer</icon>' "$METAINFO" || fail "the metainfo names no icon of ours"
grep -q "<release version=\"$(field Version)\"" "$METAINFO" || fail "the metainfo lists no release $(field Version)"
if command -v xmllint >/dev/null 2>&1; then
  xmllint --noout "$METAINFO" "$ROOT/usr/share/icons/hicolor/scalable/apps/com.belvane.printer.svg" ||
    fail "the metainfo or the icon is not well-formed"
fi
# The system-wide entry has the login item's name, so that the user's own
# item hides it, and starts only through the check for a set-up user.
AUTOSTART=$ROOT/etc/xdg/autostart/com.belvane.printer.desktop
grep -qx 'Exec=/opt/belvane/autostart.sh' "$AUTOSTART" || fail "the autostart entry does not start the check"
cmp -s "$ROOT/opt/belvane/autostart.sh" "$SRC/companions/setup/autostart.sh" || fail "autostart.sh differs from the source"
grep -qx 'exec /opt/belvane/app/Belvane --background' "$ROOT/opt/belvane/autostart.sh" ||
  fail "autostart.sh does not start the agent in the background"
grep -qx 'ExecStart=/opt/belvane/relay --uid %i' "$ROOT/usr/lib/systemd/system/belvane-relay@.service" ||
  fail "the relay unit does not start the installed relay"

[ "$FAILS" = 0 ] && echo "package checks passed" || echo "$FAILS package check(s) failed"
[ "$FAILS" = 0 ]
