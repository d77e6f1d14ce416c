#!/usr/bin/env bash
# Second half of bench_vp9_encode: times Debian's native vpxenc on the Y4M
# frames the Windows half wrote, with the same settings, and prints the
# Windows encoder's frames/s as a ratio to it.
#
#   vp9_encode.after.sh <bench folder>
set -euo pipefail
dir=$1
[[ -f "$dir/vp9_encode.runs" ]] || { echo "vp9_encode: no runs written"; exit 1; }
while read -r tag frames ours ours_i420 args; do
  start=$(date +%s.%N)
  # shellcheck disable=SC2086
  vpxenc --quiet $args -o "$dir/$tag.native.webm" "$dir/$tag.y4m" 2>/dev/null
  end=$(date +%s.%N)
  python3 - "$tag" "$frames" "$start" "$end" "$ours" "$ours_i420" <<'PY'
import sys
tag, frames, start, end, ours, ours_i420 = sys.argv[1], int(sys.argv[2]), *map(float, sys.argv[3:])
native = frames / (end - start)
print(f"vp9_encode {tag}: native vpxenc {native:.1f} frames/s ({frames} frames in {end - start:.2f} s); ours/native {ours / native:.2f} "
      f"with BGRA->I420, {ours_i420 / native:.2f} from I420")
PY
  rm -f "$dir/$tag.y4m" "$dir/$tag.native.webm"
done <"$dir/vp9_encode.runs"
