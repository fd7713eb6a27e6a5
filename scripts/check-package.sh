#!/bin/bash
# The package's checks, as CI runs them on each release:
#   scripts/check-package.sh build/belvane-drucker_<version>_<arch>.deb
# lintian (errors and warnings fail), the AppStream metadata, the launcher
# entry, and the hardening of the installed programs.
set -euo pipefail
deb=${1:?usage: check-package.sh PACKAGE.deb}
[ -f "$deb" ] || { echo "check-package.sh: no package $deb" >&2; exit 1; }
# shellcheck source=/dev/null
. /etc/os-release

lintian --fail-on error,warning --display-info "$deb"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
appstreamcli validate --no-net "$unpacked"/usr/share/metainfo/*.metainfo.xml
desktop-file-validate "$unpacked"/usr/share/applications/*.desktop
flags=()
# Control-flow marking needs start files built for it, which Debian 12's are
# not: its hardening-check would find the mark missing whatever the build did.
[ "${VERSION_ID:-}" != 12 ] || flags+=(--nocfprotection)
hardening-check "${flags[@]}" "$unpacked"/usr/lib/cups/filter/belvane "$unpacked"/opt/belvane/relay \
  "$unpacked"/opt/belvane/app/Belvane
