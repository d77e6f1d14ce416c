#!/usr/bin/env bash
# Builds bench/native/session_loopback.cpp with the host compiler against
# Debian's libvpx-dev, libyuv-dev and Xlib (the same optimisation as the
# cross-built test configuration, -O1), runs it on the X screen in DISPLAY
# and writes its line to OUT for bench_session_loopback to compare with.
#
#   session_loopback.sh OUT [seconds]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=${1:?output file}
seconds=${2:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -O1 -std=c++20 -I"$root/bench/native/win32_shim" -I"$root/tests" "$root/bench/native/session_loopback.cpp" \
  -lvpx -lyuv -lXext -lX11 -lpthread -o "$work/session_loopback"
"$work/session_loopback" "$seconds" >"$out"
