#!/usr/bin/env bash
# Remote calls per second and their server CPU: the real service answering
# the sealed, compressed call "fileexists" of a 100-byte file in a logged-on
# session, against nginx answering a GET of a 100-byte file over plain HTTP
# and over HTTPS (TLS 1.3, TLS_AES_256_GCM_SHA384), both driven by the same
# LoadGen (a thread and a blocking client per connection, as for ours), and
# over HTTPS driven by wrk (a few threads, each waiting on many connections).
# Prints each side's medians, the server's CPU per call, the ratios of ours to
# each peer, and the goals against both HTTPS sides for each connection count.
# Method: bench/README.md, "Remote calls per second".
#
# Knobs (environment): CONNECTIONS ("1 64"), RUNS (3), DURATION (5 s per
# run), WARMUP (2 s), WRK_THREADS (wrk's threads at most: half the processors),
# VERBOSE=1, HYFS_BENCH_BUILD_DIR (build-release), HYFS_BENCH_NO_BUILD=1 to use
# the build as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/nginx.sh
. bench/lib/wrk.sh
. bench/lib/service.sh

CONNECTIONS=${CONNECTIONS:-"1 64"}
RUNS=${RUNS:-3}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-2}
WRK_THREADS=${WRK_THREADS:-$(($(nproc) / 2 > 0 ? $(nproc) / 2 : 1))}
BUILD=${HYFS_BENCH_BUILD_DIR:-build-release}
# Goals against the HTTPS peer, for every connection count.
RATE_GOAL=0.8
CPU_GOAL=1.2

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

# us_per_call RESULT: server CPU microseconds per request of a RESULT line.
us_per_call() { bench_per_unit "$(bench_field "$1" server_cores)" "$(bench_field "$1" rps)" 1000000; }

wrk_prepare
load=$(cut -d' ' -f1-3 /proc/loadavg)
bench_start_service rpc_calls
head -c 100 /dev/urandom >"$SHARED/f100"
nginx_prepare
nginx_add_file f100 100
nginx_start on

