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

SIZE=${SIZE:-1073741824}
PART=${PART:-4194304}
RUNS=${RUNS:-5}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-2}
BUILD=${HYFS_BENCH_BUILD_DIR:-build-release}

if [ "${HYFS_BENCH_NO_BUILD:-0}" != 1 ]; then
  scripts/install-deps
  scripts/build "$BUILD" -DCMAKE_BUILD_TYPE=Release -DHYFS_BUILD_TESTS=OFF -DHYFS_BUILD_BENCH=ON \
    -DHYFS_BUILD_GUI=OFF >/dev/null
fi
SERVICE=$BUILD/service/HalcyraVintoMacSvc
CLIENT=$BUILD/bench/DownloadBench
LOADGEN=$BUILD/bench/LoadGen

SHARED=
SERVICE_PID=
cleanup() {
  bench_stop_pid "$SERVICE_PID"
  nginx_stop
  [ -n "$SHARED" ] && rm -rf "$SHARED"
}
trap cleanup EXIT

# The service, in a settings folder of its own with a fresh channel key, on a
# port P whose P+1 (its TCP file server) is free too.
start_service() {
  local port discovery key
  SHARED=$(mktemp -d "${TMPDIR:-/tmp}/hyfs-bench.XXXXXX")
  mkdir -p "$SHARED/Kestrova/HYFS"
  key=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' | tr a-f A-F)
  for _ in 1 2 3 4 5; do
    port=$(bench_free_port tcp 2)
    discovery=$(bench_free_port udp)
    printf '[HYFS]\nHYFS_Port=%s\n\n[Keys]\nTransferKey=%s\n' "$port" "$key" >"$SHARED/Kestrova/HYFS/HYFS.ini"
    HYFS_SHARED_FOLDER=$SHARED HYFS_DISCOVERY_PORT=$discovery "$SERVICE" >"$SHARED/service.log" 2>&1 &
    SERVICE_PID=$!
    for _ in $(seq 100); do
      grep -q "Listening on .* at port $port" "$SHARED/service.log" && { SERVICE_PORT=$port; return 0; }
      grep -q "Listening Error" "$SHARED/service.log" && break
      kill -0 "$SERVICE_PID" 2>/dev/null || break
      sleep 0.1
    done
    bench_stop_pid "$SERVICE_PID"
    SERVICE_PID=
  done
  echo "download: the service did not start:" >&2
  cat "$SHARED/service.log" >&2
  return 1
}

# median NUMBERS...
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

start_service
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
results=("$(median "${ours0[@]}")" "$(median "${ours3[@]}")")
peer_mbps=$(median "${peer[@]}")
printf '%-44s %8s %7s\n' "" "MB/s" "ratio"
printf '%-44s %8.0f %7s\n' "service \"download\", digest method 0" "${results[0]}" "$(bench_ratio "${results[0]}" "$peer_mbps")"
printf '%-44s %8.0f %7s\n' "service \"download\", digest method 3 (SHA-256)" "${results[1]}" "$(bench_ratio "${results[1]}" "$peer_mbps")"
printf '%-44s %8.0f %7s\n' "nginx, GET with Range (sendfile on)" "$peer_mbps" "1.00"
