#!/usr/bin/env bash
# "movedir" of large trees through the real service, each on a service of its
# own started for it, so that its peak RSS (VmHWM) is that move's:
#   - deep: a tree LEVELS (100000) folders deep, each holding one file;
#   - wide: one folder of ENTRIES (100000) empty files;
#   - deep, across: the deep tree moved onto another file system (OTHER_DIR,
#     /dev), where no entry can be renamed: the move walks the whole tree,
#     making each folder anew, and every file stays where it was.
# Prints the time of the call, the files moved and left behind and the answer
# (TreeMoveBench), and the service's RSS at start, at its peak and after the
# move (goals: peak below 64 MB, every file at its old place or its new one).
# The peer is `rm -r` of the same tree afterwards (fts, as coreutils walks
# deep trees): its time and peak RSS, one walk of the whole tree.
#
# The trees are made under TREE_DIR (/dev/shm): on a disk mounted with
# "discard" every removed folder waits for the disk, which then dominates.
#
# Knobs (environment): LEVELS, ENTRIES, TREE_DIR, OTHER_DIR,
# HYFS_BENCH_BUILD_DIR (build-release), HYFS_BENCH_NO_BUILD=1 to use the
# build as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh
. bench/lib/service.sh

LEVELS=${LEVELS:-100000}
ENTRIES=${ENTRIES:-100000}
TREE_DIR=${TREE_DIR:-/dev/shm}
OTHER_DIR=${OTHER_DIR:-/dev}
BUILD=${HYFS_BENCH_BUILD_DIR:-build-release}

bench_build
work=
other=
cleanup() {
  bench_stop_service
  [ -n "$work" ] && rm -rf "$work"
  [ -n "$other" ] && rm -rf "$other"
  return 0
}
trap cleanup EXIT

status=0
# run_shape LABEL SHAPE COUNT [ACROSS]
run_shape() {
  local label=$1 shape=$2 count=$3 across=${4:-} to peer
  echo "== $label"
  work=$(mktemp -d "$TREE_DIR/hyfs-tree-move.XXXXXX")
  to=$work
  if [ -n "$across" ]; then
    other=$(mktemp -d "$OTHER_DIR/hyfs-tree-move.XXXXXX")
    to=$other
  fi
  bench_start_service tree_move
  local rss_start
  rss_start=$(bench_rss_mb "$SERVICE_PID")
  HYFS_SHARED_FOLDER=$SHARED "$BUILD/bench/TreeMoveBench" --port "$SERVICE_PORT" --folder "$work" --to "$to" \
    --shape "$shape" --count "$count" | grep -v '^RESULT ' || status=1
  if kill -0 "$SERVICE_PID" 2>/dev/null; then
    printf 'service RSS, MB: %s at start, %s at peak, %s after the move (goal: peak below 64)\n' \
      "$rss_start" "$(bench_rss_mb "$SERVICE_PID" VmHWM)" "$(bench_rss_mb "$SERVICE_PID")"
  else
    echo "the service ended during the move"
    status=1
  fi
  bench_stop_service
  peer=$( { /usr/bin/time -f '%e %M' rm -r "$work" 2>&1 >/dev/null; } | tail -1)
  printf 'peer: rm -r of the same tree: %.0f ms, peak RSS %.0f MB\n' \
    "$(awk -v s="${peer% *}" 'BEGIN { print s * 1000 }')" "$(awk -v k="${peer#* }" 'BEGIN { print k * 1024 / 1e6 }')"
  work=
  if [ -n "$other" ]; then rm -rf "$other"; other=; fi
}

run_shape "a tree $LEVELS levels deep" deep "$LEVELS"
run_shape "a folder of $ENTRIES files" wide "$ENTRIES"
if [ "$(stat -c %d "$TREE_DIR")" != "$(stat -c %d "$OTHER_DIR")" ] && [ -w "$OTHER_DIR" ]; then
  run_shape "a tree $LEVELS levels deep, onto another file system" deep "$LEVELS" across
else
  echo "== no move onto another file system: $OTHER_DIR is not writable or not apart from $TREE_DIR"
fi
exit $status
