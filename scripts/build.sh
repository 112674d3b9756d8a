#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh asan     ASan+UBSan build used by the test suite (build/asan)
#   scripts/build.sh release  optimised build, assertions on (build/release)
#   scripts/build.sh fuzz     clang, ASan+UBSan and libFuzzer targets only
#                             (build/fuzz; target vorn_fuzz_all)
#   scripts/build.sh tsan     ThreadSanitizer build of the tests (build/tsan)
# Extra arguments go to the build tool (for example a target name).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true
case "$flavour" in
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON) ;;
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=OFF) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=ON -DVORN_FUZZ=ON
                 -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=OFF -DVORN_TSAN=ON -DVORN_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 asan|release|fuzz|tsan [targets...]" >&2; exit 2 ;;
esac
args+=(-DVORN_WERROR=ON)  # CI and developers build warning-free alike
dir=build/$flavour
jobs=${VORN_JOBS:-$(nproc)}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${args[@]}"
fi
cmake --build "$dir" -j "$jobs" -- "$@"
