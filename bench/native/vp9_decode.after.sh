#!/usr/bin/env bash
# Second half of bench_vp9_decode: Debian's native vpxdec (8 threads, no
# output) on the IVF file the Windows half wrote, against the Windows decoder
# on the same file. Each side is timed by its own decoding time (vpxdec's
# --summary; the Windows half's --round figures), never by a process's wall
# clock, and the rounds alternate between the two sides (which goes first
# alternates too). Prints min / median / max of ours / native over the rounds.
#
#   vp9_decode.after.sh <bench folder>
# KELVARON_BENCH_EXE: the Windows half (scripts/bench.sh sets it);
# KELVARON_BENCH_ROUNDS: rounds (default 5).
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
. "$here/rounds.sh"
dir=$1
exe=${KELVARON_BENCH_EXE:?the Windows half is not named}
rounds=${KELVARON_BENCH_ROUNDS:-5}
[[ -f "$dir/vp9_decode.runs" ]] || { echo "vp9_decode: no runs written"; exit 1; }

# The round of file $tag (the loop's): frames/s from vpxdec's
# "<n> decoded frames/<n> showed frames in <t> us".
native_round() {
  local out
  out=$(vpxdec --noblit -t 8 --summary "$dir/$tag.ivf" 2>&1 >/dev/null </dev/null | tr '\r' '\n')
  python3 - "$out" <<'PY'
import re, sys
found = re.findall(r"(\d+) decoded frames/\d+ showed frames in (\d+) us", sys.argv[1])
if not found:
    sys.exit("vpxdec printed no summary")
frames, us = map(int, found[-1])
print(f"{frames * 1e6 / us:.3f}")
PY
}

# Ours: "<fps through VpxCodec::decode> <fps bare libvpx>".
ours_round() {
  local line
  line=$(wine "$exe" --round </dev/null | tr -d '\r' | grep '^round ') ||
    { echo "vp9_decode: the Windows half printed no round" >&2; return 1; }
  echo "${line#round }"
}

while read -r tag frames; do
  interleave "$rounds" native_round ours_round |
    python3 "$here/spread.py" "vp9_decode $tag" "$frames" decoding vpxdec "through VpxCodec::decode" "bare libvpx"
  rm -f "$dir/$tag.ivf"
done <"$dir/vp9_decode.runs"
