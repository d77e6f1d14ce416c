#!/usr/bin/env bash
# Second half of bench_vp9_decode: times Debian's native vpxdec (8 threads,
# no output) on the IVF file the Windows half wrote and prints the Windows
# decoder's frames/s as a ratio to it.
#
#   vp9_decode.after.sh <bench folder>
set -euo pipefail
dir=$1
[[ -f "$dir/vp9_decode.runs" ]] || { echo "vp9_decode: no runs written"; exit 1; }
while read -r tag frames ours bare; do
  start=$(date +%s.%N)
  vpxdec --noblit -t 8 "$dir/$tag.ivf" >/dev/null 2>&1
  end=$(date +%s.%N)
  python3 - "$tag" "$frames" "$start" "$end" "$ours" "$bare" <<'PY'
import sys
tag, frames, start, end, ours, bare = sys.argv[1], int(sys.argv[2]), *map(float, sys.argv[3:])
native = frames / (end - start)
print(f"vp9_decode {tag}: native vpxdec {native:.1f} frames/s; ours/native {ours / native:.2f} through VpxCodec::decode, "
      f"{bare / native:.2f} bare libvpx")
PY
  rm -f "$dir/$tag.ivf"
done <"$dir/vp9_decode.runs"
