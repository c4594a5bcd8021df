#!/usr/bin/env bash
# Downloads in parts: one client fetching a 1 GiB file of random bytes from
# the service in 4 MiB parts ("download", sealed and compressing channel, one
# connection), with digest method 0 and 3, against nginx (sendfile off, its
# faster setting here) serving the same bytes to LoadGen as 4 MiB ranges over
# one connection, each deciphered by LoadGen with AES-256-GCM through OpenSSL
# as our client opens each sealed answer. Prints the medians, the server CPU
# seconds per GB and the ratios; then CLIENTS clients download the file at
# once, and the service's RSS is printed at its start, at its peak and after
# IDLE seconds without requests. Method: bench/README.md, "Downloads in parts".
#
# Knobs (environment): SIZE (1073741824), PART (4194304), RUNS (5),
# DURATION (5 s per nginx run), WARMUP (2 s), CLIENTS (8), IDLE (60 s),
# NGINX_SENDFILE (off), HYFS_BENCH_BUILD_DIR (build-release),
# HYFS_BENCH_NO_BUILD=1 to use the build as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/nginx.sh
. bench/lib/service.sh

SIZE=${SIZE:-1073741824}
PART=${PART:-4194304}
RUNS=${RUNS:-5}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-2}
CLIENTS=${CLIENTS:-8}
IDLE=${IDLE:-60}
NGINX_SENDFILE=${NGINX_SENDFILE:-off}
BUILD=${HYFS_BENCH_BUILD_DIR:-build-release}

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

bench_start_service download
rss_start=$(bench_rss_mb "$SERVICE_PID")
nginx_prepare
nginx_add_file big.bin "$SIZE"
# The same bytes on both sides, in the page cache.
cp "$NGINX_ROOT/big.bin" "$SHARED/big.bin"
cat "$SHARED/big.bin" "$NGINX_ROOT/big.bin" >/dev/null
nginx_start "$NGINX_SENDFILE"

echo "Downloads of $SIZE bytes in parts of $PART bytes over one connection"
echo "median of $RUNS turns (service method 0, method 3, nginx); $(nproc) processors, load average before: $(cut -d' ' -f1-3 /proc/loadavg)."
ours0=() ours3=() peer=() cpu0=() cpu3=() peer_cpu=()
verify=1
for ((run = 1; run <= RUNS; run++)); do
  for method in 0 3; do
    # The checking first run is not measured; the measured run's server CPU is.
    if [ "$verify" = 1 ]; then
      HYFS_SHARED_FOLDER=$SHARED "$CLIENT" --port "$SERVICE_PORT" --file "$SHARED/big.bin" \
        --part-size "$PART" --method 0 --runs 1 --compress 1 --verify 1 >/dev/null
      verify=0
    fi
    cpu_before=$(bench_cpu_seconds "$SERVICE_PID")
    out=$(HYFS_SHARED_FOLDER=$SHARED "$CLIENT" --port "$SERVICE_PORT" --file "$SHARED/big.bin" \
      --part-size "$PART" --method "$method" --runs 1 --compress 1 --verify 0 --warmup 0)
    # Seconds of server CPU per GB sent.
    cpu=$(awk -v a="$cpu_before" -v b="$(bench_cpu_seconds "$SERVICE_PID")" -v s="$SIZE" \
      'BEGIN { printf "%.2f\n", (b - a) / (s / 1e9) }')
    mbps=$(bench_field "$(grep '^RESULT ' <<<"$out")" mbps)
    if [ "$method" = 0 ]; then ours0+=("$mbps") cpu0+=("$cpu"); else ours3+=("$mbps") cpu3+=("$cpu"); fi
  done
  line=$("$LOADGEN" --mode range --port "$NGINX_PORT" --path /big.bin --file-size "$SIZE" --part-size "$PART" \
    --connections 1 --warmup "$WARMUP" --duration "$DURATION" --runs 1 --decipher gcm --server-pid "$NGINX_PID" |
    grep '^RESULT ')
  peer+=("$(bench_field "$line" mbps)")
  peer_cpu+=("$(bench_per_unit "$(bench_field "$line" server_cores)" "$(bench_field "$line" mbps)" 1000)")
  if [ -n "${VERBOSE:-}" ]; then echo "  run $run: method 0 ${ours0[-1]}, method 3 ${ours3[-1]}, nginx ${peer[-1]}"; fi
done
results=("$(bench_median "${ours0[@]}")" "$(bench_median "${ours3[@]}")")
peer_mbps=$(bench_median "${peer[@]}")
printf '%-50s %8s %12s %7s\n' "" "MB/s" "server s/GB" "ratio"
printf '%-50s %8.0f %12s %7s\n' "service \"download\", digest method 0" "${results[0]}" "$(bench_median "${cpu0[@]}")" \
  "$(bench_ratio "${results[0]}" "$peer_mbps")"
printf '%-50s %8.0f %12s %7s\n' "service \"download\", digest method 3 (SHA-256)" "${results[1]}" \
  "$(bench_median "${cpu3[@]}")" "$(bench_ratio "${results[1]}" "$peer_mbps")"
printf '%-50s %8.0f %12s %7s\n' "nginx, GET with Range (sendfile $NGINX_SENDFILE), GCM-deciphered" "$peer_mbps" \
  "$(bench_median "${peer_cpu[@]}")" "1.00"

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
