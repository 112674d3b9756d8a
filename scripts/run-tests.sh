#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ suite under
# ASan+UBSan, then the checks and Java tests against the optimised build,
# then the table client's suites under ThreadSanitizer, then a short run of
# every fuzz target.
# Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=${VORN_JOBS:-$(nproc)}

./scripts/build.sh asan
# Leak checks stay on; a test that needs another setting says so itself.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 300

./scripts/build.sh release
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 300 -L release

# The table client's caches, frame, calls, put buffers and bulk loader, and the caches
# under them, under ThreadSanitizer, in one process as their threads meet. Only these:
# the transport's wake-up word pairs with fences, which it does not model.
./scripts/build.sh tsan core_tests table_tests bulk_tests jni_tests vorn_minicluster
for t in core table bulk jni; do
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    build/tsan/fs/client/fileclient/cc/$t/${t}_tests \
    --gtest_filter='TabletCacheTest.*:SchemaCacheTest.*:TableRpcTest.*:TableInodeTest.*:TableClusterTest.*:TableAdminTest.*:ScannerTest.*:RowOpsTest.*:MutationCodecTest.*:PutBufferTest.*:PutBufferClusterTest.*:SchemaRefreshWalk.*:InodeTableTest.*:FidCacheTest.*:CidCacheTest.*:BulkLoaderClusterTest.*:BulkLoaderPlan.*:JavaRowClusterTest.*:ScanNativesTest.*'
done

./scripts/run-fuzz.sh
echo "run-tests: all tests passed"
