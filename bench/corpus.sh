#!/usr/bin/env bash
# Times kesto against tar + plzip on a copy of Debian's /usr/include and
# /usr/lib/gcc, the same thread count on both sides, and prints one table:
# create (level 6), test, extract, with the ratio and the peak RSS of each.
#
#   bash bench/corpus.sh [KESTO] [THREADS]
#
# KESTO defaults to build/kesto/kesto; THREADS to the online CPUs.  With
# KESTO_BEFORE=path/to/older/kesto a third column times that binary too
# (it is run without -j when it does not know the option).  The extracted
# trees are compared with the source by `diff -r --no-dereference`.
set -euo pipefail
cd "$(dirname "$0")/.."
kesto=$(realpath "${1:-build/kesto/kesto}")
threads=${2:-$(nproc)}
before=${KESTO_BEFORE:+$(realpath "$KESTO_BEFORE")}
for tool in tar plzip /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "corpus.sh: $tool is missing (bash scripts/deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kesto-corpus.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
cp -a /usr/include "$work/src/include"
cp -a /usr/lib/gcc "$work/src/gcc"
files=$(find "$work/src" -type f | wc -l)
bytes=$(du -sb "$work/src" | cut -f1)
echo "corpus: $files files, $((bytes / 1000000)) MB; $threads threads"

# run NAME CMD...: elapsed seconds and peak RSS (MiB) of one run, into $t and $m
run() {
  sync
  /usr/bin/time -f '%e %M' -o "$work/time" bash -c "$1" >/dev/null 2>"$work/err" || {
    echo "failed: $1" >&2; cat "$work/err" >&2; exit 1; }
  read -r t m < "$work/time"
  m=$((m / 1024))
}

jopt() { "$1" --help 2>&1 | grep -q -- '--threads' && echo "-j $threads" || true; }
row() { printf '%-9s %9s %9s %7s %9s %9s\n' "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

cd "$work"
declare -A T M
for side in kesto before; do
  bin=$kesto; [ $side = before ] && bin=$before
  [ -n "$bin" ] || continue
  j=$(jopt "$bin")
  # status 2: something was skipped (older tools skip symbolic links)
  run "cd src && { '$bin' -c $j ../a-$side.kesto include gcc || [ \$? = 2 ]; }"
  T[c$side]=$t M[c$side]=$m
  run "'$bin' -T $j a-$side.kesto"; T[T$side]=$t M[T$side]=$m
  rm -rf x-$side; mkdir x-$side
  run "'$bin' -x $j a-$side.kesto -C x-$side"; T[x$side]=$t M[x$side]=$m
  diff -r --no-dereference src x-$side >/dev/null || echo "warning: $side extraction differs from the source" >&2
  rm -rf x-$side
done
run "tar cf - -C src include gcc | plzip -6 -n $threads > a.tar.lz"; T[cpeer]=$t M[cpeer]=$m
run "plzip -t -n $threads a.tar.lz"; T[Tpeer]=$t M[Tpeer]=$m
mkdir x-peer
run "plzip -dc -n $threads a.tar.lz | tar xf - -C x-peer"; T[xpeer]=$t M[xpeer]=$m
rm -rf x-peer

echo
row job kesto_s peer_s ratio kesto_MiB before_s
for job in c T x; do
  row "-$job" "${T[${job}kesto]}" "${T[${job}peer]}" "$(ratio "${T[${job}kesto]}" "${T[${job}peer]}")" \
      "${M[${job}kesto]}" "${T[${job}before]:--}"
done
echo "sizes: kesto $(stat -c %s a-kesto.kesto) bytes, tar.lz $(stat -c %s a.tar.lz) bytes"
