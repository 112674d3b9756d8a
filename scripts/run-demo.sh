#!/usr/bin/env bash
# Installs what is missing, builds the optimised tree and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh release
exec build/release/testing/demo/vorn_demo "$@"
