#!/usr/bin/env bash
# Folder listing: TAppSrvFunctions::List against C loops over the same folder
# (readdir + fstatat of each entry; and with the listing's write test,
# faccessat, as well) at SIZES (1000 10000 100000) empty files, warm caches,
# median of RUNS (7) runs each, taking turns. Prints microseconds per entry
# and the ratios (goal: at most 1.5 against readdir + fstatat). Then, where
# valgrind is installed, the instructions per entry of each (callgrind, user
# space only: the system calls' own work is not counted) over a folder of
# 10000 files, figures that do not depend on the load of the machine.
#
# Then the memory a large listing leaves: the real service answers CALLS (8)
# "list" calls of such a folder, one after the other (ListingClient), and its
# RSS is printed at its start, right after the calls and after IDLE (60)
# seconds without requests (goal: at most 64 MB after the idle time).
#
# Knobs (environment): SIZES, RUNS, FILES, CALLS, IDLE, HYFS_BENCH_BUILD_DIR
# (build-release), HYFS_BENCH_NO_BUILD=1 to use the build as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh
. bench/lib/service.sh

SIZES=${SIZES:-1000 10000 100000}
FILES=${FILES:-100000}
RUNS=${RUNS:-7}
CALLS=${CALLS:-8}
IDLE=${IDLE:-60}
BUILD=${HYFS_BENCH_BUILD_DIR:-build-release}

bench_build
# shellcheck disable=SC2086 # SIZES is a list
"$BUILD/bench/ListingBench" "$RUNS" $SIZES

if command -v valgrind >/dev/null; then
  counted=$(mktemp -d /tmp/hyfs-listing-ir-XXXXXX)
  (cd "$counted" && seq -f 'file-%07g.dat' 0 9999 | xargs touch)
  entries=$(($(ls -f "$counted" | wc -l)))
  # --once lists twice (a warming turn, then the counted one), both counted.
  instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null --collect-atstart=no --toggle-collect="$1" \
      "$BUILD/bench/ListingBench" --once "$2" "$counted" 2>&1 | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
  }
  list=$(instructions '*ListOnce*' list)
  loop=$(instructions '*LoopOnce*' loop)
  loop_access=$(instructions '*LoopOnce*' loop-access)
  awk -v n="$entries" -v a="$list" -v b="$loop" -v c="$loop_access" 'BEGIN {
    printf "user-space instructions per entry (callgrind, %d entries): List %.0f, readdir+fstatat %.0f, +faccessat %.0f\n",
      n, a / 2 / n, b / 2 / n, c / 2 / n }'
  rm -rf "$counted"
fi

cleanup() { bench_stop_service; }
trap cleanup EXIT
bench_start_service listing
folder=$SHARED/listed
mkdir "$folder"
(cd "$folder" && seq -f 'file-%07g.dat' 0 $((FILES - 1)) | xargs touch)
rss_start=$(bench_rss_mb "$SERVICE_PID")
HYFS_SHARED_FOLDER=$SHARED "$BUILD/bench/ListingClient" --port "$SERVICE_PORT" --folder "$folder" --calls "$CALLS" |
  grep -v '^RESULT '
rss_done=$(bench_rss_mb "$SERVICE_PID")
sleep "$IDLE"
rss_idle=$(bench_rss_mb "$SERVICE_PID")
printf 'service RSS, MB: %s at start, %s at peak, %s after %s calls, %s after %s s idle (goal: at most 64)\n' \
  "$rss_start" "$(bench_rss_mb "$SERVICE_PID" VmHWM)" "$rss_done" "$CALLS" "$rss_idle" "$IDLE"
