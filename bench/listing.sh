#!/usr/bin/env bash
# Folder listing, per entry and in memory, of this tree's build and, with
# BEFORE set to another tree's Release build folder, of that build side by
# side in the same run (each taking its turn).
#
# Per entry: ListingBench, TAppSrvFunctions::List against C loops over the
# same folder (readdir + fstatat of each entry; and with the listing's write
# test, faccessat, as well) at SIZES (1000 10000 100000) empty files, warm
# caches, median of RUNS (7) runs each, ROUNDS (3) rounds. Prints
# microseconds per entry and the ratios (goal: at most 1.3 against the loop
# with the write test). Then, where valgrind is installed, the instructions
# per entry of each (callgrind, user space only: the system calls' own work
# is not counted) over a folder of 10000 files, figures that do not depend
# on the load of the machine.
#
# Memory, the real service (Release) of each build:
# - CLIENTS (8) clients list a folder of FILES (100000) entries at once,
#   CALLS (1) calls each (ListingClient). Prints the service's peak RSS
#   (VmHWM), the sum of the answers it held at once (CLIENTS answers, their
#   encoded values; their bodies on the wire are compressed), the ratio of
#   the two (goal: at most 2), and its RSS each second for IDLE (10) seconds
#   after (goal: under 32 MB by then).
# - A fresh service lists a folder of BIG (1000000) entries once: answered,
#   or refused with the error value of an answer larger than the largest body
#   (goal: either, with the peak RSS under 1 GB). BIG=0 leaves it out.
#
# Knobs (environment): SIZES, RUNS, ROUNDS, FILES, CLIENTS, CALLS, IDLE, BIG,
# BEFORE, HYFS_BENCH_BUILD_DIR (build-release), HYFS_BENCH_NO_BUILD=1 to use
# the build as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh
. bench/lib/service.sh

SIZES=${SIZES:-1000 10000 100000}
RUNS=${RUNS:-7}
ROUNDS=${ROUNDS:-3}
FILES=${FILES:-100000}
CLIENTS=${CLIENTS:-8}
CALLS=${CALLS:-1}
IDLE=${IDLE:-10}
BIG=${BIG:-1000000}
BEFORE=${BEFORE:-}
BUILD=${HYFS_BENCH_BUILD_DIR:-build-release}
AFTER=$BUILD

bench_build
builds=("$AFTER")
[ -n "$BEFORE" ] && builds=("$BEFORE" "$AFTER")
label() { [ "$1" = "$BEFORE" ] && echo before || echo after; }

for round in $(seq "$ROUNDS"); do
  for build in "${builds[@]}"; do
    echo "round $round, $(label "$build") ($build):"
    # shellcheck disable=SC2086 # SIZES is a list
    "$build/bench/ListingBench" "$RUNS" $SIZES
  done
done

if command -v valgrind >/dev/null; then
  counted=$(mktemp -d /tmp/hyfs-listing-ir-XXXXXX)
  (cd "$counted" && seq -f 'file-%07g.dat' 0 9999 | xargs touch)
  entries=$(($(ls -f "$counted" | wc -l)))
  # --once lists twice (a warming turn, then the counted one), both counted.
  instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null --collect-atstart=no --toggle-collect="$2" \
      "$1/bench/ListingBench" --once "$3" "$counted" 2>&1 | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
  }
  for build in "${builds[@]}"; do
    list=$(instructions "$build" '*ListOnce*' list)
    loop=$(instructions "$build" '*LoopOnce*' loop)
    loop_access=$(instructions "$build" '*LoopOnce*' loop-access)
    awk -v who="$(label "$build")" -v n="$entries" -v a="$list" -v b="$loop" -v c="$loop_access" 'BEGIN {
      printf "%s: user-space instructions per entry (callgrind, %d entries): List %.0f, readdir+fstatat %.0f, +faccessat %.0f\n",
        who, n, a / 2 / n, b / 2 / n, c / 2 / n }'
  done
  rm -rf "$counted"
fi

folders=$(mktemp -d /tmp/hyfs-listing-XXXXXX)
cleanup() {
  bench_stop_service
  rm -rf "$folders"
}
trap cleanup EXIT
mkdir "$folders/files" "$folders/big"
(cd "$folders/files" && seq -f 'file-%07g.dat' 0 $((FILES - 1)) | xargs touch)
[ "$BIG" -gt 0 ] && (cd "$folders/big" && seq -f 'file-%07g.dat' 0 $((BIG - 1)) | xargs touch)

# list_with FOLDER CLIENTS CALLS: the ListingClient's RESULT line.
list_with() {
  HYFS_SHARED_FOLDER=$SHARED "$AFTER/bench/ListingClient" --port "$SERVICE_PORT" --folder "$1" --clients "$2" \
    --calls "$3" | grep '^RESULT '
}

for build in "${builds[@]}"; do
  who=$(label "$build")
  BUILD=$build
  bench_start_service listing
  rss_start=$(bench_rss_mb "$SERVICE_PID")
  result=$(list_with "$folders/files" "$CLIENTS" "$CALLS")
  peak=$(bench_rss_mb "$SERVICE_PID" VmHWM)
  answer=$(bench_field "$result" answer_bytes)
  body=$(bench_field "$result" body_bytes)
  sum=$(awk -v a="$answer" -v n="$CLIENTS" 'BEGIN { printf "%.1f\n", a * n / 1e6 }')
  idle=()
  for _ in $(seq "$IDLE"); do
    sleep 1
    idle+=("$(bench_rss_mb "$SERVICE_PID")")
  done
  printf '%s: %s clients at once, %s entries: service RSS %s MB at start, peak %s MB; answers %s bytes each (%s on the wire), %s MB together; peak / answers %s (goal: at most 2)\n' \
    "$who" "$CLIENTS" "$(bench_field "$result" entries)" "$rss_start" "$peak" "$answer" "$body" "$sum" \
    "$(bench_ratio "$peak" "$sum")"
  printf '%s: RSS, MB, each second after: %s (goal: under 32 by %s s)\n' "$who" "${idle[*]}" "$IDLE"
  bench_stop_service

  if [ "$BIG" -gt 0 ]; then
    bench_start_service listing
    result=$(list_with "$folders/big" 1 1)
    printf '%s: one listing of %s entries: %s; service peak RSS %s MB (goal: under 1000)\n' "$who" "$BIG" \
      "${result#RESULT }" "$(bench_rss_mb "$SERVICE_PID" VmHWM)"
    bench_stop_service
  fi
done
