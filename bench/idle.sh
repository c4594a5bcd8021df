#!/usr/bin/env bash
# An idle service: starts the real service, lets it settle for SETTLE (5)
# seconds, then counts over SECONDS_IDLE (60) seconds without a request how
# often its threads were put on a processor (the third field of
# /proc/<pid>/task/*/schedstat) and the CPU it used (user + system from
# /proc/<pid>/stat). Prints the
# wake-ups per second, per thread and in all, and the share of one core
# (goal: under 0.1% of a core and at most a few wake-ups a second).
#
# Knobs (environment): SETTLE, SECONDS_IDLE, HYFS_BENCH_BUILD_DIR
# (build-release), HYFS_BENCH_NO_BUILD=1 to use the build as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh
. bench/lib/service.sh

SETTLE=${SETTLE:-5}
SECONDS_IDLE=${SECONDS_IDLE:-60}
BUILD=${HYFS_BENCH_BUILD_DIR:-build-release}

bench_build
trap bench_stop_service EXIT
bench_start_service idle
sleep "$SETTLE"

# run counts: "<tid> <name> <runs>" for each thread of the service
run_counts() {
  local task
  for task in /proc/"$SERVICE_PID"/task/*; do
    printf '%s %s %s\n' "${task##*/}" "$(tr ' ' '_' <"$task/comm")" "$(awk '{ print $3 }' "$task/schedstat")"
  done
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$SERVICE_PID/stat"; }

before=$(run_counts)
ticks_before=$(cpu_ticks)
sleep "$SECONDS_IDLE"
after=$(run_counts)
ticks_after=$(cpu_ticks)

echo "idle service, $SECONDS_IDLE s after $SETTLE s to settle (load average $(cut -d' ' -f1 /proc/loadavg)):"
join <(sort <<<"$before") <(sort <<<"$after") |
  awk -v s="$SECONDS_IDLE" '{ n = $5 - $3; total += n; if (n > 0) printf "  thread %-8s %-16s %8.2f wake-ups/s\n", $1, $2, n / s }
       END { printf "  all threads               %8.2f wake-ups/s\n", total / s }'
hz=$(getconf CLK_TCK)
awk -v a="$ticks_before" -v b="$ticks_after" -v hz="$hz" -v s="$SECONDS_IDLE" \
  'BEGIN { printf "  CPU                       %8.3f%% of a core\n", 100 * (b - a) / hz / s }'
