#!/bin/bash
# The filter's hand-off against the baseline, both as lp on alice's relay
# socket with a sink relay, inside bv-sandbox (the filter's paths are fixed):
#   tests/sandbox/bv-sandbox --stage BUILD/stage -- bench/filter/run.sh BUILD [OUT-DIR]
# Prints hyperfine's table and GNU time's peak memory per command. ROUNDS=N
# runs hyperfine N times with RUNS runs of each command per round, so that
# the commands take turns while the machine's load changes, and adds a table
# of all rounds pooled (mean, median, p95, and the median's ratio to the
# streaming baseline on the same document). BEFORE=<filter> adds an older
# build, ALSO="label=<filter> ..." more builds, each on both documents.
# HOSTILE=1 instead runs the filter (and BEFORE) once on each hostile
# document and on the largest legitimate ones, with GNU time's peak memory,
# CPU and exit status.
set -euo pipefail
BUILD=$(readlink -f "$1")
OUT=${2:-$BV_SANDBOX/bench-out}
[ -n "${BV_SANDBOX:-}" ] || { echo "run inside tests/sandbox/bv-sandbox" >&2; exit 2; }
mkdir -p "$OUT"

mkdir -m 0755 -p /var/tmp/com.belvane.printer
printf '0b6f6c1e-9a1d-4c7e-8f3a-2d5b7c9e1f00\n' > /opt/belvane/users/1001
# bob is set up but has no relay socket: his job ends, quietly, where the
# filter would connect, which times the filter's start-up alone.
cp /opt/belvane/users/1001 /opt/belvane/users/1002
chmod 0644 /opt/belvane/users/1001 /opt/belvane/users/1002

