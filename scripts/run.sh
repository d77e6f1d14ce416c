#!/usr/bin/env bash
# Sets up everything this machine needs, builds the program and starts it
# under Wine. Without a display, Xvfb provides one.
#
#   scripts/run.sh [program arguments...]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/common.sh"

bash "$root/scripts/setup.sh"

# The program keeps its data in a prefix of its own, kept between runs.
export KELVARON_RUN_DIR=${KELVARON_RUN_DIR:-$KELVARON_CACHE/run}
mkdir -p "$KELVARON_RUN_DIR"
[[ -n "${DISPLAY:-}" ]] && export KELVARON_OWN_XVFB=0
trap wine_env_stop EXIT
wine_env_start

log "starting kelvaron.exe (logs under %LOCALAPPDATA%\\Kelvaron\\logs in $WINEPREFIX)"
status=0
wine "$KELVARON_BUILD/bin/kelvaron.exe" "$@" || status=$?
log "kelvaron.exe exited with $status"
exit "$status"
