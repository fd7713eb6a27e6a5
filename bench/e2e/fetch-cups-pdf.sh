#!/bin/sh
# Downloads Debian's cups-pdf backend and what it needs to run (ghostscript,
# its libraries and fonts) into DIR as .deb files, without installing them:
# bench_peers unpacks them inside bv-sandbox. Packages the machine already
# has are left out, except the backend itself.
# Usage: bench/e2e/fetch-cups-pdf.sh DIR
set -eu
dir=${1:?usage: fetch-cups-pdf.sh DIR}
mkdir -p "$dir"
cd "$dir"
# What installing them would add, read from a simulation (nothing is installed).
needed=$(apt-get install -s --no-install-recommends ghostscript libpaper-utils fonts-urw-base35 \
  | awk '/^Inst / { print $2 }')
rm -f ./*.deb
# shellcheck disable=SC2086
apt-get download printer-driver-cups-pdf $needed
ls ./*.deb
