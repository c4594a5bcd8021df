#!/usr/bin/env bash
# Remote calls per second: the real service answering the sealed, compressed
# call "logon" (action "x", which touches no file) against nginx answering a
# GET of a 100-byte file, both driven by LoadGen with the same connections and
# threads. Prints both medians, their ratio and the goal for each connection
# count.
# Method: bench/README.md, "Remote calls per second".
#
# Knobs (environment): CONNECTIONS ("1 64"), RUNS (3), DURATION (5 s per
# run), WARMUP (2 s), HYFS_BENCH_BUILD_DIR (build-release),
# HYFS_BENCH_NO_BUILD=1 to use the build as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/nginx.sh
. bench/lib/service.sh

CONNECTIONS=${CONNECTIONS:-"1 64"}
RUNS=${RUNS:-3}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-2}
BUILD=${HYFS_BENCH_BUILD_DIR:-build-release}
# The ratio to nginx aimed at, by connection count (none for other counts).
goal_for() {
  case "$1" in
    1) echo 0.5 ;;
    64) echo 0.6 ;;
  esac
}

bench_build
LOADGEN=$BUILD/bench/LoadGen

SHARED=
SERVICE_PID=
cleanup() {
  bench_stop_service
  nginx_stop
}
trap cleanup EXIT

# run_loadgen LOG ARGS...: one LoadGen measurement (warm-up, one run);
# keeps its output in LOG and prints its RESULT line.
run_loadgen() {
  local log=$1
  shift
  if ! "$LOADGEN" --warmup "$WARMUP" --duration "$DURATION" --runs 1 "$@" >"$log" 2>&1; then
    cat "$log" >&2
    return 1
  fi
  grep '^RESULT ' "$log"
}

bench_start_service rpc_calls
nginx_prepare
nginx_add_file f100 100
nginx_start on

echo "Remote calls per second: logon (a logoff in a logged-on session; sealed, compressed) on the service vs GET of a 100-byte file on nginx"
echo "median of $RUNS runs of $DURATION s, each after $WARMUP s warm-up, the two servers taking turns;"
echo "$(nproc) processors, load average before: $(cut -d' ' -f1-3 /proc/loadavg); one client thread per connection."
echo "CPU columns: cores used by the server / by LoadGen while measuring; us/call: server CPU per call or request."
printf '%-11s %15s %13s %8s %16s %13s %8s %6s %s\n' connections "service calls/s" "CPU srv/cli" "us/call" "nginx requests/s" "CPU srv/cli" "us/req" ratio goal
for c in $CONNECTIONS; do
  ours_rps=() ours_srv=() ours_cli=() peer_rps=() peer_srv=() peer_cli=()
  for ((run = 1; run <= RUNS; run++)); do
    ours=$(HYFS_SHARED_FOLDER=$SHARED run_loadgen "$SHARED/rpc-$c.log" --mode rpc --port "$SERVICE_PORT" \
      --connections "$c" --server-pid "$SERVICE_PID")
    peer=$(run_loadgen "$SHARED/nginx-$c.log" --mode get --port "$NGINX_PORT" --path /f100 \
      --connections "$c" --server-pid "$NGINX_PID")
    ours_rps+=("$(bench_field "$ours" rps)")
    ours_srv+=("$(bench_field "$ours" server_cores)")
    ours_cli+=("$(bench_field "$ours" client_cores)")
    peer_rps+=("$(bench_field "$peer" rps)")
    peer_srv+=("$(bench_field "$peer" server_cores)")
    peer_cli+=("$(bench_field "$peer" client_cores)")
    if [ -n "${VERBOSE:-}" ]; then echo "  run $run: service ${ours_rps[-1]}, nginx ${peer_rps[-1]}"; fi
  done
  ours_median=$(bench_median "${ours_rps[@]}")
  peer_median=$(bench_median "${peer_rps[@]}")
  ratio=$(bench_ratio "$ours_median" "$peer_median")
  goal=$(goal_for "$c")
  verdict=
  if [ -n "$goal" ]; then
    if awk -v r="$ratio" -v g="$goal" 'BEGIN { exit !(r >= g) }'; then verdict="$goal met"; else verdict="$goal NOT met"; fi
  fi
  ours_cores=$(bench_median "${ours_srv[@]}")
  peer_cores=$(bench_median "${peer_srv[@]}")
  printf '%-11s %15.0f %13s %8s %16.0f %13s %8s %6s %s\n' "$c" "$ours_median" "$ours_cores/$(bench_median "${ours_cli[@]}")" \
    "$(bench_per_unit "$ours_cores" "$ours_median" 1000000)" \
    "$peer_median" "$peer_cores/$(bench_median "${peer_cli[@]}")" "$(bench_per_unit "$peer_cores" "$peer_median" 1000000)" \
    "$ratio" "$verdict"
done
