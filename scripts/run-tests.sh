#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ suite under
# ASan+UBSan, then the checks and Java tests against the optimised build,
# then the client's suites under ThreadSanitizer, then a short run of every
# fuzz target. The soak (scripts/soak-tests.sh) is not part of it.
# Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=${VORN_JOBS:-$(nproc)}

./scripts/build.sh asan
# Leak checks stay on; a test that needs another setting says so itself.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# In a random order each run: no test may depend on the ones before it.
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 300 --schedule-random

./scripts/build.sh release
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 300 -L release \
  --schedule-random

# The whole client under ThreadSanitizer: the client core (read path, write
# buffers and flushers, open and close, caches), the table client, the bulk
# loader, the C API and the natives' C++ suites. Each binary runs as one
# process, so that the threads of its suites meet, in a shuffled order; the
# binaries run side by side. The seed is fixed so that a run repeats;
# VORN_TSAN_SEED picks another.
tsan_bins=(core/core_tests table/table_tests bulk/bulk_tests jni/jni_tests libhdfs/hdfs_tests)
./scripts/build.sh tsan "${tsan_bins[@]##*/}" vorn_minicluster
tsan_logs=$(mktemp -d "${TMPDIR:-/tmp}/vorn-tsan.XXXXXX")
tsan_pids=()
for b in "${tsan_bins[@]}"; do
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    build/tsan/fs/client/fileclient/cc/$b --gtest_shuffle --gtest_random_seed="${VORN_TSAN_SEED:-7}" \
    >"$tsan_logs/${b##*/}.log" 2>&1 &
  tsan_pids+=("$!")
done
tsan_failed=0
for i in "${!tsan_bins[@]}"; do
  if ! wait "${tsan_pids[$i]}"; then
    b=${tsan_bins[$i]##*/}
    echo "run-tests: $b failed under ThreadSanitizer:" >&2
    tail -n 200 "$tsan_logs/$b.log" >&2
    tsan_failed=1
  fi
done
[ "$tsan_failed" -eq 0 ]
rm -rf "$tsan_logs"

./scripts/run-fuzz.sh
echo "run-tests: all tests passed"
