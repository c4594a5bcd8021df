#!/usr/bin/env bash
# Downloads in parts: the remote function "download" of a 1 GiB file of random
# bytes in 4 MiB parts over one connection (sealed and compressing channel, a
# logged-on session; LoadGen --mode parts), with digest method 0 and 3,
# against nginx serving the same bytes as 4 MiB ranges over one connection:
# over plain HTTP (sendfile on) to the same LoadGen, each body deciphered with
# AES-256-GCM through OpenSSL as our client opens each sealed answer, and over
# HTTPS (TLS 1.3, TLS_AES_256_GCM_SHA384) to wrk. Prints each side's medians,
# the server CPU seconds per GB, the ratios of ours to each peer and the goal
# against the HTTPS peer; then CLIENTS clients (DownloadBench) download the
# file at once, and the service's RSS is printed at its start, at its peak and
# after IDLE seconds without requests. Method: bench/README.md, "Downloads in
# parts".
#
# Knobs (environment): SIZE (1073741824), PART (4194304), RUNS (3),
# DURATION (5 s per run), WARMUP (2 s), CLIENTS (8), IDLE (60 s),
# NGINX_SENDFILE (on), VERBOSE=1, HYFS_BENCH_BUILD_DIR (build-release),
# HYFS_BENCH_NO_BUILD=1 to use the build as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/nginx.sh
. bench/lib/wrk.sh
. bench/lib/service.sh

SIZE=${SIZE:-1073741824}
PART=${PART:-4194304}
RUNS=${RUNS:-3}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-2}
CLIENTS=${CLIENTS:-8}
IDLE=${IDLE:-60}
NGINX_SENDFILE=${NGINX_SENDFILE:-on}
BUILD=${HYFS_BENCH_BUILD_DIR:-build-release}
# Goal against the HTTPS peer: method 0 at least this many times its MB/s.
RATE_GOAL=1.0

bench_build
CLIENT=$BUILD/bench/DownloadBench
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
bench_start_service download
rss_start=$(bench_rss_mb "$SERVICE_PID")
nginx_prepare
nginx_add_file big.bin "$SIZE"
# The same bytes on both sides, in the page cache.
cp "$NGINX_ROOT/big.bin" "$SHARED/big.bin"
sync
cat "$SHARED/big.bin" "$NGINX_ROOT/big.bin" >/dev/null
nginx_start "$NGINX_SENDFILE"

# One unmeasured download through the client module checks every part's
# digest and the whole file's SHA-256 against the local file.
HYFS_SHARED_FOLDER=$SHARED "$CLIENT" --port "$SERVICE_PORT" --file "$SHARED/big.bin" --part-size "$PART" \
  --method 0 --runs 1 --compress 1 --verify 1 --warmup 0 >/dev/null

common=(--file-size "$SIZE" --part-size "$PART" --connections 1 --warmup "$WARMUP" --duration "$DURATION" --runs 1)
echo "Downloads of a $SIZE-byte file in parts of $PART bytes over one connection: the service's \"download\""
echo "(sealed, compressing channel; LoadGen), nginx ranges over HTTP (sendfile $NGINX_SENDFILE; LoadGen, bodies"
echo "GCM-deciphered) and over HTTPS (TLS 1.3, TLS_AES_256_GCM_SHA384; wrk). Medians of $RUNS turns of $DURATION s,"
echo "each after $WARMUP s warm-up; $(nproc) processors, load average before: $load."
echo "s/GB: server CPU (user + system, /proc) per GB sent over the measured run; CPU: cores used by server /"
echo "client. Ratios are ours / that peer (rate: higher is better; CPU: lower is better)."
m0=() m0_gb=() m0_cpu=() m3=() m3_gb=() m3_cpu=() http=() http_gb=() http_cpu=() tls=() tls_gb=() tls_cpu=()
for ((run = 1; run <= RUNS; run++)); do
  line=$(HYFS_SHARED_FOLDER=$SHARED "$LOADGEN" --mode parts --hash 0 --port "$SERVICE_PORT" --file "$SHARED/big.bin" \
    --server-pid "$SERVICE_PID" "${common[@]}" | grep '^RESULT ')
  m0+=("$(bench_field "$line" mbps)") m0_gb+=("$(s_per_gb "$line")")
  m0_cpu+=("$(bench_field "$line" server_cores)/$(bench_field "$line" client_cores)")
  line=$(HYFS_SHARED_FOLDER=$SHARED "$LOADGEN" --mode parts --hash 3 --port "$SERVICE_PORT" --file "$SHARED/big.bin" \
    --server-pid "$SERVICE_PID" "${common[@]}" | grep '^RESULT ')
  m3+=("$(bench_field "$line" mbps)") m3_gb+=("$(s_per_gb "$line")")
  m3_cpu+=("$(bench_field "$line" server_cores)/$(bench_field "$line" client_cores)")
  line=$("$LOADGEN" --mode range --port "$NGINX_PORT" --path /big.bin --server-pid "$NGINX_PID" --decipher gcm \
    "${common[@]}" | grep '^RESULT ')
  http+=("$(bench_field "$line" mbps)") http_gb+=("$(s_per_gb "$line")")
  http_cpu+=("$(bench_field "$line" server_cores)/$(bench_field "$line" client_cores)")
  line=$(wrk_measure "$SHARED/https.log" "https://127.0.0.1:$NGINX_TLS_PORT/big.bin" 1 1 "$PART" "$NGINX_PID" \
    "$SIZE" "$PART")
  tls+=("$(bench_field "$line" mbps)") tls_gb+=("$(s_per_gb "$line")")
  tls_cpu+=("$(bench_field "$line" server_cores)/$(bench_field "$line" client_cores)")
  if [ -n "${VERBOSE:-}" ]; then
    echo "  run $run: method 0 ${m0[-1]} MB/s (${m0_gb[-1]} s/GB), method 3 ${m3[-1]} (${m3_gb[-1]})," \
      "nginx HTTP ${http[-1]} (${http_gb[-1]}), HTTPS ${tls[-1]} (${tls_gb[-1]})"
  fi
