#!/bin/bash
# The package's checks, as CI runs them on each release:
#   scripts/check-package.sh build/belvane-drucker_<version>_<arch>.deb
# lintian (errors and warnings fail), the AppStream metadata, the launcher
# entry, and the hardening of the installed programs.
set -euo pipefail
deb=${1:?usage: check-package.sh PACKAGE.deb}
[ -f "$deb" ] || { echo "check-package.sh: no package $deb" >&2; exit 1; }

lintian --fail-on error,warning --display-info "$deb"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
appstreamcli validate --no-net "$unpacked"/usr/share/metainfo/*.metainfo.xml
desktop-file-validate "$unpacked"/usr/share/applications/*.desktop
# Control-flow marking (x86's IBT and shadow stack, the "Branch Protection"
# of Debian 13's check) holds for a program only when every object linked
# into it has the mark, and Debian's own start files (Scrt1.o, crti.o,
# crtn.o) have it on neither release: the linker drops it from any program
# built there, whatever the build does (ours compiles with -fcf-protection).
flags=(--nocfprotection)
usage=$(hardening-check --help 2>&1 || true)
[[ $usage != *--nobranchprotection* ]] || flags+=(--nobranchprotection)
hardening-check "${flags[@]}" "$unpacked"/usr/lib/cups/filter/belvane \
  "$unpacked"/usr/lib/cups/backend/belvane "$unpacked"/opt/belvane/relay \
  "$unpacked"/opt/belvane/app/Belvane