# Fixtures and the baseline where lp can reach them.
FIX=$BV_SANDBOX/bench-fixtures BIN=$BV_SANDBOX/bench-bin
mkdir -m 0755 -p "$FIX" "$BIN"
"$BUILD/tests/filter/fixtures/bv_make_pdf_fixtures" "$FIX" 20971520 ${HOSTILE:+--hostile}
chmod 0644 "$FIX"/*.pdf
install -m 0755 "$BUILD/bench/filter/bv_filter_baseline" "$BIN/"

"$BUILD/bench/filter/bv_sink_relay" &
SINK=$!
trap 'kill $SINK' EXIT
for _ in $(seq 100); do [ -S /var/tmp/com.belvane.printer/cups-1001.sock ] && break; sleep 0.05; done

AS_LP="setpriv --reuid=lp --regid=lp --clear-groups env -i PRINTER=Belvane-1001"
OPTIONS=job-uuid=urn:uuid:3f2504e0-4f89-11d3-9a0c-0305e82c3301
FILTER="$AS_LP /usr/lib/cups/filter/belvane 42 alice Bench 1 $OPTIONS"
BASE="$AS_LP $BIN/bv_filter_baseline"

# name|command pairs; BEFORE=<other filter build> adds it for an A/B comparison.
RUNS_OF=(
  "filter 1 page|$FILTER $FIX/OnePage.pdf"
  "baseline 1 page|$BASE $FIX/OnePage.pdf"
  "filter 20 MiB|$FILTER $FIX/padded.pdf"
  "baseline 20 MiB|$BASE $FIX/padded.pdf"
  "baseline --hold 20 MiB|$BASE --hold $FIX/padded.pdf"
  "filter 20 MiB damaged|$FILTER $FIX/padded-damaged.pdf"
)
JOB_ARGS=${FILTER#"$AS_LP /usr/lib/cups/filter/belvane "}
if [ -n "${BEFORE:-}" ]; then
  install -m 0755 "$BEFORE" "$BIN/belvane-before"
  OLD="$AS_LP $BIN/belvane-before $JOB_ARGS"
  RUNS_OF+=("before: filter 1 page|$OLD $FIX/OnePage.pdf" "before: filter 20 MiB|$OLD $FIX/padded.pdf")
fi
for variant in ${ALSO:-}; do
  label=${variant%%=*}
  install -m 0755 "${variant#*=}" "$BIN/belvane-$label"
  cmd="$AS_LP $BIN/belvane-$label $JOB_ARGS"
  RUNS_OF+=("$label: filter 1 page|$cmd $FIX/OnePage.pdf" "$label: filter 20 MiB|$cmd $FIX/padded.pdf")
done
if [ -n "${HOSTILE:-}" ]; then
  # One run each: the figures show a bound holding, not a speed.
  printf '| document | filter | peak RSS [KiB] | CPU [s] | wall [s] | exit |\n|:---|:---|---:|---:|---:|---:|\n'
  for f in "$FIX"/hostile-*.pdf "$FIX/padded.pdf" "$FIX/padded-damaged.pdf" "$FIX/many-pages.pdf"; do
    name=$(basename "$f" .pdf)
    for which in filter ${BEFORE:+before}; do
      cmd="$FILTER"
      [ "$which" = before ] && cmd="$OLD"
      # shellcheck disable=SC2086 # the command is meant to be split into words
      /usr/bin/time -q -o "$OUT/time.txt" -f '%M %U %S %e %x' timeout 300 $cmd "$f" 2>/dev/null || true
      read -r rss user sys wall status < "$OUT/time.txt"
      printf '| %s | %s | %s | %.2f | %s | %s |\n' "${name#hostile-}" "$which" "$rss" \
        "$(awk "BEGIN { print $user + $sys }")" "$wall" "$status"
    done
  done | tee "$OUT/hostile.md"
  exit 0
fi

ARGS=()
for r in "${RUNS_OF[@]}"; do ARGS+=(-n "${r%%|*}" "${r#*|}"); done
# Each filter build from exec to where it would connect (exit status 1 expected).
BOB="setpriv --reuid=lp --regid=lp --clear-groups env -i PRINTER=Belvane-1002"
TO_CONNECT=(-n "filter to connect" "$BOB /usr/lib/cups/filter/belvane 42 bob Bench 1 $OPTIONS"
            -n "setpriv and env alone (/bin/true)" "$BOB /bin/true")
for b in "$BIN"/belvane-*; do
  [ -e "$b" ] || continue
  label=${b#"$BIN/belvane-"}
  TO_CONNECT+=(-n "$label: filter to connect" "$BOB $b 42 bob Bench 1 $OPTIONS")
done
for round in $(seq "${ROUNDS:-1}"); do
  hyperfine -N --warmup 10 --runs "${RUNS:-100}" --export-markdown "$OUT/hyperfine.md" \
    --export-json "$OUT/round-$round.json" "${ARGS[@]}"
  hyperfine -N -i --warmup 10 --runs "${RUNS:-100}" --export-markdown "$OUT/to-connect.md" \
    --export-json "$OUT/round-$round-to-connect.json" "${TO_CONNECT[@]}"
done

echo "peak memory (max RSS, KiB; median of 11 runs):"
for r in "${RUNS_OF[@]}"; do
  # shellcheck disable=SC2086 # the command is meant to be split into words
  rss=$(for _ in $(seq 11); do /usr/bin/time -f %M ${r#*|} 2>&1 >/dev/null | tail -1; done |
        sort -n | sed -n 6p)
  printf '%8s  %s\n' "$rss" "${r%%|*}"
done | tee "$OUT/rss.txt"
cat "$OUT/hyperfine.md" "$OUT/to-connect.md"
if [ "${ROUNDS:-1}" -gt 1 ]; then
  echo "all ${ROUNDS} rounds pooled:"
  python3 - "$OUT"/round-*.json <<'PY' | tee "$OUT/pooled.md"
import json, statistics, sys
runs = {}
for path in sys.argv[1:]:
    for r in json.load(open(path))["results"]:
        runs.setdefault(r["command"], []).extend(t * 1000 for t in r["times"])
def p95(ts):
    ts = sorted(ts)
    return ts[min(len(ts) - 1, round(0.95 * (len(ts) - 1)))]
def ratio(name, ts):
    if "to connect" in name or "alone" in name:
        return "-"
    base = statistics.median(runs["baseline 1 page" if "1 page" in name else "baseline 20 MiB"])
    return f"{statistics.median(ts) / base:.2f}x"
print("| Command | Runs | Mean [ms] | Median [ms] | p95 [ms] | Min [ms] | Median / streaming baseline |")
print("|:---|---:|---:|---:|---:|---:|---:|")
for name, ts in runs.items():
    print(f"| {name} | {len(ts)} | {statistics.mean(ts):.1f} ± {statistics.stdev(ts):.1f} | "
          f"{statistics.median(ts):.1f} | {p95(ts):.1f} | {min(ts):.1f} | {ratio(name, ts)} |")
PY
fi
