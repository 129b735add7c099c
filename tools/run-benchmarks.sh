#!/usr/bin/env bash
# Runs every benchmark program of a build folder, one after the other, three repetitions each,
# then writes BENCHMARKS.md and the README's table of ratios from what they measured
# (tools/benchmarks-md.py). The programs' JSON results stay in <build>/bench-results.
# ORVANE_ROOM_SECONDS: the room benchmark's measured stretch (20 s here unless given).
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

found=0
failed=()
while IFS= read -r bench; do
  found=1
  name=$(basename "$bench")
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
 "cpus": $(nproc), "load": ["$load0", "$load1"], "room_seconds": $ORVANE_ROOM_SECONDS}
EOF
status=0
python3 tools/benchmarks-md.py "$results" "$dir" "$results/run.json" || status=1
echo "BENCHMARKS.md written: ${minutes} min, load average ${load0} to ${load1}"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  status=1
fi
exit "$status"
