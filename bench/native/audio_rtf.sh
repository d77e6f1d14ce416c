#!/usr/bin/env bash
# Builds bench/native/audio_rtf.cpp with the host compiler against Debian's
# libopus-dev and the resampler source, runs it and writes its figures to OUT.
# The same optimisation as the cross-built test configuration (-O1).
#
#   audio_rtf.sh OUT
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=${1:?output file}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -O1 -std=c++20 -I"$root/src" -I/usr/include/opus "$root/bench/native/audio_rtf.cpp" \
  "$root/src/media/audio/Resampler.cpp" -lopus -lm -o "$work/audio_rtf"
"$work/audio_rtf" >"$out"
