#!/usr/bin/env bash
# Second half of bench_jpeg_camera: times Debian's libjpeg-turbo on the
# pictures the Windows half wrote, in one process as the Windows half times
# jpeg_encode (tjbench: quality 60, 4:2:0 as cjpeg's default, compression
# only, no files written, a warm-up before the timed run), and prints ms per
# picture of ours / native.
#
#   jpeg_camera.after.sh <bench folder>
set -euo pipefail
dir=$1
[[ -f "$dir/jpeg_camera.runs" ]] || { echo "jpeg_camera: no runs written"; exit 1; }
while read -r tag rounds ours; do
  out=$(tjbench "$dir/$tag.ppm" 60 -subsamp 420 -componly -nowrite -quiet -benchtime 2 -warmup 0.5 2>&1)
  python3 - "$tag" "$ours" "$out" <<'PY'
import sys
tag, ours, out = sys.argv[1], float(sys.argv[2]), sys.argv[3]
# The result row: format, subsampling, quality, width, height, Mpixels/s, ratio, "N/A".
rows = [l.split() for l in out.splitlines() if l.split()[:1] in (["BGR"], ["RGB"])]
if not rows:
    sys.exit(f"jpeg_camera {tag}: tjbench printed no result:\n{out}")
r = rows[-1]
width, height, mpixels = int(r[-5]), int(r[-4]), float(r[-3])
native = width * height / (mpixels * 1e6) * 1000
print(f"jpeg_camera {tag}: native libjpeg-turbo {native:.2f} ms per picture (in one process); ours/native {ours / native:.2f}")
PY
  rm -f "$dir/$tag.ppm"
done <"$dir/jpeg_camera.runs"
