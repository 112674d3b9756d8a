#!/usr/bin/env bash
# Fails when the shared library exports anything but its external interfaces
# (the hdfs* C API and the Java_* natives). A library that exported a libc or
# pthread name would take those calls over for the whole host process.
set -euo pipefail
lib=${1:?usage: check-exports.sh libVornClient.so}
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' \
  | grep -v -E '^(hdfs[A-Za-z0-9_]*|Java_[A-Za-z0-9_]+|JNI_OnLoad|JNI_OnUnload|_init|_fini|_edata|_end|__bss_start)$' || true)
if [ -n "$bad" ]; then
  echo "unexpected exported symbols:" >&2
  echo "$bad" | head -50 >&2
  exit 1
fi
echo "exports ok: $(nm -D --defined-only "$lib" | wc -l) symbols"
