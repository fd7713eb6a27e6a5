#!/bin/bash
# The README on a fresh machine: tests/fresh/run.sh SUITE (bookworm or trixie),
# as root from the checkout.
#   -> a root file system of SUITE made with mmdebstrap from the machine's own
#      apt sources: Debian's essential packages and apt, then scripts/deps.sh
#      run inside it, nothing else
#   -> a copy of this tree in it, where deps.sh runs again (as a new user
#      would) and the README's commands run as written: the release build and
#      package, the package's checks, and with BV_FRESH_TESTS=1 the test build
#      and its tests (root tests inside bv-sandbox, as on the host)
#   -> the package is left in the work folder (build/fresh-SUITE/*.deb) for
#      the booted system test of that release.
# The root file system made by deps.sh is kept in the cache, keyed by the
# release, the mirrors and deps.sh itself; a run lays its own changes over it
# (overlayfs) and leaves the cache as it was. Everything runs in a private
# mount and PID namespace: nothing is mounted on the host after it, and
# cupsd runs only inside bv-sandbox there.
#
# Environment (all optional):
#   BV_FRESH_CACHE=</var/cache/belvane-ci>  root file systems and apt archives
#   BV_FRESH_WORK=<build/fresh-SUITE>       work folder
#   BV_FRESH_TESTS=1                        also the test build and its tests
set -euo pipefail
export LC_ALL=C
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
SUITE=${1:?usage: run.sh bookworm|trixie}
case $SUITE in bookworm | trixie) ;; *) echo "run.sh: unknown release $SUITE" >&2; exit 2 ;; esac
CACHE=${BV_FRESH_CACHE:-/var/cache/belvane-ci}
WORK=${BV_FRESH_WORK:-$SRC/build/fresh-$SUITE}
TESTS=${BV_FRESH_TESTS:-0}

[ "$(id -u)" = 0 ] || { echo "run.sh: run as root" >&2; exit 1; }
for tool in mmdebstrap unshare zstd; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

