#!/usr/bin/env bash
# tests/screenshots.sh [build dir] [output dir]: takes a picture of each window
# of the control app under a virtual X server (Xvfb), for a person to look at,
# and pictures of the whole screen that show how boxes stack over the windows.
# Not part of the test run. Uses a settings folder of its own. The stacking is
# the window manager's: it runs under $HYFS_SCREENSHOT_WM (default openbox;
# `apt-get install openbox`) when that is installed, and says so when not.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-screenshots}
out=${2:-$build/screenshots}
wm=${HYFS_SCREENSHOT_WM:-openbox}
scripts/install-deps
[ -f "$build/CMakeCache.txt" ] || scripts/build "$build" -DHYFS_BUILD_TESTS=OFF
cmake --build "$build" --target hyfs_screenshots
shared=$(mktemp -d)
trap 'rm -rf "$shared"' EXIT
mkdir -p "$out"
command -v "$wm" >/dev/null || { echo "no window manager ($wm): the screen pictures show no frames or stacking" >&2; wm=""; }
HYFS_SHARED_FOLDER=$shared QT_QPA_PLATFORM=xcb WM=$wm TOOL="$build/controlapp/hyfs_screenshots" OUT=$out \
  xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    if [ -n "$WM" ]; then "$WM" & wm_pid=$!; sleep 1; fi
    status=0
    "$TOOL" "$OUT" || status=$?
    [ -n "${wm_pid:-}" ] && kill "$wm_pid"
    exit $status'
ls "$out"
