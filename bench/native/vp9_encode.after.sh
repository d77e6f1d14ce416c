#!/usr/bin/env bash
# Second half of bench_vp9_encode: Debian's native vpxenc on the Y4M frames
# the Windows half wrote, with the same settings, against the Windows
# encoder. Each side is timed by its own encoding time (vpxenc's summary
# line; the Windows half's --round figures), never by a process's wall
# clock, and the rounds alternate between the two sides (which goes first
# alternates too), so that a change in the machine's load falls on both.
# Prints min / median / max of ours / native over the rounds.
#
#   vp9_encode.after.sh <bench folder>
# KELVARON_BENCH_EXE: the Windows half (scripts/bench.sh sets it);
# KELVARON_BENCH_ROUNDS: rounds per size (default 5).
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
. "$here/rounds.sh"
dir=$1
exe=${KELVARON_BENCH_EXE:?the Windows half is not named}
rounds=${KELVARON_BENCH_ROUNDS:-5}
[[ -f "$dir/vp9_encode.runs" ]] || { echo "vp9_encode: no runs written"; exit 1; }

# The round of size $tag (the loop's): frames/s from vpxenc's summary
# "... <time> us|ms (<fps> fps)", on stderr.
native_round() {
  local out
  # shellcheck disable=SC2086
  out=$(vpxenc $args -o "$dir/$tag.native.webm" "$dir/$tag.y4m" 2>&1 >/dev/null </dev/null | tr '\r' '\n')
  python3 - "$frames" "$out" <<'PY'
import re, sys
frames, text = int(sys.argv[1]), sys.argv[2]
found = re.findall(r"(\d+) (us|ms) \(([\d.]+) fps\)", text)
if not found:
    sys.exit("vpxenc printed no summary line")
value, unit, _ = found[-1]
seconds = int(value) / (1e6 if unit == "us" else 1e3)
print(f"{frames / seconds:.3f}")
PY
}

# Ours: "<fps with BGRA->I420> <fps from I420>".
ours_round() {
  local line
  line=$(wine "$exe" --round "$tag" "$frames" </dev/null | tr -d '\r' | grep '^round ') ||
    { echo "vp9_encode $tag: the Windows half printed no round" >&2; return 1; }
  echo "${line#round "$tag" }"
}

while read -r tag frames args; do
  interleave "$rounds" native_round ours_round |
    python3 "$here/spread.py" "vp9_encode $tag" "$frames" encoding vpxenc "with BGRA->I420" "from I420"
  rm -f "$dir/$tag.y4m" "$dir/$tag.native.webm"
done <"$dir/vp9_encode.runs"