if [ "${2:-}" != --inner ]; then
  # The machine's sources, named for SUITE (the mirrors carry both releases).
  mapfile -t MIRRORS < <(awk '
    /^Types:/ {t=$2} /^URIs:/ {u=$2} /^Suites:/ {$1=""; s=$0} /^Components:/ {$1=""; c=$0}
    /^$/ { if (t=="deb" && u!="") { n=split(s, a, " "); for (i=1;i<=n;i++) print "deb " u " " a[i] c } t=u=s=c="" }
    END { if (t=="deb" && u!="") { n=split(s, a, " "); for (i=1;i<=n;i++) print "deb " u " " a[i] c } }
  ' /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -E "s/ bookworm([- ])/ $SUITE\\1/")
  [ ${#MIRRORS[@]} -gt 0 ] || { echo "run.sh: no apt sources found on this machine" >&2; exit 1; }
  KEY=$(printf '%s\n' v1 "$SUITE" "${MIRRORS[@]}" | cat - "$SRC/scripts/deps.sh" | sha256sum | cut -c1-16)
  export BV_FRESH_BASE=$CACHE/rootfs/$SUITE-$KEY BV_FRESH_ARCHIVES=$CACHE/archives/$SUITE
  mkdir -p "$CACHE/rootfs" "$BV_FRESH_ARCHIVES" "$WORK"
  if [ ! -d "$BV_FRESH_BASE" ]; then
    part=$BV_FRESH_BASE.part
    rm -rf --one-file-system "$part"
    echo "-- $SUITE: making the root file system ($BV_FRESH_BASE)"
    # shellcheck disable=SC2016 # expanded by mmdebstrap's shell
    timeout 600 mmdebstrap --variant=apt --skip=cleanup/apt/cache \
      --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
      --setup-hook="cp -a $BV_FRESH_ARCHIVES/. \"\$1/var/cache/apt/archives/\"" \
      "$SUITE" "$part" "${MIRRORS[@]}" >"$WORK/mmdebstrap.log" 2>&1 ||
      { tail -20 "$WORK/mmdebstrap.log"; exit 1; }
    export BV_FRESH_MAKE=$part
    unshare --mount --pid --fork --kill-child "$0" "$SUITE" --inner
    # The downloads for the next root file system of this release.
    find "$part/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -newer "$WORK/mmdebstrap.log" \
      -exec cp -n {} "$BV_FRESH_ARCHIVES/" \;
    rm -f "$part"/var/cache/apt/archives/*.deb
    # Earlier root file systems of this release are stale now.
    find "$CACHE/rootfs" -mindepth 1 -maxdepth 1 -name "$SUITE-*" ! -name "$(basename "$part")" \
      -exec rm -rf --one-file-system {} +
    mv "$part" "$BV_FRESH_BASE"
  fi
  unset BV_FRESH_MAKE
  exec unshare --mount --pid --fork --kill-child "$0" "$SUITE" --inner
fi

# ---- inside the private namespaces --------------------------------------------------
mount --make-rprivate /
root_mounts() { # root: what a booted system has besides its files
  mount -t proc proc "$1/proc"
  mount -t sysfs sys "$1/sys"
  mount --rbind /dev "$1/dev"
  mount -t tmpfs -o mode=1777 tmp "$1/tmp"
  mount -t tmpfs -o mode=0755 run "$1/run"
  cp /etc/resolv.conf "$1/etc/resolv.conf"
}
# The root file system as the root of a mount namespace of its own (pivot_root,
# not chroot): a test that enters another process's mount namespace (nsenter)
# lands in it and not on this machine.
# shellcheck disable=SC2016 # expanded by the inner shell
in_root() { # root command...: a clean environment, as a root login has; bounded
  timeout "${TMO:-3600}" unshare --mount --fork -- /bin/sh -c '
    cd "$1" && mkdir -p .old-root && pivot_root . .old-root && cd / &&
      /.old-root/usr/bin/umount -l /.old-root && rmdir /.old-root || exit 125
    shift
    exec /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 TERM=dumb CTEST_PARALLEL_LEVEL=8 CMAKE_BUILD_PARALLEL_LEVEL=8 "$@"' \
    sh "$@"
}
copy_tree() { # destination: this checkout's files (tracked and new, as a clone has them)
  mkdir -p "$1"
  (cd "$SRC" && git ls-files -z -co --exclude-standard | xargs -0 -r tar -c --no-recursion -f - 2>/dev/null) |
    tar -x -C "$1"
}

if [ -n "${BV_FRESH_MAKE:-}" ]; then
  root=$BV_FRESH_MAKE
  mount --bind "$root" "$root"  # a mount point, for pivot_root
  # The machine's CA (the network's TLS goes through it) and npm's settings,
  # which a new machine of this network would have.
  install -d "$root/usr/local/share/ca-certificates"
  cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  [ -f /etc/npmrc ] && cp /etc/npmrc "$root/etc/npmrc"
  root_mounts "$root"
  copy_tree "$root/tmp/src"
  echo "-- $SUITE: scripts/deps.sh in the new root file system"
  TMO=1200 in_root "$root" bash -c 'cd /tmp/src && scripts/deps.sh' >"$WORK/deps.log" 2>&1 ||
    { tail -30 "$WORK/deps.log"; exit 1; }
  exit 0
fi

root=$WORK/root
rm -rf --one-file-system "$WORK/upper" "$WORK/ovl" "$root"
mkdir -p "$WORK/upper" "$WORK/ovl" "$root"
mount -t overlay overlay -o "lowerdir=$BV_FRESH_BASE,upperdir=$WORK/upper,workdir=$WORK/ovl" "$root"
root_mounts "$root"
copy_tree "$root/usr/local/src/belvane"
T=$(date +%s)
lap() { printf '%s: %s %d s\n' "$SUITE" "$1" $(($(date +%s) - T)); T=$(date +%s); }

# The README's blocks, as written (its `sudo apt install` line is for the system test).
block() { # heading
  awk -v h="## $1" '$0 == h { s = 1; next } s && /^```sh$/ { c = 1; next } c && /^```$/ { exit }
    c && !/^sudo apt install/' "$SRC/README.md"
}
run_block() { # heading log tree
  local commands
  commands=$(block "$1")
  [ -n "$commands" ] || { echo "README.md has no block under \"$1\"" >&2; exit 1; }
  printf '%s\n' "$commands" | sed "s/^/$SUITE \$ /"
  in_root "$root" bash -euo pipefail -c "cd $3 && scripts/deps.sh && $commands" >"$WORK/$2.log" 2>&1 ||
    { tail -40 "$WORK/$2.log"; echo "$SUITE: \"$1\" failed (log: $WORK/$2.log)" >&2; exit 1; }
}

run_block "Installing on a real machine" install /usr/local/src/belvane
lap "the README's install commands"
in_root "$root" bash -c 'cd /usr/local/src/belvane && scripts/check-package.sh build/belvane-drucker_*.deb' \
  >"$WORK/checks.log" 2>&1 || { cat "$WORK/checks.log"; echo "$SUITE: the package's checks failed" >&2; exit 1; }
lap "lintian, appstreamcli, desktop-file-validate, hardening-check"
rm -f "$WORK"/*.deb
cp "$root"/usr/local/src/belvane/build/belvane-drucker_*.deb "$WORK/"

if [ "$TESTS" = 1 ]; then
  # In a clone of its own: its build directory is configured otherwise.
  copy_tree "$root/usr/local/src/belvane-tests"
  run_block "Building by hand" tests /usr/local/src/belvane-tests
  lap "the README's test build and its tests"
  grep -E '^[0-9]+% tests passed|tests? failed' "$WORK/tests.log" | sed "s/^/$SUITE: /"
fi
