#!/usr/bin/env bash
# The recovery record against par2 on a copy of Debian's /usr/include and
# /usr/lib/gcc, in one run, on all cores (or THREADS):
#   - kesto -P -r 5 against par2 create -r5 of the same archive file;
#   - kesto -R of 10 zeroed 4 KiB blocks against par2 repair of the same damage;
#   - kesto -T with and without the record (what the record check adds);
#   - the record's size at 1, 5 and 10 %;
#   - correctness at full scale, one PASS/FAIL line per case: 10 zeroed blocks
#     at random aligned places (20 seeds, the record's own blocks included), a
#     contiguous zeroed run of 1 % of the archive, 1000 random bit flips; each
#     must come back byte for byte from -R, and -T must then find every entry
#     intact.  The damage comes from fixed seeds.
#
#   bash bench/recovery.sh [KESTO] [THREADS]
set -euo pipefail
cd "$(dirname "$0")/.."
kesto=$(realpath "${1:-build/kesto/kesto}")
threads=${2:-$(nproc)}
for tool in par2 python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "recovery.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kesto-recovery.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
cp -a /usr/include "$work/src/include"
cp -a /usr/lib/gcc "$work/src/gcc"
cd "$work"
(cd src && "$kesto" -c -r 0 -j "$threads" -q ../bare.kesto include gcc) || [ $? = 2 ]
size=$(stat -c %s bare.kesto)
echo "corpus: $(find src -type f | wc -l) files; archive without record: $size bytes; $threads threads"

# best of three runs: elapsed seconds into $t, CPU seconds (user + system) of
# that run into $c (on a busy machine the CPU time is the steadier figure)
run() {
  local best= cpu=
  for _ in 1 2 3; do
    [ -n "${2:-}" ] && eval "$2"
    sync
    /usr/bin/time -f '%e %U %S' -o time bash -c "$1" >/dev/null 2>err || { echo "failed: $1" >&2; cat err >&2; exit 1; }
    local e u s; read -r e u s < time
    if [ -z "$best" ] || awk -v a="$e" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$e
      cpu=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')
    fi
  done
  t=$best c=$cpu
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }'; }
# damage FILE MODE SEED: zeroes 10 random aligned blocks (blocks), one 1 % run
# (run), 1000 random bit flips (flips)
damage() {
  python3 - "$@" <<'PY'
import random, sys
path, mode, seed = sys.argv[1], sys.argv[2], int(sys.argv[3])
b = bytearray(open(path, 'rb').read())
r = random.Random(seed)
if mode == 'blocks':
    for _ in range(10):
        x = r.randrange(len(b) // 4096 + 1) * 4096
        b[x:x + 4096] = bytes(len(b[x:x + 4096]))
elif mode == 'run':
    n = len(b) // 100
    x = r.randrange(len(b) - n)
    b[x:x + n] = bytes(n)
else:
    for _ in range(1000):
        x = r.randrange(len(b))
        b[x] ^= 1 << r.randrange(8)
open(path, 'wb').write(b)
PY
}

# Protect: kesto -P on a copy of the bare archive; par2 create on another.
run "cp bare.kesto p.kesto && '$kesto' -P p.kesto -r 5 -j $threads" "rm -f p.kesto"
tP=$t cP=$c
run "cp bare.kesto q.kesto && par2 create -q -q -r5 -t$threads q.par2 q.kesto" "rm -f q.kesto q*.par2"
tpar=$t cpar=$c
# the copy costs both sides the same; time it alone to show it
run "cp bare.kesto c.kesto" "rm -f c.kesto"
tcp=$t
cp bare.kesto p.kesto && "$kesto" -P p.kesto -r 5 -j "$threads"
cp p.kesto good.kesto
par2size=$(cat q*.par2 | wc -c)

# Repair of 10 zeroed blocks (seed 1): kesto -R, and par2 repair of the same
# blocks of the bare archive.
run "'$kesto' -R p.kesto -j $threads" "cp good.kesto p.kesto && damage p.kesto blocks 1"
tR=$t cR=$c
cmp -s p.kesto good.kesto || echo "warning: -R did not give back the archive" >&2
run "par2 repair -q -q -t$threads q.par2" "cp bare.kesto q.kesto && damage q.kesto blocks 1 && rm -f q.kesto.1"
trpar=$t crpar=$c

# -T with and without the record.
run "'$kesto' -T -j $threads bare.kesto"
tTbare=$t cTbare=$c
run "'$kesto' -T -j $threads good.kesto"
tTrec=$t cTrec=$c

echo
row() { printf '%-32s %8s %8s %7s %9s %9s %7s\n' "$@"; }
pct() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f%%", (a / b - 1) * 100 }'; }
row job kesto_s par2_s speedup kesto_cpu par2_cpu ratio
row "protect 5 % (copy $tcp s incl.)" "$tP" "$tpar" "$(ratio "$tpar" "$tP")" "$cP" "$cpar" "$(ratio "$cpar" "$cP")"
row "repair 10 zeroed blocks" "$tR" "$trpar" "$(ratio "$trpar" "$tR")" "$cR" "$crpar" "$(ratio "$crpar" "$cR")"
row "-T without / with record" "$tTbare" "$tTrec" "$(pct "$tTrec" "$tTbare")" "$cTbare" "$cTrec" "$(pct "$cTrec" "$cTbare")"
echo
echo "par2 recovery files at -r5: $par2size bytes ($(awk -v a="$par2size" -v b="$size" 'BEGIN { printf "%.2f", 100 * a / b }') %)"
for pct in 1 5 10; do
  cp bare.kesto s.kesto && "$kesto" -P s.kesto -r "$pct" -j "$threads"
  rec=$(( $(stat -c %s s.kesto) - size ))
  echo "record at $pct %: $rec bytes, $(awk -v a="$rec" -v b="$size" 'BEGIN { printf "%.2f", 100 * a / b }') % of the archive without it"
done
rm -f s.kesto

echo
pass=0; fail=0
check() {  # check NAME: -R then -T on p.kesto
  local name=$1 ok=1
  "$kesto" -R p.kesto -j "$threads" >/dev/null 2>err || ok=0
  cmp -s p.kesto good.kesto || ok=0
  "$kesto" -T p.kesto -j "$threads" >out 2>>err || ok=0
  grep -Eq ' ([0-9]+) entries: \1 intact' out || ok=0
  grep -q "recovery record intact" out || ok=0
  if [ $ok = 1 ]; then echo "PASS $name"; pass=$((pass + 1)); else echo "FAIL $name"; sed 's/^/  /' err; fail=$((fail + 1)); fi
}
for seed in $(seq 1 20); do
  cp good.kesto p.kesto && damage p.kesto blocks "$seed"
  check "10 zeroed blocks, seed $seed"
done
cp good.kesto p.kesto && damage p.kesto run 7 && check "contiguous 1 % zeroed run"
cp good.kesto p.kesto && damage p.kesto flips 11 && check "1000 random bit flips"
echo "$pass passed, $fail failed"
