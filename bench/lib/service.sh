# The file service for benchmark scripts. Source it after common.sh; it
# defines functions only. Callers set BUILD (the build folder).

# bench_build: builds $BUILD as a release tree (HYFS_BENCH_BUILD_TYPE, Release
# by default; RelWithDebInfo for profiles) with the benchmarks, unless
# HYFS_BENCH_NO_BUILD=1.
bench_build() {
  [ "${HYFS_BENCH_NO_BUILD:-0}" = 1 ] && return 0
  scripts/install-deps
  scripts/build "$BUILD" -DCMAKE_BUILD_TYPE="${HYFS_BENCH_BUILD_TYPE:-Release}" -DHYFS_BUILD_TESTS=OFF \
    -DHYFS_BUILD_BENCH=ON -DHYFS_BUILD_GUI=OFF >/dev/null
}

# bench_median NUMBERS...
bench_median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# bench_start_service NAME: starts $BUILD's service in a settings folder of
# its own (SHARED) with a fresh channel key (KEY), on a
# port P (SERVICE_PORT) whose P+1, its TCP transfer, is free too; waits until
# both listen. Sets SERVICE_PID. NAME prefixes the error message.
bench_start_service() {
  local name=$1 port discovery
  SHARED=$(mktemp -d "${TMPDIR:-/tmp}/hyfs-bench.XXXXXX")
  mkdir -p "$SHARED/Kestrova/HYFS"
  KEY=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' | tr a-f A-F)
  for _ in 1 2 3 4 5; do
    port=$(bench_free_port tcp 2)
    discovery=$(bench_free_port udp)
    printf '[HYFS]\nHYFS_Port=%s\n\n[Keys]\nTransferKey=%s\n' "$port" "$KEY" \
      >"$SHARED/Kestrova/HYFS/HYFS.ini"
    HYFS_SHARED_FOLDER=$SHARED HYFS_DISCOVERY_PORT=$discovery "$BUILD/service/HalcyraVintoMacSvc" \
      >"$SHARED/service.log" 2>&1 &
    SERVICE_PID=$!
    for _ in $(seq 100); do
      grep -q "Listening on .* at port $port" "$SHARED/service.log" && bench_wait_port $((port + 1)) 2 &&
        { SERVICE_PORT=$port; return 0; }
      grep -q "Listening Error" "$SHARED/service.log" && break
      kill -0 "$SERVICE_PID" 2>/dev/null || break
      sleep 0.1
    done
    bench_stop_pid "$SERVICE_PID"
    SERVICE_PID=
  done
  echo "$name: the service did not start:" >&2
  cat "$SHARED/service.log" >&2
  return 1
}

# bench_stop_service: stops the service and removes its settings folder.
bench_stop_service() {
  bench_stop_pid "${SERVICE_PID:-}"
  [ -n "${SHARED:-}" ] && rm -rf "$SHARED"
  return 0
}
