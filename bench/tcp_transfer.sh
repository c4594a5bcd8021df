#!/usr/bin/env bash
# Whole-file download over the TCP transfer: a 2 GiB file of random bytes,
# in the page cache, sent by the service with "/DOWNLOADEXV2", plain and after
# "/START" (in GCM records under the session's key), against peers that send
# the same bytes over one TCP connection on this machine: socat -b 262144
# (plain) and AesGcmSender, read 1 MiB + seal it as one AES-256-GCM record +
# send, the same stream as ours (sealed). One receiving program, TcpSink (1 MiB
# reads, bytes dropped), reads all four, so the receiver is never the limit;
# it reports MB/s (of the bytes on the wire: sealed, the file's and 21 per
# record) and the sender's CPU seconds per GB. Prints the medians and the
# ratios. Goals: plain >= 1.5 x socat in MB/s and <= 0.3 x its CPU per GB;
# sealed >= 1.0 x AesGcmSender.
#
# Knobs (environment): SIZE (2147483648), RUNS (5), VERBOSE=1,
# HYFS_BENCH_BUILD_DIR (build-release), HYFS_BENCH_NO_BUILD=1 to use the build
# as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh
. bench/lib/service.sh

SIZE=${SIZE:-2147483648}
RUNS=${RUNS:-5}
BUILD=${HYFS_BENCH_BUILD_DIR:-build-release}

bench_build
command -v socat >/dev/null || {
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y --no-install-recommends socat >/dev/null ||
    { $sudo apt-get update >/dev/null && $sudo apt-get install -y --no-install-recommends socat >/dev/null; }
}
CLIENT=$BUILD/bench/TcpTransferBench
SINK=$BUILD/bench/TcpSink
SENDER=$BUILD/bench/AesGcmSender

SHARED=
SERVICE_PID=
PEER_PID=
cleanup() {
  bench_stop_pid "$PEER_PID"
  bench_stop_service
}
trap cleanup EXIT

# peer plain|cipher: one transfer from a fresh peer; prints the sink's RESULT line.
peer() {
  local port out size=$SIZE
  port=$(bench_free_port tcp)
  if [ "$1" = plain ]; then
    socat -b 262144 -u "OPEN:$SHARED/big.bin" "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" &
  else
    "$SENDER" "$SHARED/big.bin" "$port" &
    size=$((SIZE + (SIZE + 1048575) / 1048576 * 21))
  fi
  PEER_PID=$!
  out=$("$SINK" --port "$port" --size "$size" --pid "$PEER_PID")
  wait "$PEER_PID" 2>/dev/null || true
  PEER_PID=
  grep '^RESULT ' <<<"$out"
}

ours() {
  HYFS_SHARED_FOLDER=$SHARED "$CLIENT" --mode ours --port "$SERVICE_PORT" --file "$SHARED/big.bin" \
    --cipher "$1" --sink "$SINK" --pid "$SERVICE_PID" | grep '^RESULT '
}

bench_start_service tcp_transfer
head -c "$SIZE" /dev/urandom >"$SHARED/big.bin"
cat "$SHARED/big.bin" >/dev/null

echo "Whole-file download of $SIZE bytes over one TCP connection into TcpSink, median of $RUNS turns"
echo "$(nproc) processors, load average before: $(cut -d' ' -f1-3 /proc/loadavg)."
# Warm-up, not counted.
ours 0 >/dev/null
peer plain >/dev/null
names=(plain socat cipher aesgcm)
declare -A mbps cpu
for ((run = 1; run <= RUNS; run++)); do
  for name in "${names[@]}"; do
    case $name in
      plain) line=$(ours 0) ;;
      socat) line=$(peer plain) ;;
      cipher) line=$(ours 1) ;;
      aesgcm) line=$(peer cipher) ;;
    esac
    mbps[$name]+="$(bench_field "$line" mbps) "
    cpu[$name]+="$(bench_field "$line" cpu_s_per_gb) "
    [ -n "${VERBOSE:-}" ] && echo "  run $run: $name $line"
  done
done
declare -A m c
for name in "${names[@]}"; do
  # shellcheck disable=SC2086
  m[$name]=$(bench_median ${mbps[$name]})
  # shellcheck disable=SC2086
  c[$name]=$(bench_median ${cpu[$name]})
done
printf '%-44s %8s %11s %9s %10s\n' "sender" "MB/s" "CPU s/GB" "MB/s x" "CPU/GB x"
row() {
  printf '%-44s %8.0f %11.3f %9s %10s\n' "$1" "${m[$2]}" "${c[$2]}" "$(bench_ratio "${m[$2]}" "${m[$3]}")" \
    "$(bench_ratio "${c[$2]}" "${c[$3]}")"
}
row "service \"/DOWNLOADEXV2\", plain" plain socat
row "socat -b 262144" socat socat
row "service \"/DOWNLOADEXV2\" after \"/START\"" cipher aesgcm
row "AesGcmSender (read, GCM record, send)" aesgcm aesgcm
echo "Goals: plain >= 1.50 x socat in MB/s and <= 0.30 x its CPU/GB; sealed >= 1.00 x AesGcmSender in MB/s."
