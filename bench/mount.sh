#!/usr/bin/env bash
# Times kesto_mount and prints its figures beside those of kesto itself:
#   - an archive of 100,000 small entries: the mount plus an `ls -lR` of it
#     (and, for scale, `ls -lR` of the same tree on disk);
#   - the corpus (a copy of /usr/include and /usr/lib/gcc) archived with
#     `kesto -c`: every file read through the mount by 8 parallel readers
#     against `kesto -x -j 8`, and by one reader (`tar cf - -C MOUNTPOINT .`)
#     against `kesto -x -j 1`.  Each mount starts with a cold daemon;
#   - one file of 1 GiB (three tar streams of the corpus cut to 1 GiB),
#     archived with `kesto -c`: 4 KiB read at random offsets, each on a
#     fresh mount (an empty cache) with the archive's pages dropped from the
#     page cache, beside `lzip -d` of the block that holds the offset (the
#     same span of the source compressed alone, also read cold): a cold
#     read decodes that block whole, since its SHA-256 is its proof.
# The tree read through the mount is compared with the source by
# `diff -r --no-dereference` once.  Needs root (or fusermount3) and /dev/fuse.
#
#   bash bench/mount.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build.  CORPUS_ARCHIVE=path reuses an archive of the
# corpus made earlier (its source tree is then copied anew for the diff).
# CREATE_OPTS="-B 16MiB" passes options to every `kesto -c` of the script.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
kesto=$build/kesto/kesto
daemon=$build/mount/kesto_mount
for tool in "$kesto" "$daemon"; do
  [ -x "$tool" ] || { echo "mount.sh: $tool is missing (build first)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kesto-mount-bench.XXXXXX")