echo "Remote calls: \"fileexists\" of a 100-byte file in a logged-on session (sealed, compressed) on the service;"
echo "GET of a 100-byte file on nginx over HTTP and HTTPS (TLS 1.3, TLS_AES_256_GCM_SHA384), both by LoadGen"
echo "(one thread per connection, as for ours), and over HTTPS by wrk (at most $WRK_THREADS threads). Medians of $RUNS"
echo "turns of $DURATION s, each after $WARMUP s warm-up, the four taking turns; $(nproc) processors, load average"
echo "before: $load."
echo "us/call: server CPU (user + system, /proc) per call or request over the measured run; CPU: cores used"
echo "by server / client. Ratios are ours / that peer (rate: higher is better; CPU: lower is better)."
printf '%-5s %-24s %9s %8s %11s %10s %9s  %s\n' conn. side "calls/s" "us/call" "CPU srv/cli" "rate ratio" "CPU ratio" "goals"
for c in $CONNECTIONS; do
  wrk_threads=$((c < WRK_THREADS ? c : WRK_THREADS))
  ours_rps=() ours_us=() ours_srv=() ours_cli=()
  http_rps=() http_us=() http_srv=() http_cli=()
  tls_rps=() tls_us=() tls_srv=() tls_cli=()
  lgt_rps=() lgt_us=() lgt_srv=() lgt_cli=()
  for ((run = 1; run <= RUNS; run++)); do
    line=$(HYFS_SHARED_FOLDER=$SHARED run_loadgen "$SHARED/rpc-$c.log" --mode rpc --function fileexists \
      --file "$SHARED/f100" --port "$SERVICE_PORT" --connections "$c" --server-pid "$SERVICE_PID")
    ours_rps+=("$(bench_field "$line" rps)") ours_us+=("$(us_per_call "$line")")
    ours_srv+=("$(bench_field "$line" server_cores)") ours_cli+=("$(bench_field "$line" client_cores)")
    line=$(run_loadgen "$SHARED/http-$c.log" --mode get --port "$NGINX_PORT" --path /f100 \
      --connections "$c" --server-pid "$NGINX_PID")
    http_rps+=("$(bench_field "$line" rps)") http_us+=("$(us_per_call "$line")")
    http_srv+=("$(bench_field "$line" server_cores)") http_cli+=("$(bench_field "$line" client_cores)")
    line=$(run_loadgen "$SHARED/https-lg-$c.log" --mode get --tls 1 --port "$NGINX_TLS_PORT" --path /f100 \
      --connections "$c" --server-pid "$NGINX_PID")
    lgt_rps+=("$(bench_field "$line" rps)") lgt_us+=("$(us_per_call "$line")")
    lgt_srv+=("$(bench_field "$line" server_cores)") lgt_cli+=("$(bench_field "$line" client_cores)")
    line=$(wrk_measure "$SHARED/https-$c.log" "https://127.0.0.1:$NGINX_TLS_PORT/f100" "$c" "$wrk_threads" 100 \
      "$NGINX_PID")
    tls_rps+=("$(bench_field "$line" rps)") tls_us+=("$(bench_field "$line" server_us)")
    tls_srv+=("$(bench_field "$line" server_cores)") tls_cli+=("$(bench_field "$line" client_cores)")
    if [ -n "${VERBOSE:-}" ]; then
      echo "  run $run: service ${ours_rps[-1]} (${ours_us[-1]} us), nginx HTTP ${http_rps[-1]} (${http_us[-1]} us)," \
        "HTTPS ${lgt_rps[-1]} (${lgt_us[-1]} us), HTTPS by wrk ${tls_rps[-1]} (${tls_us[-1]} us)"
    fi
  done
  o_rps=$(bench_median "${ours_rps[@]}") o_us=$(bench_median "${ours_us[@]}")
  h_rps=$(bench_median "${http_rps[@]}") h_us=$(bench_median "${http_us[@]}")
  t_rps=$(bench_median "${tls_rps[@]}") t_us=$(bench_median "${tls_us[@]}")
  l_rps=$(bench_median "${lgt_rps[@]}") l_us=$(bench_median "${lgt_us[@]}")
  rate_tls=$(bench_ratio "$o_rps" "$t_rps") cpu_tls=$(bench_ratio "$o_us" "$t_us")
  rate_lgt=$(bench_ratio "$o_rps" "$l_rps") cpu_lgt=$(bench_ratio "$o_us" "$l_us")
  printf '%-5s %-24s %9.0f %8.1f %11s %10s %9s\n' "$c" 'service "fileexists"' "$o_rps" "$o_us" \
    "$(bench_median "${ours_srv[@]}")/$(bench_median "${ours_cli[@]}")" "" ""
  printf '%-5s %-24s %9.0f %8.1f %11s %10s %9s\n' "$c" "nginx HTTP (LoadGen)" "$h_rps" "$h_us" \
    "$(bench_median "${http_srv[@]}")/$(bench_median "${http_cli[@]}")" "$(bench_ratio "$o_rps" "$h_rps")" \
    "$(bench_ratio "$o_us" "$h_us")"
  printf '%-5s %-24s %9.0f %8.1f %11s %10s %9s  rate %s; CPU %s\n' "$c" "nginx HTTPS (LoadGen)" "$l_rps" "$l_us" \
    "$(bench_median "${lgt_srv[@]}")/$(bench_median "${lgt_cli[@]}")" "$rate_lgt" "$cpu_lgt" \
    "$(bench_goal "$rate_lgt" '>=' "$RATE_GOAL")" "$(bench_goal "$cpu_lgt" '<=' "$CPU_GOAL")"
  printf '%-5s %-24s %9.0f %8.1f %11s %10s %9s  rate %s; CPU %s\n' "$c" "nginx HTTPS (wrk)" "$t_rps" "$t_us" \
    "$(bench_median "${tls_srv[@]}")/$(bench_median "${tls_cli[@]}")" "$rate_tls" "$cpu_tls" \
    "$(bench_goal "$rate_tls" '>=' "$RATE_GOAL")" "$(bench_goal "$cpu_tls" '<=' "$CPU_GOAL")"
done
