#!/usr/bin/env bash
# The main job: builds kesto_heal, makes a sample archive with a few bit
# errors in it, heals it, and runs a second pass that finds nothing to do.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh
cmake -S . -B build -DKESTO_TESTS=ON -DKESTO_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target kesto_heal make_sample >/dev/null
heal=$root/build/heal/kesto_heal
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "== a sample archive, with bit errors put into it"
"$root/build/tests/make_sample" sample.kesto --damage

run() {
  echo
  echo "\$ kesto_heal $*"
  local status=0
  "$heal" "$@" || status=$?
  echo "(exit status $status)"
}

echo
echo "== healing corrects the bit errors and rewrites the damaged entries"
run sample.kesto
echo
echo "== a second pass finds every entry intact and changes nothing"
run sample.kesto
echo
echo "== re-protecting everything at level 5 (t=16) into a new file"
run sample.kesto -e 5 -o stronger.kesto
