#!/usr/bin/env bash
# Runs every test: all of them under ASan + UBSan, then the concurrent ones under TSan.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
status=0
passed=0
failed=0

run_ctest() { # <build dir> [ctest args...]
  local dir=$1; shift
  local log
  log=$(mktemp)
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    local total fails
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    fails=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - fails))
    failed=$((failed + fails))
  fi
  rm -f "$log"
  [ "$rc" -eq 0 ] || status=1
}

cmake --preset asan >/dev/null && cmake --build build/asan -j"$jobs" || exit 1
run_ctest build/asan

cmake --preset tsan >/dev/null && cmake --build build/tsan -j"$jobs" --target tsan-tests || exit 1
run_ctest build/tsan -L tsan

echo
echo "${passed} passed, ${failed} failed"
[ "$passed" -gt 0 ] || status=1
exit $status
