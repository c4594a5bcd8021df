#!/usr/bin/env bash
# HTTP file transfer: "/DOWNLOADEX" of a 1 GiB file of random bytes in 8 MiB
# parts over 4 kept-alive connections (each with a logged-on session; every
# body enciphered by the service and deciphered by LoadGen), against nginx
# (sendfile off) serving the same bytes as 8 MiB ranges to the same load
# generator with the same connections, each body deciphered by LoadGen with
# the same cipher and library as ours (AES-256-GCM, OpenSSL). Prints the
# medians, the server CPU seconds per GB and the ratio.
# Method: bench/README.md, "HTTP file transfer".
#
# Knobs (environment): SIZE (1073741824), PART (8388608), CONNECTIONS (4),
# RUNS (5), DURATION (5 s), WARMUP (2 s), VERBOSE=1, HYFS_BENCH_BUILD_DIR
# (build-release), HYFS_BENCH_NO_BUILD=1 to use the build as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/nginx.sh
. bench/lib/service.sh

SIZE=${SIZE:-1073741824}
PART=${PART:-8388608}
CONNECTIONS=${CONNECTIONS:-4}
RUNS=${RUNS:-5}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-2}
BUILD=${HYFS_BENCH_BUILD_DIR:-build-release}

bench_build
LOADGEN=$BUILD/bench/LoadGen

SHARED=
SERVICE_PID=
cleanup() {
  bench_stop_service
  nginx_stop
}
trap cleanup EXIT

bench_start_service http_transfer
nginx_prepare
nginx_add_file big.bin "$SIZE"
# The same bytes on both sides, in the page cache.
cp "$NGINX_ROOT/big.bin" "$SHARED/big.bin"
# Written out first, so the first turn does not share the disk with the
# write-back of 2 GiB of new files.
sync
cat "$SHARED/big.bin" "$NGINX_ROOT/big.bin" >/dev/null
nginx_start off

common=(--file-size "$SIZE" --part-size "$PART" --connections "$CONNECTIONS" --warmup "$WARMUP"
  --duration "$DURATION" --runs 1)
echo "HTTP downloads of a $SIZE-byte file in parts of $PART bytes over $CONNECTIONS connections"
echo "median of $RUNS turns (service, nginx); $(nproc) processors, load average before: $(cut -d' ' -f1-3 /proc/loadavg)."
ours=() ours_server=() ours_client=() peer=() peer_server=() peer_client=()
for ((run = 1; run <= RUNS; run++)); do
  line=$(HYFS_SHARED_FOLDER=$SHARED "$LOADGEN" --mode download --port "$SERVICE_PORT" --file "$SHARED/big.bin" \
    --server-pid "$SERVICE_PID" "${common[@]}" | grep '^RESULT ')
  ours+=("$(bench_field "$line" mbps)")
  ours_server+=("$(bench_field "$line" server_cores)")
  ours_client+=("$(bench_field "$line" client_cores)")
  line=$("$LOADGEN" --mode range --port "$NGINX_PORT" --path /big.bin --server-pid "$NGINX_PID" --decipher gcm "${common[@]}" |
    grep '^RESULT ')
  peer+=("$(bench_field "$line" mbps)")
  peer_server+=("$(bench_field "$line" server_cores)")
  peer_client+=("$(bench_field "$line" client_cores)")
  if [ -n "${VERBOSE:-}" ]; then echo "  run $run: service ${ours[-1]}, nginx ${peer[-1]} MB/s"; fi
done
ours_mbps=$(bench_median "${ours[@]}")
peer_mbps=$(bench_median "${peer[@]}")
ours_cores=$(bench_median "${ours_server[@]}")
peer_cores=$(bench_median "${peer_server[@]}")
# Server CPU seconds per GB sent: steadier than MB/s on a busy machine.
per_gb() { awk -v c="$1" -v m="$2" 'BEGIN { if (m > 0) printf "%.2f\n", c * 1000 / m; else print "n/a" }'; }
printf '%-40s %8s %18s %12s %7s\n' "" "MB/s" "CPU server/client" "server s/GB" "ratio"
printf '%-40s %8.0f %8.2f / %-7.2f %12s %7s\n' "service \"/DOWNLOADEX\" (enciphered)" "$ours_mbps" \
  "$ours_cores" "$(bench_median "${ours_client[@]}")" "$(per_gb "$ours_cores" "$ours_mbps")" \
  "$(bench_ratio "$ours_mbps" "$peer_mbps")"
printf '%-40s %8.0f %8.2f / %-7.2f %12s %7s\n' "nginx, Range (sendfile off), deciphered" "$peer_mbps" \
  "$peer_cores" "$(bench_median "${peer_client[@]}")" "$(per_gb "$peer_cores" "$peer_mbps")" "1.00"
