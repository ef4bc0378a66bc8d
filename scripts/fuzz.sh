#!/usr/bin/env bash
# Runs the libFuzzer targets of fuzz/ for a bounded time each:
#
#   bash scripts/fuzz.sh [seconds per target] [target...]
#
# Defaults: 600 s, every target.  The targets are built with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz/.  Each run
# starts from the committed seeds (fuzz/corpus/<target>) and from what
# earlier runs found (build-fuzz/corpus/<target>, where new inputs go; the
# committed seeds are never written).  FUZZ_JOBS=n runs n targets at once
# (default 1).  A crash, a broken property, a leak, a timeout (30 s per
# input) or an input that needs more than 2 GiB ends in a file under
# build-fuzz/findings/ and a non-zero exit status.  One line per target
# gives executions, time and peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
bash scripts/deps.sh --fuzz

build=build-fuzz
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-8}" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzzer.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
mkdir -p "$build/corpus" "$build/findings" "$build/logs"

dict_of() {
  case $1 in
    scan_fuzzer | heal_fuzzer | salvage_fuzzer | mount_ops_fuzzer) echo fuzz/archive.dict ;;
    *) [ -f "fuzz/$1.dict" ] && echo "fuzz/$1.dict" ;;
  esac
}

run_target() {
  local t=$1 log="$build/logs/$1.log" dict
  mkdir -p "$build/corpus/$t"
  dict=$(dict_of "$t" || true)
  local args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=8192
              -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/findings/$t-")
  [ -n "$dict" ] && args+=(-dict="$dict")
  local status=0
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/$t" "${args[@]}" "$build/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  local runs rss
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
  if [ "$status" -eq 0 ]; then
    echo "$t: ${runs:-?} executions in ${seconds} s, peak ${rss:-?} MiB, no finding"
  else
    echo "$t: FINDING after ${runs:-?} executions (status $status); log $log:"
    grep -E 'property broken|ERROR:|SUMMARY:|Test unit written' "$log" | head -20
    return 1
  fi
}

failed=0
jobs=${FUZZ_JOBS:-1}
pids=()
for t in "${targets[@]}"; do
  run_target "$t" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
