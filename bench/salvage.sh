#!/usr/bin/env bash
# Salvage on the corpus archive: kesto -T of the intact archive against
# kesto -T of a copy with one aligned 4 KiB block zeroed over an entry
# header (the middle entry), and plzip -t of the same trees as tar.lz for
# scale; then the library figures of salvage_bench (index scan, salvage
# scan, the search rate where nothing resynchronises).  The same once more
# on a copy given a recovery record with kesto -P.
#
#   bash bench/salvage.sh [KESTO]
#
# KESTO defaults to build/kesto/kesto.  With SALVAGE_WORK=dir the archive
# and the tar.lz are kept in dir and made only when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
kesto=$(realpath "${1:-build/kesto/kesto}")
bench=$(realpath "$(dirname "$kesto")/../bench/salvage_bench")
if [ -n "${SALVAGE_WORK:-}" ]; then
  work=$SALVAGE_WORK
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/kesto-salvage.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

if [ ! -f "$work/a.kesto" ] || [ ! -f "$work/a.tar.lz" ]; then
  rm -rf "$work/src"
  mkdir -p "$work/src"
  cp -a /usr/include "$work/src/include"
  cp -a /usr/lib/gcc "$work/src/gcc"
  # status 2: symbolic links are skipped
  (cd "$work/src" && { "$kesto" -c ../a.kesto include gcc 2>/dev/null || [ $? = 2 ]; })
  tar cf - -C "$work/src" include gcc | plzip -6 > "$work/a.tar.lz"
  rm -rf "$work/src"
fi

"$bench" "$work/a.kesto" "$work/damaged.kesto"

# best of three: elapsed and CPU seconds (user + system) of the fastest run;
# the status is not looked at (3 for the damaged copy)
best() {
  local b="" c="" t u
  for _ in 1 2 3; do
    /usr/bin/time -f '%e %U %S' -o "$work/time" bash -c "$1" >/dev/null 2>&1 || true
    read -r t u s < <(tail -1 "$work/time")
    if [ -z "$b" ] || awk -v a="$t" -v b="$b" 'BEGIN { exit !(a < b) }'; then
      b=$t; c=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')
    fi
  done
  printf '%8s s elapsed %8s s CPU' "$b" "$c"
}
printf '%-30s %s\n' "kesto -T, intact" "$(best "'$kesto' -T '$work/a.kesto'")"
printf '%-30s %s\n' "kesto -T, one zeroed block" "$(best "'$kesto' -T '$work/damaged.kesto'")"
printf '%-30s %s\n' "plzip -t of the tar.lz (peer)" "$(best "plzip -t '$work/a.tar.lz'")"
echo "kesto -T on the damaged copy said:"
"$kesto" -T "$work/damaged.kesto" 2>&1 | grep -E 'damaged bytes|cannot be recovered|entries:' || true
rm -f "$work/damaged.kesto"

# The same with a recovery record (-P): salvage resumes at the record's
# entry offsets instead of searching.
cp "$work/a.kesto" "$work/r.kesto"
"$kesto" -P "$work/r.kesto" >/dev/null
echo
echo "with a recovery record:"
"$bench" "$work/r.kesto" "$work/rdamaged.kesto" | head -3
printf '%-30s %s\n' "kesto -T, intact" "$(best "'$kesto' -T '$work/r.kesto'")"
printf '%-30s %s\n' "kesto -T, one zeroed block" "$(best "'$kesto' -T '$work/rdamaged.kesto'")"
"$kesto" -T "$work/rdamaged.kesto" 2>&1 | grep -E 'damaged bytes|entries:|record' || true
rm -f "$work/r.kesto" "$work/rdamaged.kesto"
