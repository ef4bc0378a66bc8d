#!/usr/bin/env bash
# Builds kesto and runs the whole test suite twice: in the normal build and in
# a build with AddressSanitizer and UndefinedBehaviorSanitizer; then the tests
# of threaded code (names with Pipeline, Threads or Parallel) in a build with
# ThreadSanitizer; then runs every fuzz target for a short bounded time
# (FUZZ_SECONDS each, default 20, or 10 on a machine of fewer than 8 CPUs,
# where the targets take turns on few cores; scripts/fuzz.sh runs them for longer).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

# The normal build keeps the benchmarks (the default, which build/ keeps in
# its cache for the README's build/bench/ programs): they are compiled on
# every run, so they never stop building; the sanitizer builds leave them out.
echo "== normal build"
run_suite build -DKESTO_BENCH=ON
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_suite build-asan -DKESTO_BENCH=OFF -DKESTO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "== ThreadSanitizer build, threaded tests"
# ThreadSanitizer maps its shadow memory at fixed addresses, which kernels with
# a high mmap randomisation (vm.mmap_rnd_bits above 28) can collide with
# ("unexpected memory mapping").  Without address randomisation, which setarch
# turns off for this command and its children, it works on every kernel.
# The build runs under it too: test discovery starts the test programs.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi
cmake -S . -B build-tsan -DKESTO_BENCH=OFF -DKESTO_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "${no_aslr[@]}" bash -c '
  set -euo pipefail
  cmake --build build-tsan -j "$1"
  cd build-tsan && ctest --output-on-failure -j "$1" -R "Pipeline|Threads|Parallel"' _ "$jobs"
fuzz_seconds=${FUZZ_SECONDS:-$([ "$jobs" -ge 8 ] && echo 20 || echo 10)}
echo "== fuzz targets, $fuzz_seconds s each"
# One target per core at a time: on two cores the fuzz phase takes half as long.
FUZZ_JOBS=${FUZZ_JOBS:-$jobs} bash scripts/fuzz.sh "$fuzz_seconds"
