#!/usr/bin/env bash
# The main job: builds kesto and kesto_heal, stores files the project ships
# in a sample archive, puts a few bit errors into its stored bytes, tests it
# (the errors are corrected in memory), heals it, tests it again (clean),
# and extracts it to show that every file came back byte for byte.
#
#   KESTO_DEMO_BUILD=DIR bash scripts/demo.sh
#       runs the tools of the build tree DIR as they are: no package is
#       installed and nothing is built (the test of the demo does this).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [ -n "${KESTO_DEMO_BUILD:-}" ]; then
  bin=$(cd "$KESTO_DEMO_BUILD" && pwd)
else
  bash scripts/deps.sh
  cmake -S . -B build >/dev/null
  cmake --build build -j "$(nproc)" --target kesto kesto_heal kesto_mount flip_stored_bit >/dev/null
  bin=$root/build
fi
work=$(mktemp -d)
# Root unmounts with umount, any other user through fusermount3.
unmount=(umount)
[ "$(id -u)" = 0 ] || unmount=(fusermount3 -u)
trap 'if mountpoint -q "$work/mnt" 2>/dev/null; then umount -l "$work/mnt" 2>/dev/null || fusermount3 -u -z "$work/mnt"; fi; rm -rf "$work"' EXIT

run() {
  echo
  echo "\$ $*"
  local status=0
  "$@" || status=$?
  echo "(exit status $status)"
}
kesto() { "$bin/kesto/kesto" "$@"; }
kesto_heal() { "$bin/heal/kesto_heal" "$@"; }
kesto_mount() { "$bin/mount/kesto_mount" "$@"; }

echo "== a sample archive of docs/sample and the two manual pages"
cd "$root/docs"
# One entry per file (--no-solid), so that each file's corrections below
# are told on a line of its own; the tree further on uses the solid default.
run kesto -c "$work/sample.kesto" --no-solid sample kesto.1 kesto_heal.1
cd "$work"
run kesto -t sample.kesto

echo
echo "== bit errors put into three entries' stored bytes"
"$bin/tests/flip_stored_bit" sample.kesto kesto.1 10:3 700:0 1500:6
"$bin/tests/flip_stored_bit" sample.kesto sample/notes/ideas.md 40:5
"$bin/tests/flip_stored_bit" sample.kesto sample/data/table.csv 5:1 150:7

echo
echo "== the test corrects them in memory and says the archive needs healing"
run kesto -T sample.kesto
echo
echo "== healing writes the corrections back; a second test finds nothing to do"
run kesto_heal sample.kesto
run kesto -T sample.kesto

echo
echo "== extracting, then comparing with the originals"
mkdir restored
run kesto -x sample.kesto -C restored
diff -r "$root/docs/sample" restored/sample
cmp "$root/docs/kesto.1" restored/kesto.1
cmp "$root/docs/kesto_heal.1" restored/kesto_heal.1
echo "every file came back byte for byte"

echo
echo "== mounting the archive read-only and reading a file through the mount"
mkdir mnt
status=0
kesto_mount sample.kesto mnt || status=$?
if [ $status = 0 ]; then
  run ls -l mnt mnt/sample
  cmp "$root/docs/kesto.1" mnt/kesto.1
  echo "kesto.1 read through the mount equals the original"
  run kesto_heal sample.kesto
  run "${unmount[@]}" mnt
else
  echo "(no FUSE mount here: exit status $status; the mount is skipped)"
fi

echo
echo "== links and special files: a tree with a symbolic link, a hard link and a FIFO"
mkdir -p tree/docs tree/bin
cp "$root/docs/kesto.1" tree/docs/kesto.1
ln -s ../docs/kesto.1 tree/bin/manual
ln tree/docs/kesto.1 tree/bin/kesto.1.hardlink
mkfifo tree/queue
run kesto -c tree.kesto tree
run kesto -t tree.kesto
mkdir tree-restored
run kesto -x tree.kesto -C tree-restored
diff -r --no-dereference --exclude=queue tree tree-restored/tree  # diff cannot compare FIFOs
echo "readlink: $(readlink tree-restored/tree/bin/manual)"
[ "$(stat -c %i tree-restored/tree/docs/kesto.1)" = "$(stat -c %i tree-restored/tree/bin/kesto.1.hardlink)" ]
[ -p tree-restored/tree/queue ]
echo "the link, the hard link (one inode) and the FIFO came back as they were"

echo
echo "== a lost sector: one 4 KiB block of the archive zeroed, rebuilt from its recovery record"
cp sample.kesto sample.before
dd if=/dev/zero of=sample.kesto bs=4096 seek=1 count=1 conv=notrunc status=none
run kesto -T sample.kesto
run kesto -R sample.kesto
cmp sample.before sample.kesto
echo "the repaired archive equals the archive before the damage, byte for byte"
