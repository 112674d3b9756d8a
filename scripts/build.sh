#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh asan     ASan+UBSan build used by the test suite (build/asan)
#   scripts/build.sh release  optimised build, assertions on (build/release)
# Extra arguments go to the build tool (for example a target name).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true
case "$flavour" in
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON) ;;
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=OFF) ;;
  *) echo "usage: $0 asan|release [targets...]" >&2; exit 2 ;;
esac
args+=(-DVORN_WERROR=ON)  # CI and developers build warning-free alike
dir=build/$flavour
jobs=${VORN_JOBS:-$(nproc)}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${args[@]}"
fi
cmake --build "$dir" -j "$jobs" -- "$@"
