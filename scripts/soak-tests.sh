#!/usr/bin/env bash
# Soak: runs the whole CTest suite N times in a row on a machine
# oversubscribed twice over, to shake out tests that pass only when the
# machine is idle or the tests run in one order. While it runs, a burner of
# its own spins one loop per core and CTest starts two tests per core, in a
# random order each run. Reports every run's failures and a total; exits
# non-zero if any run failed. Not part of the default CI run (run-tests.sh).
#
#   scripts/soak-tests.sh N [build-dir]      (build-dir: build/asan)
#
# The build directory must be built already (scripts/build.sh asan). Each
# run's CTest output is kept in $TMPDIR/vorn-soak.XXXX/run-<i>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-}
dir=${2:-build/asan}
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 N [build-dir]" >&2
  exit 2
fi
if [ ! -f "$dir/CTestTestfile.cmake" ]; then
  echo "soak-tests: $dir is not a built CTest tree (scripts/build.sh asan)" >&2
  exit 2
fi

cores=$(nproc)
jobs=$((2 * cores))
logs=$(mktemp -d "${TMPDIR:-/tmp}/vorn-soak.XXXXXX")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The burner: one busy loop per core, each its own process so that the
# loops spin in parallel. Only these ids are ended at exit.
burners=()
stop_burners() {
  for pid in "${burners[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${burners[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  burners=()
}
trap stop_burners EXIT
trap 'exit 130' INT TERM
for _ in $(seq "$cores"); do
  (trap - EXIT INT TERM; while :; do :; done) &
  burners+=("$!")
done
echo "soak-tests: $runs run(s) of $dir, ctest -j $jobs, $cores burner loop(s); logs in $logs"

failed_runs=0
total_failures=0
for i in $(seq "$runs"); do
  log=$logs/run-$i.log
  start=$(date +%s)
  if ctest --test-dir "$dir" -j "$jobs" --schedule-random --timeout 300 \
      --output-on-failure >"$log" 2>&1; then
    rc=0
  else
    rc=$?
  fi
  secs=$(($(date +%s) - start))
  # CTest lists the failed tests after "The following tests FAILED:".
  failures=$(sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' || true)
  n=0
  [ -n "$failures" ] && n=$(printf '%s\n' "$failures" | wc -l)
  if [ "$rc" -ne 0 ] && [ "$n" -eq 0 ]; then
    n=1
    failures="    (ctest exited $rc without a list of failed tests; see $log)"
  fi
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$log" | tail -1 || true)
  echo "run $i/$runs: ${secs}s, $n failure(s)${summary:+ ($summary)}"
  if [ "$n" -gt 0 ]; then
    printf '%s\n' "$failures"
    failed_runs=$((failed_runs + 1))
    total_failures=$((total_failures + n))
  fi
done

echo "soak-tests: $runs run(s), $failed_runs with failures, $total_failures failure(s) in all"
[ "$failed_runs" -eq 0 ]
