#!/usr/bin/env bash
# Times kesto against tar + plzip on a copy of Debian's /usr/include and
# /usr/lib/gcc, the same thread count on both sides, at THREADS and at 2
# threads, and prints one table: create (level 6), test, extract, with the
# ratio and the peak RSS of each; then the sizes (kesto with its default
# record and without one, the tar.lz alone and with par2's 5 % files), and
# one file of 1 GiB made from the corpus against plzip -6, -t and -d.
#
#   bash bench/corpus.sh [KESTO] [THREADS]
#
# KESTO defaults to build/kesto/kesto; THREADS to the online CPUs.  With
# KESTO_BEFORE=path/to/older/kesto its create, test and extract at THREADS
# are timed too (without -j when it does not know the option).  The
# extracted trees are compared with the source by `diff -r --no-dereference`,
# the 1 GiB file by cmp.  KESTO_BENCH_NO_BIG=1 leaves the 1 GiB case out.
set -euo pipefail
cd "$(dirname "$0")/.."
kesto=$(realpath "${1:-build/kesto/kesto}")
threads=${2:-$(nproc)}
before=${KESTO_BEFORE:+$(realpath "$KESTO_BEFORE")}
for tool in tar plzip par2 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "corpus.sh: $tool is missing (bash scripts/deps.sh par2 time)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kesto-corpus.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
cp -a /usr/include "$work/src/include"
cp -a /usr/lib/gcc "$work/src/gcc"
files=$(find "$work/src" -type f | wc -l)
bytes=$(du -sb "$work/src" | cut -f1)
echo "corpus: $files files, $((bytes / 1000000)) MB; $threads threads and 2"

# run CMD: elapsed seconds and peak RSS (MiB) of one run, into $t and $m
run() {
  sync
  /usr/bin/time -f '%e %M' -o "$work/time" bash -c "$1" >/dev/null 2>"$work/err" || {
    echo "failed: $1" >&2; cat "$work/err" >&2; exit 1; }
  read -r t m < "$work/time"
  m=$((m / 1024))
}

jopt() { "$1" --help 2>&1 | grep -q -- '--threads' && echo "-j $2" || true; }
row() { printf '%-22s %9s %9s %7s %9s %9s %9s\n' "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

cd "$work"
declare -A T M
for n in "$threads" 2; do
  for side in kesto before; do
    bin=$kesto; [ $side = before ] && bin=$before
    [ -n "$bin" ] || continue
    [ $side = before ] && [ "$n" != "$threads" ] && continue
    j=$(jopt "$bin" "$n")
    # status 2: something was skipped (older tools skip symbolic links)
    run "cd src && { '$bin' -c $j -q ../a-$side.kesto include gcc || [ \$? = 2 ]; }"
    T[c$side$n]=$t M[c$side$n]=$m
    run "'$bin' -T $j -q a-$side.kesto"; T[T$side$n]=$t M[T$side$n]=$m
    rm -rf x-$side; mkdir x-$side
    run "'$bin' -x $j -q a-$side.kesto -C x-$side"; T[x$side$n]=$t M[x$side$n]=$m
    diff -r --no-dereference src x-$side >/dev/null || echo "warning: $side extraction differs from the source" >&2
    rm -rf x-$side
  done
  run "tar cf - -C src include gcc | plzip -6 -n $n > a.tar.lz"; T[cpeer$n]=$t M[cpeer$n]=$m
  run "plzip -t -n $n a.tar.lz"; T[Tpeer$n]=$t M[Tpeer$n]=$m
  mkdir x-peer
  run "plzip -dc -n $n a.tar.lz | tar xf - -C x-peer"; T[xpeer$n]=$t M[xpeer$n]=$m
  rm -rf x-peer
done

echo
row job kesto_s peer_s ratio kesto_MiB peer_MiB before_s
for n in "$threads" 2; do
  for job in c T x; do
    row "-$job, $n threads" "${T[${job}kesto$n]}" "${T[${job}peer$n]}" \
        "$(ratio "${T[${job}kesto$n]}" "${T[${job}peer$n]}")" "${M[${job}kesto$n]}" "${M[${job}peer$n]}" \
        "${T[${job}before$n]:--}"
  done
done

# Sizes: with the default record and without one; the peer with par2's 5 %.
(cd src && "$kesto" -c -j "$threads" -q -r 0 ../a-norecord.kesto include gcc)
par2 create -q -q -r5 -n1 a.tar.lz >/dev/null
with=$(stat -c %s a-kesto.kesto)
without=$(stat -c %s a-norecord.kesto)
lz=$(stat -c %s a.tar.lz)
par=$(cat a.tar.lz*.par2 | wc -c)
echo
echo "sizes: kesto $with bytes ($(ratio "$with" $((lz + par)))x tar.lz + par2 -r5 $((lz + par)));" \
     "without record $without bytes ($(ratio "$without" "$lz")x tar.lz $lz)"
rm -f a-*.kesto a.tar.lz*

[ "${KESTO_BENCH_NO_BIG:-}" = 1 ] && exit 0
# One file of 1 GiB: the corpus as one tar, repeated and cut.
tar cf corpus.tar -C src include gcc
rm -rf src
mkdir big
while [ "$(stat -c %s big/big.tar 2>/dev/null || echo 0)" -lt $((1 << 30)) ]; do cat corpus.tar >> big/big.tar; done
truncate -s $((1 << 30)) big/big.tar
rm corpus.tar
run "'$kesto' -c -j $threads -q a.kesto -C big big.tar"; T[c]=$t M[c]=$m
run "'$kesto' -T -j $threads -q a.kesto"; T[T]=$t M[T]=$m
mkdir x
run "'$kesto' -x -j $threads -q a.kesto -C x"; T[x]=$t M[x]=$m
cmp -s x/big.tar big/big.tar || echo "warning: the extracted 1 GiB file differs" >&2
rm -rf x a.kesto
run "plzip -6 -n $threads -c big/big.tar > big.tar.lz"; T[cp]=$t M[cp]=$m
run "plzip -t -n $threads big.tar.lz"; T[Tp]=$t M[Tp]=$m
run "plzip -d -n $threads -c big.tar.lz > out.tar"; T[xp]=$t M[xp]=$m
echo
echo "one file of 1 GiB, $threads threads"
row job kesto_s plzip_s ratio kesto_MiB plzip_MiB
for job in c T x; do
  row "-$job" "${T[$job]}" "${T[${job}p]}" "$(ratio "${T[$job]}" "${T[${job}p]}")" "${M[$job]}" "${M[${job}p]}"
done
