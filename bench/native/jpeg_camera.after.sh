#!/usr/bin/env bash
# Second half of bench_jpeg_camera: times Debian's cjpeg (quality 60) on the
# pictures the Windows half wrote and prints ms per picture of ours / native.
#
#   jpeg_camera.after.sh <bench folder>
set -euo pipefail
dir=$1
[[ -f "$dir/jpeg_camera.runs" ]] || { echo "jpeg_camera: no runs written"; exit 1; }
while read -r tag rounds ours; do
  start=$(date +%s.%N)
  for _ in $(seq "$rounds"); do cjpeg -quality 60 "$dir/$tag.ppm" >/dev/null; done
  end=$(date +%s.%N)
  python3 - "$tag" "$rounds" "$start" "$end" "$ours" <<'PY'
import sys
tag, rounds, start, end, ours = sys.argv[1], int(sys.argv[2]), *map(float, sys.argv[3:])
native = (end - start) * 1000 / rounds
print(f"jpeg_camera {tag}: native cjpeg {native:.2f} ms per picture (process start included); ours/native {ours / native:.2f}")
PY
  rm -f "$dir/$tag.ppm"
done <"$dir/jpeg_camera.runs"
