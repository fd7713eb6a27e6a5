#!/bin/sh
# The idle agent: CPU time over a minute and resident memory after start.
# Usage: bench/agent/idle.sh <build dir>   (runs Belvane --background with a
# private HOME, Qt offscreen, the build tree's resources).
set -eu
build=${1:?build dir}
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
mkdir -m 700 "$dir/run"
HOME=$dir XDG_DATA_HOME=$dir/data XDG_RUNTIME_DIR=$dir/run QT_QPA_PLATFORM=offscreen \
  "$build/agent/Belvane" --background &
pid=$!
sleep 5
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
before=$(ticks)
sleep 60
after=$(ticks)
echo "resident after start: ${rss} kB"
echo "CPU over 60 s: $(( (after - before) * 1000 / hz )) ms ($((after - before)) ticks of 1/${hz} s)"
