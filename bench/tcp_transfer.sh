#!/usr/bin/env bash
# Whole-file download over the TCP transfer: one client fetches a 2 GiB file
# of random bytes from the service with "/DOWNLOADEXV2", plain and after
# "/START" (under the session's key), against peers that send the same bytes
# over one TCP connection: socat (plain) and "openssl enc -aes-256-ctr | nc"
# (enciphered). The client reads every byte and, when the transfer is
# enciphered, deciphers it, for ours and the peer alike. Prints the medians
# and the ratios. Goals: plain >= 1.0 x socat; enciphered >= 1.5 x openssl | nc.
#
# Knobs (environment): SIZE (2147483648), RUNS (3), HYFS_BENCH_BUILD_DIR
# (build-release), HYFS_BENCH_NO_BUILD=1 to use the build as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.sh
. bench/lib/service.sh

SIZE=${SIZE:-2147483648}
RUNS=${RUNS:-3}
BUILD=${HYFS_BENCH_BUILD_DIR:-build-release}

bench_build
for tool in socat nc; do
  command -v "$tool" >/dev/null || {
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get install -y --no-install-recommends socat netcat-openbsd >/dev/null ||
      { $sudo apt-get update >/dev/null && $sudo apt-get install -y --no-install-recommends socat netcat-openbsd >/dev/null; }
  }
done
CLIENT=$BUILD/bench/TcpTransferBench

SHARED=
SERVICE_PID=
PEER_PID=
cleanup() {
  bench_stop_pid "$PEER_PID"
  bench_stop_service
}
trap cleanup EXIT

# peer plain|cipher: one transfer from a fresh peer; prints MB/s.
peer() {
  local port out
  port=$(bench_free_port tcp)
  if [ "$1" = plain ]; then
    socat -u "OPEN:$SHARED/big.bin" "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" &
  else
    # The stream key: the session key the service uses after "/START".
    openssl enc -aes-256-ctr -K "$PEER_KEY" -iv "$IV" -in "$SHARED/big.bin" | nc -N -l 127.0.0.1 "$port" &
  fi
  PEER_PID=$!
  if [ "$1" = plain ]; then
    out=$("$CLIENT" --mode peer --port "$port" --size "$SIZE")
  else
    out=$("$CLIENT" --mode peer --port "$port" --size "$SIZE" --key "$PEER_KEY" --iv "$IV")
  fi
  wait "$PEER_PID" 2>/dev/null || true
  PEER_PID=
  bench_field "$(grep '^RESULT ' <<<"$out")" mbps
}

ours() {
  local out
  out=$(HYFS_SHARED_FOLDER=$SHARED "$CLIENT" --mode ours --port "$SERVICE_PORT" --file "$SHARED/big.bin" --cipher "$1")
  bench_field "$(grep '^RESULT ' <<<"$out")" mbps
}

bench_start_service tcp_transfer
PEER_KEY=$("$CLIENT" --mode key --key-text "bench session key")
head -c "$SIZE" /dev/urandom >"$SHARED/big.bin"
cat "$SHARED/big.bin" >/dev/null

echo "Whole-file download of $SIZE bytes over one TCP connection, median of $RUNS turns"
echo "$(nproc) processors, load average before: $(cut -d' ' -f1-3 /proc/loadavg)."
# Warm-up, not counted.
ours 0 >/dev/null
peer plain >/dev/null
plain=() socat=() cipher=() opennc=()
for ((run = 1; run <= RUNS; run++)); do
  plain+=("$(ours 0)")
  socat+=("$(peer plain)")
  cipher+=("$(ours 1)")
  opennc+=("$(peer cipher)")
  if [ -n "${VERBOSE:-}" ]; then
    echo "  run $run: plain ${plain[-1]}, socat ${socat[-1]}, enciphered ${cipher[-1]}, openssl|nc ${opennc[-1]}"
  fi
done
p=$(bench_median "${plain[@]}") s=$(bench_median "${socat[@]}") c=$(bench_median "${cipher[@]}") o=$(bench_median "${opennc[@]}")
printf '%-46s %8s %7s\n' "" "MB/s" "ratio"
printf '%-46s %8.0f %7s\n' "service \"/DOWNLOADEXV2\", plain" "$p" "$(bench_ratio "$p" "$s")"
printf '%-46s %8.0f %7s\n' "socat" "$s" "1.00"
printf '%-46s %8.0f %7s\n' "service \"/DOWNLOADEXV2\" after \"/START\"" "$c" "$(bench_ratio "$c" "$o")"
printf '%-46s %8.0f %7s\n' "openssl enc -aes-256-ctr | nc" "$o" "1.00"
echo "Goals: plain >= 1.00 x socat, enciphered >= 1.50 x openssl | nc."
