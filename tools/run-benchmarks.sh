#!/usr/bin/env bash
# Runs every benchmark program of a build folder, one after the other.
set -euo pipefail
dir=${1:-build/release}
found=0
while IFS= read -r bench; do
  found=1
  echo "== ${bench#"$dir"/}"
  "$bench" --benchmark_counters_tabular=true
done < <(find "$dir" -type f -perm -u+x -name '*_bench' | sort)
[ "$found" -eq 1 ] || echo "no benchmarks built"
