#!/usr/bin/env bash
# HTTP file transfer: "/DOWNLOADEX" of a 1 GiB file of random bytes in 8 MiB
# parts over 4 kept-alive connections (each with a logged-on session; every
# body sealed with AES-256-GCM by the service and opened by LoadGen), against
# nginx serving the same bytes as 8 MiB ranges over the same number of
# connections: over plain HTTP (sendfile on) to the same LoadGen, each body
# deciphered by it with AES-256-GCM through OpenSSL as ours are, and over HTTPS
# (TLS 1.3, TLS_AES_256_GCM_SHA384) to wrk. Prints each side's medians, the
# server CPU seconds per GB, the ratios of ours to each peer and the goals
# against the HTTPS peer. Method: bench/README.md, "HTTP file transfer".
#
# Knobs (environment): SIZE (1073741824), PART (8388608), CONNECTIONS (4),
# RUNS (3), DURATION (5 s), WARMUP (2 s), VERBOSE=1, HYFS_BENCH_BUILD_DIR
# (build-release), HYFS_BENCH_NO_BUILD=1 to use the build as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/nginx.sh
. bench/lib/wrk.sh
. bench/lib/service.sh

SIZE=${SIZE:-1073741824}
PART=${PART:-8388608}
CONNECTIONS=${CONNECTIONS:-4}
RUNS=${RUNS:-3}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-2}
BUILD=${HYFS_BENCH_BUILD_DIR:-build-release}
# Goals against the HTTPS peer: MB/s at least this many times its, server CPU
# per GB at most this many times its.
RATE_GOAL=1.3
CPU_GOAL=0.8

bench_build
LOADGEN=$BUILD/bench/LoadGen

SHARED=
SERVICE_PID=
cleanup() {
  bench_stop_service
  nginx_stop
}
trap cleanup EXIT

# s_per_gb RESULT: server CPU seconds per GB of a RESULT line.
s_per_gb() { bench_per_unit "$(bench_field "$1" server_cores)" "$(bench_field "$1" mbps)" 1000; }

wrk_prepare
load=$(cut -d' ' -f1-3 /proc/loadavg)
bench_start_service http_transfer
nginx_prepare
nginx_add_file big.bin "$SIZE"
# The same bytes on both sides, in the page cache.
cp "$NGINX_ROOT/big.bin" "$SHARED/big.bin"
# Written out first, so the first turn does not share the disk with the
# write-back of the new files.
sync
cat "$SHARED/big.bin" "$NGINX_ROOT/big.bin" >/dev/null
nginx_start on

common=(--file-size "$SIZE" --part-size "$PART" --connections "$CONNECTIONS" --warmup "$WARMUP"
  --duration "$DURATION" --runs 1)
echo "HTTP downloads of a $SIZE-byte file in parts of $PART bytes over $CONNECTIONS connections: the service's"
echo "\"/DOWNLOADEX\" (AES-256-GCM sealed; LoadGen), nginx ranges over HTTP (sendfile on; LoadGen, bodies"
echo "GCM-deciphered) and over HTTPS (TLS 1.3, TLS_AES_256_GCM_SHA384; wrk). Medians of $RUNS turns of $DURATION s,"
echo "each after $WARMUP s warm-up; $(nproc) processors, load average before: $load."
echo "s/GB: server CPU (user + system, /proc) per GB sent over the measured run; CPU: cores used by server /"
echo "client. Ratios are ours / that peer (rate: higher is better; CPU: lower is better)."
ours=() ours_gb=() ours_srv=() ours_cli=()
http=() http_gb=() http_srv=() http_cli=()
tls=() tls_gb=() tls_srv=() tls_cli=()
for ((run = 1; run <= RUNS; run++)); do
  line=$(HYFS_SHARED_FOLDER=$SHARED "$LOADGEN" --mode download --port "$SERVICE_PORT" --file "$SHARED/big.bin" \
    --server-pid "$SERVICE_PID" "${common[@]}" | grep '^RESULT ')
  ours+=("$(bench_field "$line" mbps)") ours_gb+=("$(s_per_gb "$line")")
  ours_srv+=("$(bench_field "$line" server_cores)") ours_cli+=("$(bench_field "$line" client_cores)")
  line=$("$LOADGEN" --mode range --port "$NGINX_PORT" --path /big.bin --server-pid "$NGINX_PID" --decipher gcm \
    "${common[@]}" | grep '^RESULT ')
  http+=("$(bench_field "$line" mbps)") http_gb+=("$(s_per_gb "$line")")
  http_srv+=("$(bench_field "$line" server_cores)") http_cli+=("$(bench_field "$line" client_cores)")
  line=$(wrk_measure "$SHARED/https.log" "https://127.0.0.1:$NGINX_TLS_PORT/big.bin" "$CONNECTIONS" "$CONNECTIONS" \
    "$PART" "$NGINX_PID" "$SIZE" "$PART")
  tls+=("$(bench_field "$line" mbps)") tls_gb+=("$(s_per_gb "$line")")
  tls_srv+=("$(bench_field "$line" server_cores)") tls_cli+=("$(bench_field "$line" client_cores)")
  if [ -n "${VERBOSE:-}" ]; then
    echo "  run $run: service ${ours[-1]} MB/s (${ours_gb[-1]} s/GB), nginx HTTP ${http[-1]} (${http_gb[-1]})," \
      "HTTPS ${tls[-1]} (${tls_gb[-1]})"
  fi
done
o_mbps=$(bench_median "${ours[@]}") o_gb=$(bench_median "${ours_gb[@]}")
h_mbps=$(bench_median "${http[@]}") h_gb=$(bench_median "${http_gb[@]}")
t_mbps=$(bench_median "${tls[@]}") t_gb=$(bench_median "${tls_gb[@]}")
rate_tls=$(bench_ratio "$o_mbps" "$t_mbps") cpu_tls=$(bench_ratio "$o_gb" "$t_gb")
printf '%-36s %7s %6s %11s %10s %9s  %s\n' side "MB/s" "s/GB" "CPU srv/cli" "rate ratio" "CPU ratio" goals
printf '%-36s %7.0f %6.2f %11s\n' 'service "/DOWNLOADEX" (GCM sealed)' "$o_mbps" "$o_gb" \
  "$(bench_median "${ours_srv[@]}")/$(bench_median "${ours_cli[@]}")"
printf '%-36s %7.0f %6.2f %11s %10s %9s\n' "nginx HTTP ranges (LoadGen, GCM)" "$h_mbps" "$h_gb" \
  "$(bench_median "${http_srv[@]}")/$(bench_median "${http_cli[@]}")" "$(bench_ratio "$o_mbps" "$h_mbps")" \
  "$(bench_ratio "$o_gb" "$h_gb")"
printf '%-36s %7.0f %6.2f %11s %10s %9s  rate %s; CPU %s\n' "nginx HTTPS ranges (wrk)" "$t_mbps" "$t_gb" \
  "$(bench_median "${tls_srv[@]}")/$(bench_median "${tls_cli[@]}")" "$rate_tls" "$cpu_tls" \
  "$(bench_goal "$rate_tls" '>=' "$RATE_GOAL")" "$(bench_goal "$cpu_tls" '<=' "$CPU_GOAL")"
