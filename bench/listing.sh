#!/usr/bin/env bash
# Folder listing: TAppSrvFunctions::List against `ls -f -l` of the same folder
# of FILES files (100000) into /dev/null, warm caches, median of RUNS (5) runs
# each, taking turns. Prints both medians and their ratio (goal: at most 3).
#
# Knobs (environment): FILES, RUNS, HYFS_BENCH_BUILD_DIR (build-release),
# HYFS_BENCH_NO_BUILD=1 to use the build as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

FILES=${FILES:-100000}
RUNS=${RUNS:-5}
BUILD=${HYFS_BENCH_BUILD_DIR:-build-release}

if [ "${HYFS_BENCH_NO_BUILD:-0}" != 1 ]; then
  scripts/install-deps
  scripts/build "$BUILD" -DCMAKE_BUILD_TYPE=Release -DHYFS_BUILD_TESTS=OFF -DHYFS_BUILD_BENCH=ON \
    -DHYFS_BUILD_GUI=OFF >/dev/null
fi
"$BUILD/bench/ListingBench" "$FILES" "$RUNS"
