#!/usr/bin/env bash
# The main job: builds kesto_heal and shows what it does.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DKESTO_TESTS=OFF -DKESTO_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target kesto_heal
./build/heal/kesto_heal || true
