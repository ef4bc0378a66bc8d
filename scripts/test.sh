#!/usr/bin/env bash
# Builds kesto and runs the whole test suite twice: in the normal build and in
# a build with AddressSanitizer and UndefinedBehaviorSanitizer; then runs
# every fuzz target for a short bounded time (FUZZ_SECONDS each, default 20;
# scripts/fuzz.sh runs them for longer).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DKESTO_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

echo "== normal build"
run_suite build
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_suite build-asan -DKESTO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "== fuzz targets, ${FUZZ_SECONDS:-20} s each"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
