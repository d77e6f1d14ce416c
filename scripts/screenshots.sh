#!/usr/bin/env bash
# Makes the README's pictures from the real program.
#
#   scripts/screenshots.sh
#
# docs/main-window.png: scripts/run.sh (the server and the program as a person
# starts them) on an Xvfb display of its own, the main window captured from
# the X server once the program has registered with the server.
# docs/session-window.png: the two-program test's picture of the session
# window showing the host's screen (build-test/e2e/, left by
# `scripts/test.sh -R app_two_programs`), copied when it is there.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/common.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvaron-shots.XXXXXX")
run_pid=
finish() {
  if [[ -n $run_pid ]] && kill -0 "$run_pid" 2>/dev/null; then
    # Ending the prefix's programs lets run.sh stop the server and the display.
    WINEPREFIX=$work/first/prefix wineserver -k </dev/null >/dev/null 2>&1 || true
    wait "$run_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT

env -u DISPLAY KELVARON_RUN_ROOT="$work" KELVARON_XVFB_SCREEN=1280x800x24 KELVARON_NO_LEGAL_PROMPT=1 \
  bash "$root/scripts/run.sh" </dev/null >"$work/run.log" 2>&1 &
run_pid=$!

# The display run.sh started, then the program's main window on it.
for _ in $(seq 1 1200); do
  [[ -f $work/first.env ]] && break
  kill -0 "$run_pid" 2>/dev/null || { log "scripts/run.sh ended:"; tail -n 20 "$work/run.log" >&2; exit 1; }
  sleep 0.5
done
[[ -f $work/first.env ]] || { log "scripts/run.sh did not start the program"; exit 1; }
export DISPLAY=$(sed -n 's/^first_display=//p' "$work/first.env")
window=
for _ in $(seq 1 240); do
  window=$(xdotool search --onlyvisible --name 'Kelvaron$' 2>/dev/null | head -n 1 || true)
  [[ -n $window ]] && break
  sleep 0.5
done
[[ -n $window ]] || { log "no main window appeared"; exit 1; }
# Registered: the host card shows the device code the server handed out.
for _ in $(seq 1 120); do
  grep -q 'POST /api/v1/devices/register.* 200' "$work/server/server.log" 2>/dev/null && break
  sleep 0.5
done
sleep 3
eval "$(xdotool getwindowgeometry --shell "$window")"
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$root/docs/main-window.png"
log "wrote docs/main-window.png (${WIDTH}x${HEIGHT})"

shot=$root/build-test/e2e/session-window.png
if [[ -f $shot ]]; then
  cp "$shot" "$root/docs/session-window.png"
  log "copied $shot to docs/session-window.png"
else
  log "no $shot: run scripts/test.sh -R app_two_programs first for the session window's picture"
fi
