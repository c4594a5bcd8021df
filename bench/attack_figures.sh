#!/usr/bin/env bash
# The channel attacks against the real service, with what each does and what
# it costs the service: replays of a captured logon, delete and upload, an
# upload with a clear session ID, a flood of session-less calls, download
# latency before and after it, and stalled 256 MiB bodies without a logon.
# Method: bench/README.md, "Attacks on the channel".
#
# Usage: bench/attack_figures.sh [TREE]
#   TREE: the source tree whose service is attacked (default: this one). The
#   attack program (AttackFigures.cpp of this tree) is built against TREE's
#   client libraries, so an older tree is attacked with its own wire form.
# Knobs (environment): CALLS (200000), THREADS (8), STALLED (6),
# HYFS_BENCH_BUILD_DIR (TREE/build-release), HYFS_BENCH_NO_BUILD=1 to take
# the service as it is built there.
set -euo pipefail
cd "$(dirname "$0")/.."
HERE=$(pwd)
. bench/lib/common.sh
. bench/lib/service.sh

TREE=$(cd "${1:-.}" && pwd)
BUILD=${HYFS_BENCH_BUILD_DIR:-$TREE/build-release}
CALLS=${CALLS:-200000}
THREADS=${THREADS:-8}
STALLED=${STALLED:-6}

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
if [ "${HYFS_BENCH_NO_BUILD:-0}" != 1 ]; then
  cmake -S "$TREE" -B "$BUILD" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release -DHYFS_BUILD_GUI=OFF >/dev/null
  cmake --build "$BUILD" --target HalcyraVintoMacSvc >/dev/null
fi

# The attack program against TREE's client: a small project of its own that
# takes TREE's libraries in.
TOOL_BUILD=$BUILD/attack-figures
# The libraries of the client side: one foundation library in older trees.
libs="hyfs_protocol hyfs_settings hyfs_rpc"
[ -d "$TREE/base" ] || libs="hyfs_foundation hyfs_rpc"
mkdir -p "$TOOL_BUILD/project"
cat >"$TOOL_BUILD/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(attack_figures CXX)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(HYFS_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(HYFS_BUILD_GUI OFF CACHE BOOL "" FORCE)
set(HYFS_BUILD_BENCH OFF CACHE BOOL "" FORCE)
add_subdirectory("$TREE" hyfs EXCLUDE_FROM_ALL)
add_executable(AttackFigures "$HERE/bench/AttackFigures.cpp")
target_link_libraries(AttackFigures PRIVATE $libs)
target_compile_options(AttackFigures PRIVATE -Wall -Wextra)
CMAKE
cmake -S "$TOOL_BUILD/project" -B "$TOOL_BUILD" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$TOOL_BUILD" --target AttackFigures >/dev/null

SHARED=
SERVICE_PID=
trap bench_stop_service EXIT
bench_start_service attack_figures
mkdir -p "$SHARED/files"

echo "Attacks on the channel: $TREE ($(git -C "$TREE" log -1 --format=%h 2>/dev/null || echo '?'))"
echo "$(nproc) processors, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
HYFS_SHARED_FOLDER=$SHARED "$TOOL_BUILD/AttackFigures" --port "$SERVICE_PORT" --pid "$SERVICE_PID" \
  --folder "$SHARED/files" --calls "$CALLS" --threads "$THREADS" --stalled "$STALLED"
