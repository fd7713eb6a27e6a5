#!/bin/bash
# The whole test suite, as CI runs it: installs what it needs, builds, runs
# every test (root tests inside bv-sandbox), the package on a booted Debian 12
# (tests/system), the README on fresh Debian 12 and 13 root file systems and
# the package built there on a booted Debian 13 (tests/fresh), then again
# under ASan+UBSan, the
# threaded tests under TSan, the fuzzers for a bounded time, and a format check.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)
# Most tests wait on processes and sockets rather than the CPU.
TEST_JOBS=$((JOBS > 4 ? JOBS : 4))
FUZZ_SECONDS=${FUZZ_SECONDS:-20}

step() { printf '\n==== %s (%s)\n' "$*" "$(date +%T)"; }

step "dependencies"
scripts/deps.sh

step "build (the README's release build, with the tests and benchmarks)"
# Release with its own flags, as shipped: the README's install commands below
# then reuse this build directory as it is.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBV_WERROR=ON -DBUILD_TESTING=ON -DBV_BENCH=ON >/dev/null
cmake --build build -j"$JOBS"

step "tests"
ctest --test-dir build --output-on-failure -j"$TEST_JOBS" --timeout 600

step "the README's install commands as written, and the package's checks"
# The block under "Installing on a real machine" but its last line (apt
# installs the package; the system test does that on a booted machine).
readme_install=$(awk '/^## Installing on a real machine/ { s = 1; next }
  s && /^```sh$/ { c = 1; next } c && /^```$/ { exit } c && !/^sudo apt install/' README.md)
[ -n "$readme_install" ] || { echo "README.md has no install commands" >&2; exit 1; }
printf '%s\n' "$readme_install"
bash -euo pipefail -c "$readme_install"
debs=(build/belvane-drucker_*_"$(dpkg --print-architecture)".deb)
if [ ${#debs[@]} != 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "not one package in build/: ${debs[*]}" >&2
  exit 1
fi
scripts/check-package.sh "${debs[0]}"

# Mostly a wait for the mirror while it makes its Debian: beside the
# sanitizer build it costs CI little time.
step "system test: the package on a booted Debian 12 (beside the sanitizer build, output below)"
tests/system/run.sh >build/system-test.log 2>&1 &
system_test=$!
# The README as written on fresh machines of both releases (the root file
# systems come from /var/cache/belvane-ci once made), then the package built
# on Debian 13 on a booted Debian 13. Mostly builds in a chroot: beside the
# sanitizer build, before any timed test shares the machine with them.
step "fresh Debian 12 and 13: the README's commands; Debian 13's package booted (beside the sanitizer build)"
tests/fresh/run.sh bookworm >build/fresh-bookworm.log 2>&1 &
fresh12=$!
(
  BV_FRESH_TESTS=1 tests/fresh/run.sh trixie &&
    BV_SYSTEM_SUITE=trixie BV_SYSTEM_MACHINE=belvane-system-trixie BV_SYSTEM_WORK=$ROOT/build/system-trixie \
      BV_SYSTEM_DEB=$(ls build/fresh-trixie/belvane-drucker_*.deb) tests/system/run.sh
) >build/fresh-trixie.log 2>&1 &
fresh13=$!
stop_background() {
  local job
  for job in ${system_test:-} ${fresh12:-} ${fresh13:-}; do kill -TERM "$job" 2>/dev/null || true; done
}
trap stop_background EXIT

step "build under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" -DBV_SANITIZE=address \
      -DBV_WERROR=ON -DBUILD_TESTING=ON -DBV_BENCH=OFF >/dev/null
cmake --build build-asan -j"$JOBS"

# Done before the sanitizer tests start, so that no test shares the machine with it.
step "system test: result"
system_rc=0
wait "$system_test" || system_rc=$?
system_test=
cat build/system-test.log
[ "$system_rc" = 0 ] || { echo "system test failed (status $system_rc)" >&2; exit 1; }

step "fresh Debian 12 and 13: result"
fresh12_rc=0 fresh13_rc=0
wait "$fresh12" || fresh12_rc=$?
wait "$fresh13" || fresh13_rc=$?
fresh12='' fresh13=''
cat build/fresh-bookworm.log build/fresh-trixie.log
[ "$fresh12_rc" = 0 ] || { echo "fresh Debian 12 failed (status $fresh12_rc)" >&2; exit 1; }
[ "$fresh13_rc" = 0 ] || { echo "fresh Debian 13 or its system test failed (status $fresh13_rc)" >&2; exit 1; }

step "tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$TEST_JOBS" --timeout 900

step "threaded tests under ThreadSanitizer"
# -O1 throughout, the tests too (at -O0 their runtime stand-in takes minutes
# over the largest job), and so no precompiled headers: with them GCC 12
# reports its false bounds warnings from inside the standard library.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DBV_SANITIZE=thread \
      -DBV_WERROR=ON -DBUILD_TESTING=ON -DBV_BENCH=OFF -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
# The threaded tests' programs (ctest also lists the fixtures they need, which are no targets).
mapfile -t threaded < <(comm -12 \
  <(ctest --test-dir build-tsan -L threaded -N | sed -nE 's/^ *Test +#[0-9]+: +//p' | sort -u) \
  <(ninja -C build-tsan -t targets all | sed -nE 's/^([A-Za-z0-9_]+): .*/\1/p' | sort -u))
if [ ${#threaded[@]} -gt 0 ]; then
  # The installed programs too: sandboxed tests run the staged install.
  cmake --build build-tsan -j"$JOBS" --target "${threaded[@]}" filter relay Belvane
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan -L threaded --output-on-failure -j"$TEST_JOBS" --timeout 900
fi

if [ -f fuzz/CMakeLists.txt ]; then
  step "fuzzers (${FUZZ_SECONDS} s each)"
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBV_FUZZ=ON -DBV_WERROR=ON \
        -DBV_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build build-fuzz -j"$JOBS" --target bv_fuzzers
  runtime_dir=$(mktemp -d)
  for f in build-fuzz/fuzz/*/fuzz_*; do
    [ -x "$f" ] || continue
    part=$ROOT/fuzz/$(basename "$(dirname "$f")")
    # A fuzzer whose inputs must be long (deep nesting, long lines) names its
    # own bound; seeds longer than the bound would be cut.
    max_len=$(cat "$part/max_len" 2>/dev/null || echo 4096)
    corpus=$(mktemp -d)
    echo "-- $(basename "$f") (max_len $max_len)"
    QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$runtime_dir \
      LSAN_OPTIONS=suppressions=$ROOT/fuzz/lsan.supp \
      "$f" -max_total_time="$FUZZ_SECONDS" -max_len="$max_len" -print_final_stats=1 \
      -artifact_prefix="$corpus/" "$corpus" "$part/seeds" 2>&1 | tail -4
    rm -rf "$corpus"
  done
  rm -rf "$runtime_dir"
fi

step "format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

step "done: all passed"
