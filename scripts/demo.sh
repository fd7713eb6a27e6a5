#!/bin/bash
# The main job: installs what it needs, builds, and prints a sample PDF through a
# private CUPS scheduler, the installed filter, the reference relay and the agent
# with the reference runtime, inside the sandbox; shows the job, the outbox and a
# screenshot of the agent window (build/tests/demo/demo-window.png).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$(nproc)"
rm -rf build/stage
DESTDIR=$PWD/build/stage cmake --install build >/dev/null
exec tests/sandbox/bv-sandbox --stage build/stage -- build/tests/demo/demo_print "$PWD/build/tests/demo/demo-window.png"
