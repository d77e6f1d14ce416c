#!/usr/bin/env bash
# Second half of bench_vp9_decode: the same work built natively
# (bench/native/vp9_decode.cpp: Debian's libvpx with the Windows half's decoder
# threads, each frame converted to BGRA with libyuv, built -O1 like the
# cross-built test configuration) on the IVF file the Windows half wrote,
# against the Windows decoder on the same file. Both sides run on the cores
# this script was given (scripts/bench.sh pins itself). Each side is timed by
# its own decoding time, never by a process's wall clock, and the rounds
# alternate between the two sides (which goes first alternates too). Prints
# min / median / max of ours / native over the rounds.
#
#   vp9_decode.after.sh <bench folder>
# KELVARON_BENCH_EXE: the Windows half (scripts/bench.sh sets it);
# KELVARON_BENCH_ROUNDS: rounds (default 5).
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
root=$(cd "$here/../.." && pwd)
. "$here/rounds.sh"
dir=$1
exe=${KELVARON_BENCH_EXE:?the Windows half is not named}
rounds=${KELVARON_BENCH_ROUNDS:-5}
[[ -f "$dir/vp9_decode.runs" ]] || { echo "vp9_decode: no runs written"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -O1 -std=c++20 "$root/bench/native/vp9_decode.cpp" -lvpx -lyuv -o "$work/vp9_decode"

# The round of file $tag (the loop's) with $threads decoder threads.
native_round() {
  "$work/vp9_decode" "$dir/$tag.ivf" "$threads" </dev/null
}

# Ours: "<fps through VpxCodec::decode> <fps bare libvpx>".
ours_round() {
  local line
  line=$(wine "$exe" --round </dev/null | tr -d '\r' | grep '^round ') ||
    { echo "vp9_decode: the Windows half printed no round" >&2; return 1; }
  echo "${line#round }"
}

while read -r tag frames threads; do
  interleave "$rounds" native_round ours_round |
    python3 "$here/spread.py" "vp9_decode $tag" "$frames" decoding "libvpx+libyuv, $threads threads" \
      "through VpxCodec::decode" "bare libvpx+libyuv"
  rm -f "$dir/$tag.ivf"
done <"$dir/vp9_decode.runs"
