#!/usr/bin/env bash
# End-to-end figures of kesto_heal, each paired with the floor it is held
# against, in one run:
#   scrub    kesto_heal on a clean 1 GiB archive (level 4)   vs  cp + sync
#   heal     the same archive with one bit error per codeword vs  cp + sync
#   re-encode -e 6 of an archive of lzip members (level 4)   vs  lzip.lzip -d -c
#   peak RSS of each kesto_heal run                           vs  5 S + 40 MiB
# Archives come from bench/e2e_make with a fixed seed.  Timings by hyperfine
# (installed with apt-get when missing and running as root), else by
# /usr/bin/time over a few runs.
#
#   bash bench/e2e.sh [scrub MiB, default 1024] [lzip data MiB, default 512] [runs, default 5]
#                     [kesto_heal to measure instead of this tree's, e.g. an older build]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scrub_mib=${1:-1024}
lzip_mib=${2:-512}
runs=${3:-5}
seed=20240601

if ! command -v hyperfine >/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y hyperfine >/dev/null 2>&1 || true
  fi
fi
for tool in lzip.lzip /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "e2e.sh: $tool is missing (apt-get install lzip time)" >&2; exit 1; }
done

build=$root/build-e2e
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTO_TESTS=OFF -DKESTO_BENCH=ON >/dev/null
cmake --build "$build" -j 8 --target kesto_heal e2e_make >/dev/null
heal=${4:-$build/heal/kesto_heal}
make=$build/bench/e2e_make

work=$(mktemp -d "${TMPDIR:-/tmp}/kesto-e2e-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "building archives in $work (seed $seed)" >&2
S_clean=$("$make" raw "$work/clean.kesto" "$scrub_mib" "$seed")
S_damaged=$("$make" damage "$work/clean.kesto" "$work/damaged.kesto")
S_lz=$("$make" lzip "$work/lz.kesto" "$lzip_mib" "$seed" "$work/members.lz")

# Mean seconds of a command over $runs runs after one warm-up.
declare -A mean
measure() {
  local key=$1 cmd=$2
  if command -v hyperfine >/dev/null; then
    hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/$key.json" "$cmd" >/dev/null 2>&1 ||
      hyperfine --warmup 1 --runs "$runs" --export-json "$work/$key.json" "$cmd" >/dev/null
    mean[$key]=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['results'][0]['mean'])" "$work/$key.json")
  else
    bash -c "$cmd" >/dev/null
    local total=0 s
    for _ in $(seq "$runs"); do
      /usr/bin/time -o "$work/time.txt" -f %e bash -c "$cmd" >/dev/null 2>&1
      s=$(tail -1 "$work/time.txt")
      total=$(python3 -c "print($total + $s)")
    done
    mean[$key]=$(python3 -c "print($total / $runs)")
  fi
}

# Peak resident memory of a command in KiB.
peak_kib() {
  /usr/bin/time -o "$work/rss.txt" -f %M "$@" >/dev/null 2>&1 || true
  tail -1 "$work/rss.txt"
}

out=$work/out.kesto
copy=$work/copy.kesto
measure copy "bash -c 'cp $work/clean.kesto $copy && sync $copy'"
measure scrub "$heal $work/clean.kesto -o $out"
measure heal "$heal $work/damaged.kesto -o $out"
measure lzip "bash -c 'lzip.lzip -d -c $work/members.lz >/dev/null'"
measure reencode "$heal $work/lz.kesto -e 6 -o $out"

rss_scrub=$(peak_kib "$heal" "$work/clean.kesto" -o "$out")
rss_heal=$(peak_kib "$heal" "$work/damaged.kesto" -o "$out")
rss_reencode=$(peak_kib "$heal" "$work/lz.kesto" -e 6 -o "$out")

python3 - "$scrub_mib" "$lzip_mib" "$S_clean" "$S_damaged" "$S_lz" "${mean[copy]}" "${mean[scrub]}" \
  "${mean[heal]}" "${mean[lzip]}" "${mean[reencode]}" "$rss_scrub" "$rss_heal" "$rss_reencode" <<'EOF'
import sys
a = sys.argv[1:]
scrub_mib, lzip_mib = int(a[0]), int(a[1])
S_clean, S_damaged, S_lz = (int(x) for x in a[2:5])
copy, scrub, heal, lz, reenc = (float(x) for x in a[5:10])
rss = [int(x) for x in a[10:13]]
print(f"| run | time | floor | floor time | ratio | target |")
print(f"|---|---|---|---|---|---|")
print(f"| scrub, clean {scrub_mib} MiB, level 4 | {scrub:.3f} s | cp + sync | {copy:.3f} s | {scrub/copy:.2f}x | 1.30x |")
print(f"| heal, 1 bit error per codeword | {heal:.3f} s | cp + sync | {copy:.3f} s | {heal/copy:.2f}x | 1.50x |")
print(f"| re-encode -e 6, lzip members of {lzip_mib} MiB | {reenc:.3f} s | lzip.lzip -d -c | {lz:.3f} s | {reenc/lz:.2f}x | 1.15x |")
for name, kib, S in (("scrub", rss[0], S_clean), ("heal", rss[1], S_damaged), ("re-encode", rss[2], S_lz)):
    limit = 5 * S + 40 * 2**20
    print(f"| peak RSS, {name} (S = {S/2**20:.2f} MiB) | {kib/1024:.1f} MiB | 5 S + 40 MiB | {limit/2**20:.1f} MiB | {kib*1024/limit:.2f}x | 1.00x |")
EOF
