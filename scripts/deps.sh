#!/bin/bash
# Installs what building, testing and the demo need on Debian 12 (bookworm)
# or Debian 13 (trixie), run as root. A fresh machine of either release needs
# nothing else (tests/fresh proves it on a root file system holding only this).
set -euo pipefail

PACKAGES=(
  # toolchain
  # (libclang-rt-dev: the fuzzers' and sanitizers' runtime of the release's default clang)
  g++ clang libclang-rt-dev cmake ninja-build pkg-config binutils clang-format clang-tidy git
  # the filter and the library (the static libqpdf links GnuTLS, whose -dev
  # package no other one brings)
  libcups2-dev libqpdf-dev qpdf uuid-dev libssl-dev nlohmann-json3-dev libgnutls28-dev
  # the agent (tzdata: the window's times in other zones; simdjson: the runtime's
  # long lines read fast)
  qt6-base-dev libsystemd-dev libsecret-1-dev libsimdjson-dev fonts-dejavu-core tzdata
  # tests: a real scheduler (and its gziptoany for compressed documents), buses, a
  # logind stand-in, a keyring, pkexec to stand in for
  cups-daemon cups-core-drivers cups-client cups-ipp-utils dbus python3-dbus python3-dbusmock gnome-keyring
  libsecret-tools pkexec util-linux iproute2 systemd xdg-utils procps libgtest-dev libgmock-dev
  # packaging and its checks
  dpkg-dev shellcheck libxml2-utils lintian appstream desktop-file-utils devscripts man-db file
  # the system test: a booted Debian 12 in a container
  mmdebstrap systemd-container zstd
  # npm's registry over TLS
  ca-certificates
  # the browser tests: headless chromium (its setuid sandbox helper for users
  # without user namespaces), its certificate store tools, a display for the
  # session, the CA's command line tools
  chromium chromium-sandbox libnss3-tools xvfb openssl
  # benchmarks
  libbenchmark-dev libpoppler-cpp-dev hyperfine time
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" != 0 ]; then
    echo "run as root (apt-get)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The browser tests' DevTools client, exactly as locked (it downloads no
# browser); only when its lock file has changed.
browser=$(cd "$(dirname "$0")/../tests/browser" && pwd)
if ! cmp -s "$browser/package-lock.json" "$browser/node_modules/.belvane-lock"; then
  (cd "$browser" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$browser/package-lock.json" "$browser/node_modules/.belvane-lock"
fi

# The reference account service's npm dependency, a native module built here
# against this node's own headers (nothing is downloaded but the package);
# again only when its lock file has changed.
account=$(cd "$(dirname "$0")/../companions/account" && pwd)
if ! cmp -s "$account/package-lock.json" "$account/node_modules/.belvane-lock"; then
  nodedir=$(dirname "$(dirname "$(readlink -f "$(command -v node)")")")
  (cd "$account" && npm_config_nodedir=$nodedir npm ci --omit=dev --no-audit --no-fund --no-update-notifier)
  cp "$account/package-lock.json" "$account/node_modules/.belvane-lock"
fi