mp=$work/mnt
mkdir -p "$mp"
cleanup() {
  if grep -q " $mp fuse.kesto_mount " /proc/mounts; then umount -l "$mp" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
daemon_pid() { pgrep -f -x "$daemon $* $mp" | head -1; }
# Unmounts and waits for the daemon to end; prints its peak RSS in MiB first.
unmount() {
  local pid
  pid=$(daemon_pid "$@")
  [ -n "$pid" ] && awk '/VmHWM/ { printf "%d", $2 / 1024 }' "/proc/$pid/status"
  umount "$mp"
  while [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
}

echo "== 100,000 small entries"
mkdir -p "$work/small"
awk -v root="$work/small" 'BEGIN {
  for (d = 0; d < 100; d++) {
    dir = sprintf("%s/d%03d", root, d)
    system("mkdir -p " dir)
    for (f = 0; f < 1000; f++) {
      file = sprintf("%s/f%04d.txt", dir, f)
      printf "entry %d of directory %d\n", f, d > file
      close(file)
    }
  }
}'
start=$(now)
# shellcheck disable=SC2086
(cd "$work/small" && "$kesto" -c "$work/small.kesto" ${CREATE_OPTS:-} . >/dev/null)
echo "kesto -c: $(secs "$start" "$(now)") s, $(du -b "$work/small.kesto" | cut -f1) bytes"
sync
start=$(now)
"$daemon" "$work/small.kesto" "$mp"
mounted=$(now)
ls -lR "$mp" >/dev/null
done_at=$(now)
rss=$(unmount "$work/small.kesto")
start_disk=$(now)
ls -lR "$work/small" >/dev/null
disk=$(secs "$start_disk" "$(now)")
echo "mount: $(secs "$start" "$mounted") s; ls -lR of the mount: $(secs "$mounted" "$done_at") s;" \
     "together: $(secs "$start" "$done_at") s (target 2 s); daemon peak RSS ${rss} MiB"
echo "ls -lR of the same tree on disk: $disk s"
rm -rf "$work/small" "$work/small.kesto"

echo "== corpus"
mkdir -p "$work/src"
cp -a /usr/include "$work/src/include"
cp -a /usr/lib/gcc "$work/src/gcc"
files=$(find "$work/src" -type f | wc -l)
bytes=$(du -sb "$work/src" | cut -f1)
echo "corpus: $files files, $((bytes / 1000000)) MB"
archive=$work/a.kesto
if [ -n "${CORPUS_ARCHIVE:-}" ]; then
  archive=$(realpath "$CORPUS_ARCHIVE")
else
  start=$(now)
  # shellcheck disable=SC2086
  (cd "$work/src" && { "$kesto" -c "$archive" ${CREATE_OPTS:-} include gcc >/dev/null || [ $? = 2 ]; })
  echo "kesto -c: $(secs "$start" "$(now)") s"
fi

"$daemon" "$archive" "$mp"
if diff -r --no-dereference "$work/src" "$mp" >/dev/null; then echo "the mount equals the source tree"
else echo "warning: the mount differs from the source tree" >&2; fi
unmount "$archive" >/dev/null

# kesto -x into a fresh directory; elapsed seconds.
extract() {
  rm -rf "$work/x"; mkdir "$work/x"; sync
  local s; s=$(now)
  "$kesto" -x -j "$1" "$archive" -C "$work/x" >/dev/null
  secs "$s" "$(now)"
  rm -rf "$work/x"
}
# A fresh mount, the reading command, the unmount; "seconds rss".
through_mount() {
  sync
  "$daemon" "$archive" "$mp"
  local s e; s=$(now)
  bash -c "$1"
  e=$(now)
  echo "$(secs "$s" "$e") $(unmount "$archive")"
}
x8=$(extract 8)
read -r m8 r8 < <(through_mount "find '$mp' -type f -print0 | xargs -0 -P 8 -n 64 cat > /dev/null")
x1=$(extract 1)
# tar skips reading files when it writes to /dev/null itself: through a pipe.
read -r m1 r1 < <(through_mount "tar cf - -C '$mp' . | cat > /dev/null")
printf '%-34s %9s %9s %7s %12s\n' "read every file" "mount s" "kesto s" "ratio" "daemon RSS"
printf '%-34s %9s %9s %7s %9s MiB\n' "8 readers vs kesto -x -j 8" "$m8" "$x8" "$(ratio "$m8" "$x8")" "$r8"
printf '%-34s %9s %9s %7s %9s MiB\n' "1 reader (tar) vs kesto -x -j 1" "$m1" "$x1" "$(ratio "$m1" "$x1")" "$r1"
echo "targets: 8 readers at most 1.0, 1 reader (tar) at most 1.5"

echo "== one file of 1 GiB"
mkdir -p "$work/one"
for _ in 1 2 3; do tar cf - -C "$work/src" include gcc; done 2>/dev/null | head -c 1073741824 > "$work/one/big.bin" || true
big=$work/one.kesto
start=$(now)
# shellcheck disable=SC2086
"$kesto" -c "$big" ${CREATE_OPTS:-} -C "$work/one" big.bin >/dev/null
echo "kesto -c: $(secs "$start" "$(now)") s, $(du -b "$big" | cut -f1) bytes"
rm -rf "$work/x"
# The block size the archive was made with (-B in CREATE_OPTS, else 16 MiB):
# each read is paired with `lzip -d` of the same span of the source
# compressed alone, the decode that a cold read cannot do without.
bsize=$(awk -v o="${CREATE_OPTS:-}" 'BEGIN {
  n = split(o, w, /[ =]/); s = 16 * 1048576
  for (i = 1; i < n; i++) if (w[i] == "-B" || w[i] == "--block-size") {
    v = w[i + 1]; m = 1
    if (v ~ /KiB$/) m = 1024; else if (v ~ /MiB$/) m = 1048576; else if (v ~ /GiB$/) m = 1073741824
    s = int(v) * m
  }
  print s }')
printf '%-14s %9s %9s %11s %7s\n' "offset" "mount s" "read s" "lzip -d s" "ratio"
reads=()
peers=()
for seed in 1 2 3 4 5 6 7; do
  offset=$(awk -v s="$seed" 'BEGIN { srand(s); printf "%d", int(rand() * (1073741824 - 4096)) }')
  dd if="$work/one/big.bin" bs="$bsize" skip=$((offset / bsize)) count=1 iflag=fullblock status=none |
    lzip -6 > "$work/span.lz"
  dd if="$big" iflag=nocache count=0 status=none
  s=$(now)
  "$daemon" "$big" "$mp"
  m=$(now)
  dd if="$mp/big.bin" of="$work/piece" bs=4096 count=1 skip="$offset" iflag=skip_bytes status=none
  e=$(now)
  cmp -s "$work/piece" <(tail -c +$((offset + 1)) "$work/one/big.bin" | head -c 4096) ||
    echo "warning: the bytes at $offset differ from the source" >&2
  unmount "$big" >/dev/null
  dd if="$work/span.lz" iflag=nocache count=0 status=none
  ps=$(now)
  lzip -dc "$work/span.lz" > /dev/null
  pe=$(now)
  reads+=("$(secs "$m" "$e")")
  peers+=("$(secs "$ps" "$pe")")
  printf '%-14s %9s %9s %11s %7s\n' "$offset" "$(secs "$s" "$m")" "${reads[-1]}" "${peers[-1]}" \
    "$(ratio "${reads[-1]}" "${peers[-1]}")"
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "cold 4 KiB read at a random offset: median $(median "${reads[@]}") s," \
     "lzip -d of its block median $(median "${peers[@]}") s (target 0.3 s)"
