#!/usr/bin/env bash
# Folder listing: TAppSrvFunctions::List against `ls -f -l` of the same folder
# of FILES files (100000) into /dev/null, warm caches, median of RUNS (5) runs
# each, taking turns. Prints both medians and their ratio (goal: at most 3).
#
# Then the memory a large listing leaves: the real service answers CALLS (8)
# "list" calls of such a folder, one after the other (ListingClient), and its
# RSS is printed at its start, right after the calls and after IDLE (60)
# seconds without requests (goal: at most 64 MB after the idle time).
#
# Knobs (environment): FILES, RUNS, CALLS, IDLE, HYFS_BENCH_BUILD_DIR
# (build-release), HYFS_BENCH_NO_BUILD=1 to use the build as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh
. bench/lib/service.sh

FILES=${FILES:-100000}
RUNS=${RUNS:-5}
CALLS=${CALLS:-8}
IDLE=${IDLE:-60}
BUILD=${HYFS_BENCH_BUILD_DIR:-build-release}

bench_build
"$BUILD/bench/ListingBench" "$FILES" "$RUNS"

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
