#!/usr/bin/env bash
# Soak run of the service: builds the soak program and the service in a build
# folder (Release unless told otherwise), then runs it on 127.0.0.1.
#
#   tests/soak/run.sh [--build DIR] [--type Release|Debug|...] [--sanitize] [soak options]
#
# Soak options: --clients N (64), --idle N (2000), --duration SECONDS (240).
# The build folder defaults to build-soak beside the source tree. Exit status
# is the soak program's: 0 when every check held.
#
# The memory check compares the service's RSS after the first minute with the
# end. Its many threads allocate from many allocator heaps, each of which
# settles at its own high-water mark within minutes; to tell that from a leak,
# run with MALLOC_ARENA_MAX=1 in the environment (the service inherits it):
# with one heap, RSS stays flat once warm unless memory is lost.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
build_dir="$source_dir/../build-soak"
build_type=Release
sanitize=OFF
args=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build_dir="$2"; shift 2 ;;
    --type) build_type="$2"; shift 2 ;;
    --sanitize) sanitize=ON; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
  -DHYFS_SANITIZE="$sanitize" "${launcher[@]}" >/dev/null
cmake --build "$build_dir" --target service_soak HalcyraVintoMacSvc
exec "$build_dir/tests/soak/service_soak" "${args[@]}"
