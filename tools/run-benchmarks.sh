#!/usr/bin/env bash
# Runs every benchmark program of a build folder, one after the other, three repetitions each,
# then writes BENCHMARKS.md and the README's table of ratios from what they measured
# (tools/benchmarks-md.py). The programs' JSON results stay in <build>/bench-results.
# ORVANE_ROOM_SECONDS: the room benchmark's measured stretch (20 s here unless given).
# Each program starts only once the rest of the machine is quiet (no more than a quarter of its
# processors busy over a second), waiting up to ORVANE_BENCH_QUIET_WAIT seconds (300) for it:
# timings taken beside a build or a test run measure those.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}
results="$dir/bench-results"
rm -rf "$results"
mkdir -p "$results"
export ORVANE_ROOM_SECONDS=${ORVANE_ROOM_SECONDS:-20}

commit=$(git rev-parse --short=12 HEAD)
# Changes to anything but the two generated files mean the figures are not the commit's alone.
if [ -n "$(git status --porcelain --untracked-files=no -- . ':!BENCHMARKS.md' ':!README.md')" ]; then
  commit="$commit with uncommitted changes"
fi
started=$(date -u +%Y-%m-%dT%H:%MZ)
t0=$(date +%s)
load0=$(cut -d' ' -f1 /proc/loadavg)

# Percent of all processors busy over one second.
busy_pct() {
  local a b
  read -ra a < <(grep '^cpu ' /proc/stat)
  sleep 1
  read -ra b < <(grep '^cpu ' /proc/stat)
  local total=0 idle i
  for i in 1 2 3 4 5 6 7 8; do total=$((total + b[i] - a[i])); done
  idle=$((b[4] - a[4] + b[5] - a[5]))
  echo $((total > 0 ? 100 * (total - idle) / total : 0))
}

quiet_wait=${ORVANE_BENCH_QUIET_WAIT:-300}
busiest=0
waited=0
wait_for_quiet() {
  local t0 busy
  t0=$(date +%s)
  busy=$(busy_pct)
  while [ "$busy" -gt 25 ] && [ $(($(date +%s) - t0)) -lt "$quiet_wait" ]; do
    busy=$(busy_pct)
  done
  waited=$((waited + $(date +%s) - t0))
  if [ "$busy" -gt "$busiest" ]; then busiest=$busy; fi
}

found=0
failed=()
while IFS= read -r bench; do
  found=1
  name=$(basename "$bench")
  wait_for_quiet
  echo "== ${bench#"$dir"/}"
  if ! "$bench" --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true \
    --benchmark_counters_tabular=true \
    --benchmark_out="$results/$name.json" --benchmark_out_format=json; then
    failed+=("$name")
  fi
done < <(find "$dir" -type f -perm -u+x -name '*_bench' | sort)
if [ "$found" -eq 0 ]; then
  echo "no benchmarks built"
  exit 1
fi

minutes=$((($(date +%s) - t0 + 30) / 60))
load1=$(cut -d' ' -f1 /proc/loadavg)
cat >"$results/run.json" <<EOF
{"commit": "$commit", "command": "make bench", "started": "$started", "minutes": $minutes,
 "cpus": $(nproc), "load": ["$load0", "$load1"], "busiest_start_pct": $busiest,
 "quiet_wait_s": $waited, "room_seconds": $ORVANE_ROOM_SECONDS}
EOF
status=0
python3 tools/benchmarks-md.py "$results" "$dir" "$results/run.json" || status=1
echo "BENCHMARKS.md written: ${minutes} min, load average ${load0} to ${load1}"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  status=1
fi
exit "$status"
