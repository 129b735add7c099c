#!/usr/bin/env bash
# Runs every test: all of them under ASan + UBSan, then the concurrent ones under TSan; then
# builds the product with Clang's lock analysis.
# Ends with one line "N passed, N failed" (", N skipped" when any were) and exits non-zero
# on any failure. A skip is never counted as a pass; a run that ends without ctest's summary
# (ctest itself failed or was killed) counts as a failure. Below that line, every test program
# that ended abnormally (a crash, an abort, a time-out) is named with the case it was running,
# so that an abort never hides behind a count.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
status=0
passed=0
failed=0
skipped=0
abnormal=()

# Counts the per-test result lines of one ctest log: "Passed", "***Skipped" and
# "***Not Run (Disabled)" are what they say; every other result ("***Failed", "***Timeout",
# "***Not Run", "***Exception: ...") is a failure.
count_results() { # <log>
  awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      if ($0 ~ /\*\*\*Skipped/ || $0 ~ /\*\*\*Not Run \(Disabled\)/) s++
      else if ($0 ~ / Passed +[0-9.]+ sec/) p++
      else f++
    }
    END { printf "%d %d %d\n", p, f, s }' "$1"
}

# The results of one ctest log that are no verdict of the test itself: the program crashed
# ("***Exception: ..."), aborted ("Subprocess aborted", "Child aborted"), was killed at its
# time-out ("***Timeout") or never ran. One line each: "<ctest name>\t<result>".
abnormal_results() { # <log>
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.* *(.*[^ ]) +[0-9.]+ sec$/\1\t\2/p' "$1" |
    grep -vE $'\t''(Passed|\*\*\*Failed|\*\*\*Skipped|\*\*\*Not Run \(Disabled\))$'
}

# "<program> (<case>: <result>)" for each abnormal result, the program found through ctest.
name_programs() { # <build dir> <abnormal results file>
  python3 - "$@" <<'PY'
import json, os, subprocess, sys
build, results = sys.argv[1], sys.argv[2]
programs = {}
try:
    shown = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                           capture_output=True, text=True, check=True).stdout
    for test in json.loads(shown).get("tests", []):
        if test.get("command"):
            programs[test["name"]] = os.path.basename(test["command"][0])
except (OSError, subprocess.CalledProcessError, ValueError):
    pass
for line in open(results):
    name, _, result = line.rstrip("\n").partition("\t")
    print(f"{programs.get(name, name)} ({name}: {result})")
PY
}

run_ctest() { # <build dir> [ctest args...]
  local dir=$1; shift
  local log
  log=$(mktemp)
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs" --timeout 600 "$@" 2>&1 |
    tee "$log"
  local rc=${PIPESTATUS[0]}
  local p f s total
  read -r p f s < <(count_results "$log")
  total=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 |
    sed -E 's/.*out of ([0-9]+).*/\1/')
  if [ -z "$total" ] || [ "$total" -ne $((p + f + s)) ]; then
    echo "run-tests: ctest in $dir ended without a complete summary (exit code $rc):" >&2
    tail -n 20 "$log" >&2
    f=$((f + 1))
  fi
  local odd
  odd=$(mktemp)
  abnormal_results "$log" >"$odd"
  if [ -s "$odd" ]; then
    while IFS= read -r line; do abnormal+=("$line"); done < <(name_programs "$dir" "$odd")
  fi
  rm -f "$odd"
  passed=$((passed + p))
  failed=$((failed + f))
  skipped=$((skipped + s))
  rm -f "$log"
  [ "$rc" -eq 0 ] && [ "$f" -eq 0 ] || status=1
}

# A build that fails counts as one failure; the other build still runs its tests.
build_and_run() { # <preset> <build target> [ctest args...]
  local preset=$1 target=$2; shift 2
  if cmake --preset "$preset" >/dev/null &&
    cmake --build "build/$preset" -j"$jobs" --target "$target"; then
    run_ctest "build/$preset" "$@"
  else
    echo "run-tests: the $preset build failed" >&2
    failed=$((failed + 1))
    status=1
  fi
}

# The product (not its tests) built with Clang, whose lock analysis turns a field touched
# without the lock that guards it into a build error. It runs nothing; a failed build counts as
# one failure.
build_only() { # <preset> <build target>...
  local preset=$1; shift
  if ! { cmake --preset "$preset" >/dev/null &&
    cmake --build "build/$preset" -j"$jobs" --target "$@"; }; then
    echo "run-tests: the $preset build failed" >&2
    failed=$((failed + 1))
    status=1
  fi
}

build_and_run asan all
build_and_run tsan tsan-tests -L tsan
build_only clang-tsa orvane-desktop kp_client OrvaneAudio

summary="${passed} passed, ${failed} failed"
[ "$skipped" -eq 0 ] || summary+=", ${skipped} skipped"
echo
echo "$summary"
for line in "${abnormal[@]}"; do echo "ended abnormally: $line"; done
[ "$passed" -gt 0 ] || status=1
exit $status
