#!/usr/bin/env bash
# Times kesto -c on a directory of many empty files (100,000 by default), at
# one thread and at THREADS, then kesto -t of that archive, and prints the
# seconds, the cost per file and the peak RSS; tar -cf and tar -tf of the
# same directory are the peers.
#
#   bash bench/create_many_files.sh [KESTO] [THREADS] [FILES]
#
# With KESTO_BEFORE=path/to/older/kesto that binary is timed too (without
# -j when it does not know the option).
set -euo pipefail
cd "$(dirname "$0")/.."
kesto=$(realpath "${1:-build/kesto/kesto}")
threads=${2:-$(nproc)}
files=${3:-100000}
before=${KESTO_BEFORE:+$(realpath "$KESTO_BEFORE")}

work=$(mktemp -d "${TMPDIR:-/tmp}/kesto-many.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/m"
(cd "$work/m" && seq -f f%06g "$files" | xargs touch)
cd "$work"

# one LABEL CMD...: prints seconds, microseconds per file and peak RSS
one() {
  local label=$1
  shift
  sync
  /usr/bin/time -f '%e %M' -o time "$@" >/dev/null 2>err || { echo "failed: $*" >&2; cat err >&2; exit 1; }
  read -r t m < time
  awk -v l="$label" -v t="$t" -v m="$m" -v n="$files" \
    'BEGIN { printf "%-22s %8.2f s %8.1f us/file %7d MiB\n", l, t, t * 1e6 / n, m / 1024 }'
}

echo "$files empty files"
one "kesto -c -j 1" "$kesto" -c a.kesto -j 1 m
one "kesto -c -j $threads" "$kesto" -c a.kesto -j "$threads" m
one "kesto -t" "$kesto" -t a.kesto
if [ -n "$before" ]; then
  if "$before" --help 2>&1 | grep -q -- '--threads'; then
    one "before -c -j 1" "$before" -c b.kesto -j 1 m
  else
    one "before -c" "$before" -c b.kesto m
  fi
fi
one "tar -cf" tar -cf a.tar m
one "tar -tf" tar -tf a.tar
