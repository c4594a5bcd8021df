#!/usr/bin/env bash
# Whole-file download over the TCP transfer: a 2 GiB file of random bytes,
# in the page cache, sent by the service with "/DOWNLOADEXV2", plain and after
# "/START" (in GCM records under the session's key), against C peers that send
# the same bytes over one TCP connection on this machine: SendfileSender, one
# blocking socket and sendfile of all that is left (plain), and AesGcmSender,
# read 1 MiB + seal it as one AES-256-GCM record + send, the same stream as
# ours (sealed). One receiving program, TcpSink (1 MiB reads, bytes dropped),
# reads all four, so the receiver is never the limit; it reports MB/s (of the
# bytes on the wire: sealed, the file's and 21 per record), the sender's CPU
# seconds per GB (utime + stime of /proc/<pid>/stat, every thread, over the
# timed window) and its own. Prints the medians and the ratios to the peer.
# Goals: plain >= 1.0 x SendfileSender in MB/s at <= 1.1 x its CPU per GB;
# sealed >= 1.0 x AesGcmSender in MB/s.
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
CLIENT=$BUILD/bench/TcpTransferBench
SINK=$BUILD/bench/TcpSink
SENDER=$BUILD/bench/AesGcmSender
PLAIN_SENDER=$BUILD/bench/SendfileSender

SHARED=
SERVICE_PID=
PEER_PID=
cleanup() {
  bench_stop_pid "$PEER_PID"
  bench_stop_service
}
trap cleanup EXIT

# peer plain|cipher: one transfer from a fresh peer; prints the sink's RESULT
# line. A port taken meanwhile (the peer exits with 2) is tried again on
# another, at most 3 times.
peer() {
  local port out status size=$SIZE sender=$PLAIN_SENDER
  if [ "$1" != plain ]; then
    sender=$SENDER
    size=$((SIZE + (SIZE + 1048575) / 1048576 * 21))
  fi
  for _ in 1 2 3; do
    port=$(bench_free_port tcp)
    "$sender" "$SHARED/big.bin" "$port" &
    PEER_PID=$!
    out=$("$SINK" --port "$port" --size "$size" --pid "$PEER_PID") || true
    status=0
    wait "$PEER_PID" 2>/dev/null || status=$?
    PEER_PID=
    [ "$status" = 2 ] || break
  done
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
names=(plain sendfile cipher aesgcm)
declare -A mbps cpu sink
for ((run = 1; run <= RUNS; run++)); do
  for name in "${names[@]}"; do
    case $name in
      plain) line=$(ours 0) ;;
      sendfile) line=$(peer plain) ;;
      cipher) line=$(ours 1) ;;
      aesgcm) line=$(peer cipher) ;;
    esac
    mbps[$name]+="$(bench_field "$line" mbps) "
    cpu[$name]+="$(bench_field "$line" cpu_s_per_gb) "
    sink[$name]+="$(bench_field "$line" sink_cpu_s_per_gb) "
    [ -n "${VERBOSE:-}" ] && echo "  run $run: $name $line"
  done
done
declare -A m c k
for name in "${names[@]}"; do
  # shellcheck disable=SC2086
  m[$name]=$(bench_median ${mbps[$name]})
  # shellcheck disable=SC2086
  c[$name]=$(bench_median ${cpu[$name]})
  # shellcheck disable=SC2086
  k[$name]=$(bench_median ${sink[$name]})
done
printf '%-44s %8s %11s %12s %9s %10s\n' "sender" "MB/s" "CPU s/GB" "sink CPU s/GB" "MB/s x" "CPU/GB x"
row() {
  printf '%-44s %8.0f %11.3f %12.3f %9s %10s\n' "$1" "${m[$2]}" "${c[$2]}" "${k[$2]}" \
    "$(bench_ratio "${m[$2]}" "${m[$3]}")" "$(bench_ratio "${c[$2]}" "${c[$3]}")"
}
row "service \"/DOWNLOADEXV2\", plain" plain sendfile
row "SendfileSender (sendfile of all that is left)" sendfile sendfile
row "service \"/DOWNLOADEXV2\" after \"/START\"" cipher aesgcm
row "AesGcmSender (read, GCM record, send)" aesgcm aesgcm
echo "Goals: plain >= 1.00 x SendfileSender in MB/s at <= 1.10 x its CPU/GB; sealed >= 1.00 x AesGcmSender in MB/s."
