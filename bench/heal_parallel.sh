#!/usr/bin/env bash
# kesto_heal on every core, side by side with its floors and, when given, an
# older build, in one run:
#   scrub      a clean 1 GiB archive (entries of 200 KiB .. 6 MiB, level 4)  vs  cp + sync
#   heal       the same with one bit error in every codeword                 vs  cp + sync
#   heal, one entry   one entry of 1 GiB with a bit error in every codeword  vs  cp + sync
#   re-encode  -e 6 of an archive of lzip members        vs  one-thread lzip.lzip -d -c
#   re-encode on one CPU (taskset), the sequential figure
#   peak RSS of every run                                 vs  256 MiB + 64 MiB per thread
# Archives come from bench/e2e_make with a fixed seed, in a temporary folder
# on the disk ($TMPDIR, else /tmp), where both the copy and the heal commit to
# stable storage.  Timings by hyperfine.
#
#   bash bench/heal_parallel.sh [scrub MiB, default 1024] [lzip data MiB, default 512]
#                               [runs, default 3] [an older kesto_heal to compare with]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scrub_mib=${1:-1024}
lzip_mib=${2:-512}
runs=${3:-3}
older=${4:-}
seed=20240601

for tool in hyperfine lzip.lzip /usr/bin/time taskset python3; do
  command -v "$tool" >/dev/null || { echo "heal_parallel.sh: $tool is missing" >&2; exit 1; }
done

build=$root/build-e2e
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTO_TESTS=OFF -DKESTO_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target kesto_heal e2e_make >/dev/null
heal=$build/heal/kesto_heal
make=$build/bench/e2e_make
threads=$(nproc)

work=$(mktemp -d "${TMPDIR:-/tmp}/kesto-heal-parallel-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "building archives in $work (seed $seed, $threads CPUs)" >&2
"$make" raw "$work/clean.kesto" "$scrub_mib" "$seed" >/dev/null
"$make" damage "$work/clean.kesto" "$work/damaged.kesto" >/dev/null
"$make" one "$work/one.kesto" "$scrub_mib" "$seed" >/dev/null
"$make" damage "$work/one.kesto" "$work/one-damaged.kesto" >/dev/null
rm "$work/one.kesto"
"$make" lzip "$work/lz.kesto" "$lzip_mib" "$seed" "$work/members.lz" >/dev/null

declare -A mean rss
# Mean seconds of a shell command over $runs runs after one warm-up, and its
# peak RSS (of the last program it runs, which the shell execs).
measure() {
  local key=$1 cmd=$2
  hyperfine --warmup 1 --runs "$runs" --export-json "$work/$key.json" "$cmd" >/dev/null
  mean[$key]=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['results'][0]['mean'])" "$work/$key.json")
  /usr/bin/time -o "$work/rss.txt" -f %M bash -c "$cmd" >/dev/null 2>&1 || true
  rss[$key]=$(tail -1 "$work/rss.txt")
}

out=$work/out.kesto
measure copy "cp $work/clean.kesto $work/copy.kesto && sync $work/copy.kesto"
rm -f "$work/copy.kesto"
measure lzip "lzip.lzip -d -c $work/members.lz >/dev/null"
rows=()
for who in new old; do
  exe=$heal
  if [ "$who" = old ]; then [ -n "$older" ] || continue; exe=$older; fi
  measure "scrub-$who" "$exe $work/clean.kesto -o $out >/dev/null"
  measure "heal-$who" "$exe $work/damaged.kesto -o $out >/dev/null"
  measure "one-$who" "$exe $work/one-damaged.kesto -o $out >/dev/null"
  measure "reencode-$who" "$exe $work/lz.kesto -e 6 -o $out >/dev/null"
  measure "reencode1-$who" "taskset -c 0 $exe $work/lz.kesto -e 6 -o $out >/dev/null"
  rows+=("$who")
done

args=("$scrub_mib" "$lzip_mib" "$threads" "${mean[copy]}" "${mean[lzip]}" "${rss[copy]}" "${rss[lzip]}")
for who in "${rows[@]}"; do
  for k in scrub heal one reencode reencode1; do args+=("$who:$k:${mean[$k-$who]}:${rss[$k-$who]}"); done
done
python3 - "${args[@]}" <<'EOF'
import sys
a = sys.argv[1:]
scrub_mib, lzip_mib, threads = int(a[0]), int(a[1]), int(a[2])
copy, lz = float(a[3]), float(a[4])
fig = {}
for item in a[7:]:
    who, key, t, kib = item.split(":")
    fig[(who, key)] = (float(t), int(kib))
runs = [
    ("scrub", f"scrub, clean {scrub_mib} MiB", "cp + sync", copy, 1.30),
    ("heal", "heal, 1 bit error per codeword", "cp + sync", copy, 1.20),
    ("one", f"heal, one {scrub_mib} MiB entry, 1 bit error per codeword", "cp + sync", copy, 1.20),
    ("reencode", f"re-encode -e 6, lzip members of {lzip_mib} MiB", "lzip.lzip -d -c", lz, 0.25),
    ("reencode1", "re-encode -e 6 on one CPU", "lzip.lzip -d -c", lz, None),
]
limit = 256 + 64 * threads
print(f"{threads} CPUs; peak RSS goal 256 MiB + 64 MiB per thread = {limit} MiB")
print("| run | build | time | floor | floor time | ratio | target | peak RSS |")
print("|---|---|---|---|---|---|---|---|")
for key, what, floor, ft, target in runs:
    for who in ("new", "old"):
        if (who, key) not in fig:
            continue
        t, kib = fig[(who, key)]
        tgt = f"{target:.2f}x" if target else "-"
        print(f"| {what} | {who} | {t:.3f} s | {floor} | {ft:.3f} s | {t/ft:.2f}x | {tgt} | {kib/1024:.1f} MiB |")
EOF
