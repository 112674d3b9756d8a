#!/usr/bin/env bash
# Installs what is missing, builds the demo and the mini cluster it starts
# (nothing else: no tests, no benchmarks) in the optimised tree, and runs
# the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# vorn_demo depends on vorn_minicluster, the server program it launches.
./scripts/build.sh release vorn_demo
exec build/release/testing/demo/vorn_demo "$@"
