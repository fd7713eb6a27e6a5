#!/bin/bash
# The main job: installs what it needs, builds, and prints a sample PDF through a
# private CUPS scheduler and the installed filter to a scripted relay, inside the
# sandbox, showing what was handed over and the job's final state.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
rm -rf build/stage
DESTDIR=$PWD/build/stage cmake --install build >/dev/null
exec tests/sandbox/bv-sandbox --stage build/stage -- build/tests/demo/demo_print
