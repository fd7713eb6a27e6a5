#!/bin/bash
# Per-job cost through the relay for each relay binary given, interleaved in
# rounds so that the machine's load falls on all of them alike.
#   bench/relay/run.sh BUILD ROUNDS RELAY...
# Run inside bv-sandbox (see README.md). Prints one line per binary, size and
# round: the median of 5 repetitions.
set -euo pipefail
BUILD=$1 ROUNDS=$2
shift 2
for round in $(seq "$ROUNDS"); do
  for relay in "$@"; do
    "$BUILD/bench/relay/bench_relay" --relay="$relay" --benchmark_filter=BM_RelayJob \
      --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null |
      awk -v r="$round" -v b="$(basename "$relay")" '/_median/ { $1 = b " " $1 " round " r; print }'
  done
done
