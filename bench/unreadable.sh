#!/usr/bin/env bash
# Reads the corpus archive (a copy of Debian's /usr/include and /usr/lib/gcc,
# as bench/corpus.sh makes it, with the default 5 % recovery record) through
# the test file system that fails reads of chosen ranges with EIO
# (build/tests/kesto_eiofs), and prints for each case and command the
# elapsed time beside the same command on the clean archive through the same
# file system, the exit status, and whether the result is whole:
#
#   clean          nothing unreadable
#   10 blocks sN   ten unreadable 4 KiB blocks at aligned places drawn with
#                  seed N anywhere in the file (the record's blocks included)
#   1 % run        one unreadable contiguous run of 1 % of the file
#   30 % run       one run of 30 %: beyond the record's reach
#
# -x is compared with the source tree (diff -r), -R -o (when the kesto under
# test has it) with the archive itself (cmp); -T's line about the record and
# its count of unrecoverable entries are shown.
#
#   bash bench/unreadable.sh [KESTO] [THREADS]
#
# KESTO defaults to build/kesto/kesto; THREADS to the online CPUs; EIOFS to
# build/tests/kesto_eiofs; REPEAT (3) runs of each command, the shortest
# shown.  Needs FUSE (root, or fusermount3).
set -euo pipefail
cd "$(dirname "$0")/.."
kesto=$(realpath "${1:-build/kesto/kesto}")
threads=${2:-$(nproc)}
repeat=${REPEAT:-3}
eiofs=$(realpath "${EIOFS:-build/tests/kesto_eiofs}")
[ -x "$eiofs" ] || { echo "unreadable.sh: $eiofs is missing (build the tests)" >&2; exit 1; }
[ -w /dev/fuse ] || { echo "unreadable.sh: /dev/fuse is not usable here" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kesto-unreadable.XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then umount "$work/mnt" 2>/dev/null || fusermount3 -u "$work/mnt" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/src" "$work/mnt"
cp -a /usr/include "$work/src/include"
cp -a /usr/lib/gcc "$work/src/gcc"
cd "$work"
(cd src && "$kesto" -c -q -j "$threads" ../a.kesto include gcc) || [ $? = 2 ]
size=$(stat -c %s a.kesto)
blocks=$(( (size + 4095) / 4096 ))
files=$(find src -type f | wc -l)
has_o=no
"$kesto" --help 2>&1 | grep -q -- '-R.*-o' && has_o=yes
echo "corpus archive: $((size / 1000000)) MB, $blocks blocks of 4 KiB, $files files; $threads threads; -R -o: $has_o"

# Serves a.kesto on mnt with the given ranges (FROM:TO) unreadable.
serve() {
  local args=()
  for r in "$@"; do args+=(--fail "$r"); done
  "$eiofs" "${args[@]}" a.kesto mnt 2>eiofs.err &
  pid=$!
  for _ in $(seq 100); do [ -e mnt/a.kesto ] && return 0; sleep 0.1; done
  echo "unreadable.sh: the test file system did not come up" >&2; cat eiofs.err >&2; exit 1
}
unserve() { umount mnt; wait "$pid" || true; pid=; }

# timed CMD: the shortest elapsed seconds of $repeat runs into $t (a busy
# machine only ever adds time), the exit status into $st; out and err hold
# the last run's output.
timed() {
  local start end one i
  t=
  for i in $(seq "$repeat"); do
    start=$(date +%s.%N)
    set +e; bash -c "$1" >out 2>err; st=$?; set -e
    end=$(date +%s.%N)
    one=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
    if [ -z "$t" ] || awk -v a="$one" -v b="$t" 'BEGIN { exit !(a < b) }'; then t=$one; fi
  done
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", (b > 0 ? a / b : 0) }'; }
row() { printf '%-13s %-6s %8s %8s %7s %6s  %s\n' "$@"; }

# Ten distinct aligned blocks drawn with a seed, as FROM:TO ranges.
ten_blocks() {
  awk -v seed="$1" -v n="$blocks" -v size="$size" 'BEGIN {
    srand(seed); k = 0
    while (k < 10) { b = int(rand() * n); if (!(b in seen)) { seen[b] = 1; k++;
      to = (b + 1) * 4096; if (to > size) to = size; printf "%d:%d\n", b * 4096, to } } }'
}
run_of() {  # PERCENT SEED: one aligned run
  awk -v pct="$1" -v seed="$2" -v n="$blocks" -v size="$size" 'BEGIN {
    srand(seed); len = int(n * pct / 100); b = int(rand() * (n - len))
    to = (b + len) * 4096; if (to > size) to = size; printf "%d:%d\n", b * 4096, to }'
}

declare -A clean
row case command seconds clean ratio status result
for c in clean s1 s2 s3 run1 run30; do
  case $c in
    clean) name=clean; ranges=() ;;
    s*) name="10 blocks $c"; mapfile -t ranges < <(ten_blocks "${c#s}") ;;
    run1) name="1 % run"; mapfile -t ranges < <(run_of 1 7) ;;
    run30) name="30 % run"; ranges=("$((blocks * 35 / 100 * 4096)):$((blocks * 65 / 100 * 4096))") ;;
  esac
  serve ${ranges[@]+"${ranges[@]}"}

  timed "'$kesto' -T -j $threads mnt/a.kesto"
  [ $c = clean ] && clean[T]=$t
  named=$(grep -c 'unreadable bytes' err || true)
  unrec=$(grep -o '[0-9]* unrecoverable' out | head -1 || true)
  record=$(grep -o 'recovery record[^:]*: .*' out | head -1 | cut -c1-60 || true)
  row "$name" "-T" "$t" "${clean[T]}" "$(ratio "$t" "${clean[T]}")" "$st" \
      "${#ranges[@]} range(s), $named named; ${unrec:-no summary}; $record"

  timed "rm -rf x && mkdir x && '$kesto' -x -j $threads mnt/a.kesto -C x"
  [ $c = clean ] && clean[x]=$t
  rebuilt=$(grep -c 'rebuilt from the record in memory$' out || true)
  differ=$(diff -rq --no-dereference src x 2>/dev/null | wc -l || true)
  if [ "$differ" = 0 ]; then result="identical"; else result="$differ file(s) differ or missing"; fi
  lost=$(grep -c 'cannot be recovered\|damaged bytes' err || true)
  row "" "-x" "$t" "${clean[x]}" "$(ratio "$t" "${clean[x]}")" "$st" "$result; $rebuilt rebuilt; $lost lost named"
  rm -rf x

  if [ $has_o = yes ]; then
    timed "rm -f r.kesto && '$kesto' -R -j $threads mnt/a.kesto -o r.kesto"
    [ $c = clean ] && clean[R]=$t
    if cmp -s r.kesto a.kesto; then result=identical; else result="differs from the archive"; fi
    row "" "-R -o" "$t" "${clean[R]}" "$(ratio "$t" "${clean[R]}")" "$st" "$result"
    rm -f r.kesto
  fi
  unserve
done
