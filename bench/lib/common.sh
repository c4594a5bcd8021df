# Helpers the benchmark scripts share. Source it; it defines functions only.

# bench_free_port [tcp|udp] [count]: prints a port P such that P .. P+count-1
# are free on this host for that protocol (TCP: nothing listens). Another
# program may still take it before the caller binds; callers that can,
# retry on a bind failure.
bench_free_port() {
  local proto=${1:-tcp} count=${2:-1} flag port i taken
  [ "$proto" = udp ] && flag=-Hnul || flag=-Hntl
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 40000))
    taken=0
    for ((i = 0; i < count; i++)); do
      if [ -n "$(ss "$flag" "sport = :$((port + i))" 2>/dev/null)" ]; then taken=1; break; fi
    done
    [ "$taken" = 0 ] && { echo "$port"; return 0; }
  done
  echo "bench_free_port: no free $proto port found" >&2
  return 1
}

# bench_wait_port PORT [SECONDS]: waits until something accepts TCP
# connections on 127.0.0.1:PORT; fails after SECONDS (default 10).
bench_wait_port() {
  local port=$1 tries=$((${2:-10} * 10))
  for ((i = 0; i < tries; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# bench_stop_pid PID [SECONDS]: sends TERM to that one process, waits for
# it (it must be a child of this shell) for up to SECONDS (default 5), then
# sends KILL.
bench_stop_pid() {
  local pid=$1 tries=$((${2:-5} * 10))
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < tries; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# bench_field LINE KEY: the value of KEY=value in a LoadGen RESULT line.
bench_field() {
  local word
  for word in $1; do
    case $word in "$2="*) echo "${word#*=}"; return 0 ;; esac
  done
  return 1
}

# bench_ratio A B: A / B with two decimals.
bench_ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f\n", a / b; else print "n/a" }'
}

# bench_cpu_seconds PID: the CPU seconds (user + system) that process has
# used so far, with those of its direct children (nginx's workers).
bench_cpu_seconds() {
  local pid=$1 ticks
  ticks=$(getconf CLK_TCK)
  # A process may end between the listing and the reading: not an error.
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v pid="$pid" -v hz="$ticks" '
    { self = $1; sub(/^.*\) /, ""); split($0, f, " ") }
    self == pid || f[2] == pid { total += (f[12] + f[13]) / hz }
    END { printf "%.3f\n", total }'
}

# bench_rss_mb PID [FIELD]: a memory figure of that process in MB (10^6
# bytes) from /proc/PID/status: VmRSS (default, resident now) or VmHWM
# (the most it was resident).
bench_rss_mb() {
  awk -v f="${2:-VmRSS}:" '$1 == f { printf "%.0f\n", $2 * 1024 / 1e6 }' "/proc/$1/status"
}

# bench_per_unit AMOUNT RATE SCALE: AMOUNT / RATE * SCALE with two decimals
# (server cores / MB/s * 1000 = CPU seconds per GB; cores / calls/s * 1e6
# = CPU microseconds per call), or n/a.
bench_per_unit() {
  awk -v a="$1" -v r="$2" -v s="$3" 'BEGIN { if (r > 0) printf "%.2f\n", a / r * s; else print "n/a" }'
}

# bench_goal VALUE OP LIMIT: "OP LIMIT met" or "OP LIMIT NOT met", OP being
# >= or <=; "n/a" without a value.
bench_goal() {
  awk -v v="$1" -v op="$2" -v g="$3" 'BEGIN {
    if (v == "n/a" || v == "") { print "n/a"; exit }
    ok = (op == ">=") ? (v + 0 >= g + 0) : (v + 0 <= g + 0)
    printf "%s %s %s\n", op, g, ok ? "met" : "NOT met" }'
}
