#!/usr/bin/env bash
# Builds the fuzz flavour and runs every fuzz target for a short, bounded
# time, several at once. Prints one line per target; exits non-zero when
# any target found a crash, a leak, a sanitizer report or a slow or
# oversized input.
#
# Each target starts from a fresh corpus under $TMPDIR holding the seeds it
# writes itself (testing/fuzz/fuzz_seeds.h). A failing input is kept in
# build/fuzz/artifacts/<target>/ (crash-*, leak-*, timeout-*, oom-*), its
# log beside it; rerun it with build/fuzz/fuzz/<target> <file>.
#
# Settings (environment):
#   VORN_FUZZ_SECONDS  time per target (default 20)
#   VORN_FUZZ_JOBS     targets run at once (default VORN_JOBS, else nproc)
#   VORN_FUZZ_TARGETS  space-separated target names (default: all)
#   VORN_FUZZ_RSS_MB   memory limit per target (default 2048)
#   VORN_FUZZ_TIMEOUT  seconds one input may take (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${VORN_FUZZ_SECONDS:-20}
par=${VORN_FUZZ_JOBS:-${VORN_JOBS:-$(nproc)}}
rss=${VORN_FUZZ_RSS_MB:-2048}
per_input=${VORN_FUZZ_TIMEOUT:-10}

./scripts/build.sh fuzz vorn_fuzz_all

bindir=$root/build/fuzz/fuzz
artifacts=$root/build/fuzz/artifacts
if [ -n "${VORN_FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$VORN_FUZZ_TARGETS"
else
  # The build's list, so that the old executable of a removed target is
  # not run.
  targets=()
  while read -r t; do
    [ -n "$t" ] && targets+=("$t")
  done <"$bindir/targets.txt"
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzz: no fuzz targets"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Runs one target; writes its one-line summary to $work/<target>.line.
run_one() {
  local t=$1 bin=$bindir/$1 dir=$work/$1 out=$artifacts/$1
  mkdir -p "$dir/corpus"
  rm -rf "$out"
  mkdir -p "$out"
  local log=$out/log.txt
  if ! "$bin" --write-seeds="$dir/corpus" >"$log" 2>&1; then
    echo "$t: FAILED writing seeds (see $log)" >"$work/$t.line"
    return
  fi
  local rc=0
  # Files a target writes stay inside the work directory.
  TMPDIR=$dir "$bin" -max_total_time="$seconds" -rss_limit_mb="$rss" -timeout="$per_input" \
    -artifact_prefix="$out/" -print_final_stats=1 "$dir/corpus" >>"$log" 2>&1 || rc=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$rc" -eq 0 ]; then
    echo "$t: ok (${runs:-?} runs in ${seconds}s)" >"$work/$t.line"
    rm -rf "$out"
  else
    local found
    found=$(find "$out" -maxdepth 1 -type f ! -name log.txt | head -n 1)
    echo "$t: FAILED (exit $rc; input ${found:-none}; log $log)" >"$work/$t.line"
  fi
}

running=0
for t in "${targets[@]}"; do
  if [ ! -x "$bindir/$t" ]; then
    echo "$t: FAILED (no such target)" >"$work/$t.line"
    continue
  fi
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$par" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
for t in "${targets[@]}"; do
  line=$(cat "$work/$t.line" 2>/dev/null || echo "$t: FAILED (no result)")
  echo "$line"
  case "$line" in
    *FAILED*)
      failed=1
      log=$artifacts/$t/log.txt
      [ -f "$log" ] && tail -n 40 "$log" | sed "s/^/  $t| /"
      ;;
  esac
done
if [ "$failed" -ne 0 ]; then
  echo "run-fuzz: failures (inputs in $artifacts)" >&2
  exit 1
fi
echo "run-fuzz: all ${#targets[@]} targets clean"
