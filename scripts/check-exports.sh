#!/usr/bin/env bash
# Fails when the shared library exports anything but its external interfaces
# (the hdfs* C API and the Java_* natives). A library that exported a libc or
# pthread name would take those calls over for the whole host process.
#   check-exports.sh libVornClient.so [hdfs.h]
# With the header, the exported hdfs* names must also be exactly the
# functions the header declares: a program written against it must link.
set -euo pipefail
lib=${1:?usage: check-exports.sh libVornClient.so [hdfs.h]}
header=${2:-}
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' \
  | grep -v -E '^(hdfs[A-Za-z0-9_]*|Java_[A-Za-z0-9_]+|JNI_OnLoad|JNI_OnUnload|_init|_fini|_edata|_end|__bss_start)$' || true)
if [ -n "$bad" ]; then
  echo "unexpected exported symbols:" >&2
  echo "$bad" | head -50 >&2
  exit 1
fi
if [ -n "$header" ]; then
  declared=$(grep -o -E '\bhdfs[A-Z][A-Za-z0-9]*\(' "$header" | tr -d '(' | sort -u)
  exported=$(nm -D --defined-only "$lib" | awk '$2 == "T" {print $3}' | grep -E '^hdfs' | sort -u || true)
  if [ "$declared" != "$exported" ]; then
    echo "hdfs* exports differ from $header (< declared only, > exported only):" >&2
    diff <(echo "$declared") <(echo "$exported") >&2 || true
    exit 1
  fi
  n=$(echo "$declared" | wc -l)
  if [ "$n" -ne 52 ]; then
    echo "$header declares $n hdfs* functions, the C API has 52" >&2
    exit 1
  fi
fi
echo "exports ok: $(nm -D --defined-only "$lib" | wc -l) symbols"
