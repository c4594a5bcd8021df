# wrk as the load generator of the HTTPS peer. Source it (it sources
# common.sh), then:
#
#   wrk_prepare                   # installs wrk when missing
#   wrk_measure LOG URL CONNECTIONS THREADS BODY_BYTES SERVER_PID [SIZE PART]
#
# wrk_measure runs `wrk --latency` for WARMUP seconds (not measured, skipped
# when 0), then for DURATION seconds, with CONNECTIONS kept-alive connections
# on THREADS threads (the caller's WARMUP and DURATION). With SIZE and PART it
# walks a file of SIZE bytes in PART-byte ranges (lib/wrk_ranges.lua; give as
# many threads as connections), otherwise it GETs URL again and again. It
# keeps wrk's output in LOG and prints a line in LoadGen's RESULT form:
#   RESULT rps=<requests/s> mbps=<MB/s of bodies> client_cores=<cores>
#          server_cores=<cores> server_us=<server CPU µs per request>
#          requests=<count>
# where the server's CPU is that of SERVER_PID and its child processes (nginx's
# master and workers) from /proc, read right before and right after the
# measured run, and the client's that of wrk in that run. Fails (printing
# wrk's output) when wrk fails, reports an answer that is not 2xx or a socket
# error, or received fewer bytes than BODY_BYTES a request (a range cut short)
# or far more (a range ignored).

# shellcheck source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

WRK_BIN=${WRK_BIN:-}
WRK_RANGES=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/wrk_ranges.lua

wrk_prepare() {
  WRK_BIN=${WRK_BIN:-$(command -v wrk || true)}
  if [ -z "$WRK_BIN" ]; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "wrk: installing wrk" >&2
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get install -y --no-install-recommends wrk >/dev/null ||
      { $sudo apt-get update >/dev/null && $sudo apt-get install -y --no-install-recommends wrk >/dev/null; }
    WRK_BIN=$(command -v wrk)
  fi
}

# wrk_seconds TEXT: wrk's duration ("5.00s", "1.00m", "900.00ms") in seconds.
wrk_seconds() {
  awk -v t="$1" 'BEGIN {
    n = t + 0; u = t; sub(/^[0-9.]+/, "", u)
    f = (u == "us") ? 1e-6 : (u == "ms") ? 1e-3 : (u == "m") ? 60 : (u == "h") ? 3600 : 1
    printf "%.6f\n", n * f }'
}

# wrk_bytes TEXT: wrk's byte count ("3.45MB", binary units) in bytes.
wrk_bytes() {
  awk -v t="$1" 'BEGIN {
    n = t + 0; u = t; sub(/^[0-9.]+/, "", u)
    f = (u == "KB") ? 1024 : (u == "MB") ? 1048576 : (u == "GB") ? 1073741824 : (u == "TB") ? 1099511627776 : 1
    printf "%.0f\n", n * f }'
}

wrk_measure() {
  local log=$1 url=$2 connections=$3 threads=$4 body=$5 pid=$6 size=${7:-} part=${8:-}
  local args=(--latency --timeout 30s -c "$connections" -t "$threads")
  [ -n "$size" ] && args+=(-s "$WRK_RANGES")
  local tail=()
  [ -n "$size" ] && tail=(-- "$size" "$part" "$connections")
  if [ "${WARMUP:-0}" != 0 ]; then
    "$WRK_BIN" "${args[@]}" -d "${WARMUP}s" "$url" "${tail[@]}" >"$log" 2>&1 || { cat "$log" >&2; return 1; }
  fi
  local before after client_before client_after
  # `times` in this shell: a command substitution would be a shell of its own.
  times >"$log.times"
  client_before=$(wrk_children_cpu <"$log.times")
  before=$(bench_cpu_seconds "$pid")
  "$WRK_BIN" "${args[@]}" -d "${DURATION}s" "$url" "${tail[@]}" >"$log" 2>&1 || { cat "$log" >&2; return 1; }
  after=$(bench_cpu_seconds "$pid")
  times >"$log.times"
  client_after=$(wrk_children_cpu <"$log.times")
  rm -f "$log.times"
  local summary requests seconds received
  summary=$(grep -E '^ *[0-9]+ requests in ' "$log" || true)
  if [ -z "$summary" ] || grep -qE 'Non-2xx|Socket errors' "$log"; then
    echo "wrk: failed requests or no summary:" >&2
    cat "$log" >&2
    return 1
  fi
  # "  12345 requests in 5.00s, 3.45MB read"
  read -r requests _ _ seconds received _ <<<"$summary"
  seconds=$(wrk_seconds "${seconds%,}")
  received=$(wrk_bytes "$received")
  # wrk rounds the byte count to two decimals of its unit: allow 1%. Each
  # answer has a head of less than 1 KiB, and each connection may have read
  # part of one more answer when the run ended.
  if ! awk -v r="$received" -v n="$requests" -v b="$body" -v c="$connections" \
    'BEGIN { exit !(n > 0 && r >= 0.99 * n * b && r <= 1.01 * (n + c) * (b + 1024)) }'; then
    echo "wrk: $requests answers brought $received bytes, not $body bytes each:" >&2
    cat "$log" >&2
    return 1
  fi
  awk -v n="$requests" -v s="$seconds" -v b="$body" -v c0="$before" -v c1="$after" \
    -v w0="$client_before" -v w1="$client_after" 'BEGIN {
    printf "RESULT rps=%.1f mbps=%.3f client_cores=%.2f server_cores=%.2f server_us=%.2f requests=%d\n",
      n / s, n * b / s / 1e6, (w1 - w0) / s, (c1 - c0) / s, (c1 - c0) / n * 1e6, n }'
}

# wrk_children_cpu <TIMES: CPU seconds (user + system) of a shell's ended and
# waited-for children so far, from that shell's `times` output.
wrk_children_cpu() {
  awk 'NR == 2 {
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub(/s$/, "", p[2]); t += p[1] * 60 + p[2] }
    printf "%.3f\n", t }'
}
