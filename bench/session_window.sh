#!/usr/bin/env bash
# Whether the picture in the real session window keeps pace with the session
# engine, on this machine and cores in one run (scripts/bench.sh
# session_window runs it, never on its own): first session_loopback on a
# 1280x720 screen, the host screen of the two-program test, for the frames/s
# the engine presents; then the two-program test (tests/app/two_programs
# through tests/fixtures/e2e/run.sh: the host and the controller as
# kelvaron.exe in two prefixes on two X displays), whose pace step counts the
# frame codes the host paints every 16 ms as the controller's X screen shows
# them. Prints both, the ratio shown / presented and its verdict: the window
# keeps pace at 0.8 of the engine's presents or more.
#
#   bench/session_window.sh BIN_DIR
#
# Called from scripts/bench.sh with its functions and its Wine environment
# (KELVARON_RUN_DIR, WINEPREFIX, DISPLAY); exits 1 below the bar or when a
# figure is missing.
set -uo pipefail
bin=${1:?bin folder}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
. "$root/scripts/common.sh"
out=$KELVARON_RUN_DIR/session_window
mkdir -p "$out"

wine_env_stop
KELVARON_XVFB_SCREEN=1280x720x24 wine_env_start
wine "$bin/bench_session_loopback.exe" | tee "$out/loopback.txt"
wine_env_stop
wine_env_start
# As scripts/test.sh runs the test: the desktop started first.
export KELVARON_PREFIX_BASE=$KELVARON_RUN_DIR/prefix.base
rm -rf "$KELVARON_PREFIX_BASE"
cp -a "$WINEPREFIX" "$KELVARON_PREFIX_BASE"
. "$root/tests/fixtures/gui_holder.sh"
gui_holder_start "$bin" "$out"
bash "$root/tests/fixtures/e2e/run.sh" "$bin/app_two_programs_tests.exe" --gtest_color=no >"$out/window.txt" 2>&1
status=$?
gui_holder_stop "$bin" "$out"
grep -E 'session window:|controller CPU|host\||^\[ +[0-9.]+ s\]|FAILED|Failure' "$out/window.txt" | sed 's/^/session_window two programs| /'

presented=$(sed -nE 's/^session_loopback session engine, capture to presented \([0-9x]+\): ([0-9.]+) frames\/s.*/\1/p' \
  "$out/loopback.txt" | head -n1)
shown=$(sed -nE "s/^session window: ([0-9.]+) pictures\/s shown.*/\1/p" "$out/window.txt" | head -n1)
if [[ -z $presented || -z $shown ]]; then
  echo "session_window: a figure is missing (session_loopback presented: ${presented:-none}, window shown:" \
    "${shown:-none}; the two-program test exited $status)"
  exit 1
fi
awk -v s="$shown" -v p="$presented" 'BEGIN {
  r = p > 0 ? s / p : 0
  printf "session_window: the session window showed %.1f pictures/s; session_loopback presented %.1f frames/s\n", s, p
  ok = (r >= 0.8)
  printf "session_window ratio shown / presented: %.2f (%s)\n", r, ok ? "at least 0.8: keeps pace" : "below 0.8: falls behind"
  exit ok ? 0 : 1 }'