done
o0=$(bench_median "${m0[@]}") o0_gb=$(bench_median "${m0_gb[@]}")
o3=$(bench_median "${m3[@]}") o3_gb=$(bench_median "${m3_gb[@]}")
h=$(bench_median "${http[@]}") h_gb=$(bench_median "${http_gb[@]}")
t=$(bench_median "${tls[@]}") t_gb=$(bench_median "${tls_gb[@]}")
# The CPU column of the turn with the median MB/s.
cpu_of() {
  local median=$1 i
  shift
  local -n rates=$1 cpus=$2
  for i in "${!rates[@]}"; do
    awk -v a="${rates[$i]}" -v b="$median" 'BEGIN { exit !(a == b) }' && { echo "${cpus[$i]}"; return; }
  done
  echo "-"
}
printf '%-40s %7s %6s %11s %17s %17s  %s\n' side "MB/s" "s/GB" "CPU srv/cli" "ratio HTTP r/CPU" "ratio HTTPS r/CPU" \
  "goal (HTTPS rate)"
row() {
  printf '%-40s %7.0f %6.2f %11s %17s %17s  %s\n' "$1" "$2" "$3" "$4" \
    "$(bench_ratio "$2" "$h") / $(bench_ratio "$3" "$h_gb")" "$(bench_ratio "$2" "$t") / $(bench_ratio "$3" "$t_gb")" "$5"
}
row 'service "download", digest method 0' "$o0" "$o0_gb" "$(cpu_of "$o0" m0 m0_cpu)" \
  "$(bench_goal "$(bench_ratio "$o0" "$t")" '>=' "$RATE_GOAL")"
row 'service "download", method 3 (SHA-256)' "$o3" "$o3_gb" "$(cpu_of "$o3" m3 m3_cpu)" ""
printf '%-40s %7.0f %6.2f %11s\n' "nginx HTTP ranges (LoadGen, GCM)" "$h" "$h_gb" "$(cpu_of "$h" http http_cpu)"
printf '%-40s %7.0f %6.2f %11s\n' "nginx HTTPS ranges (wrk)" "$t" "$t_gb" "$(cpu_of "$t" tls tls_cpu)"

# Memory at rest: CLIENTS clients at once, then IDLE seconds without requests.
pids=()
for ((i = 0; i < CLIENTS; i++)); do
  HYFS_SHARED_FOLDER=$SHARED "$CLIENT" --port "$SERVICE_PORT" --file "$SHARED/big.bin" --part-size "$PART" \
    --method 0 --runs 1 --compress 1 --verify 0 --warmup 0 >/dev/null &
  pids+=("$!")
done
for pid in "${pids[@]}"; do wait "$pid"; done
rss_done=$(bench_rss_mb "$SERVICE_PID")
sleep "$IDLE"
printf 'service RSS, MB: %s at start, %s at peak, %s after %s clients at once, %s after %s s idle\n' "$rss_start" \
  "$(bench_rss_mb "$SERVICE_PID" VmHWM)" "$rss_done" "$CLIENTS" "$(bench_rss_mb "$SERVICE_PID")" "$IDLE"
