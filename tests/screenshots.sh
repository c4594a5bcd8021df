#!/usr/bin/env bash
# tests/screenshots.sh [build dir] [output dir]: takes a picture of each window
# of the control app under a virtual X server (Xvfb), for a person to look at.
# Not part of the test run. Uses a settings folder of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-screenshots}
out=${2:-$build/screenshots}
scripts/install-deps
[ -f "$build/CMakeCache.txt" ] || scripts/build "$build" -DHYFS_BUILD_TESTS=OFF
cmake --build "$build" --target hyfs_screenshots
shared=$(mktemp -d)
trap 'rm -rf "$shared"' EXIT
mkdir -p "$out"
HYFS_SHARED_FOLDER=$shared QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1024x768x24" "$build/controlapp/hyfs_screenshots" "$out"
ls "$out"
