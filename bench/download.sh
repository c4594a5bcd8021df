#!/usr/bin/env bash
# Downloads in parts: one client fetching a 1 GiB file of random bytes from
# the service in 4 MiB parts ("download", sealed and compressing channel, one
# connection), with digest method 0 and 3, against nginx serving the same
# bytes to LoadGen as 4 MiB ranges over one connection. Prints the medians and
# the ratios. Method: bench/README.md, "Downloads in parts".
#
# Knobs (environment): SIZE (1073741824), PART (4194304), RUNS (5),
# DURATION (5 s per nginx run), WARMUP (2 s), HYFS_BENCH_BUILD_DIR
# (build-release), HYFS_BENCH_NO_BUILD=1 to use the build as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/nginx.sh
. bench/lib/service.sh

SIZE=${SIZE:-1073741824}
PART=${PART:-4194304}
RUNS=${RUNS:-5}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-2}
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
nginx_prepare
nginx_add_file big.bin "$SIZE"
# The same bytes on both sides, in the page cache.
cp "$NGINX_ROOT/big.bin" "$SHARED/big.bin"
cat "$SHARED/big.bin" "$NGINX_ROOT/big.bin" >/dev/null
nginx_start on

echo "Downloads of $SIZE bytes in parts of $PART bytes over one connection"
echo "median of $RUNS turns (service method 0, method 3, nginx); $(nproc) processors, load average before: $(cut -d' ' -f1-3 /proc/loadavg)."
ours0=() ours3=() peer=()
verify=1
for ((run = 1; run <= RUNS; run++)); do
  for method in 0 3; do
    out=$(HYFS_SHARED_FOLDER=$SHARED "$CLIENT" --port "$SERVICE_PORT" --file "$SHARED/big.bin" \
      --part-size "$PART" --method "$method" --runs 1 --compress 1 --verify "$verify")
    verify=0
    mbps=$(bench_field "$(grep '^RESULT ' <<<"$out")" mbps)
    if [ "$method" = 0 ]; then ours0+=("$mbps"); else ours3+=("$mbps"); fi
  done
  line=$("$LOADGEN" --mode range --port "$NGINX_PORT" --path /big.bin --file-size "$SIZE" --part-size "$PART" \
    --connections 1 --warmup "$WARMUP" --duration "$DURATION" --runs 1 | grep '^RESULT ')
  peer+=("$(bench_field "$line" mbps)")
  if [ -n "${VERBOSE:-}" ]; then echo "  run $run: method 0 ${ours0[-1]}, method 3 ${ours3[-1]}, nginx ${peer[-1]}"; fi
done
results=("$(bench_median "${ours0[@]}")" "$(bench_median "${ours3[@]}")")
peer_mbps=$(bench_median "${peer[@]}")
printf '%-44s %8s %7s\n' "" "MB/s" "ratio"
printf '%-44s %8.0f %7s\n' "service \"download\", digest method 0" "${results[0]}" "$(bench_ratio "${results[0]}" "$peer_mbps")"
printf '%-44s %8.0f %7s\n' "service \"download\", digest method 3 (SHA-256)" "${results[1]}" "$(bench_ratio "${results[1]}" "$peer_mbps")"
printf '%-44s %8.0f %7s\n' "nginx, GET with Range (sendfile on)" "$peer_mbps" "1.00"
