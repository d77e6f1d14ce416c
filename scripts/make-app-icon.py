#!/usr/bin/env python3
"""Writes the program's icon (src/main/AppIcon.ico): a rounded tile in the
accent gradient with a white screen and a pointer on it, drawn at each size
of the icon group (16 to 256 pixels; the 256 image PNG-compressed, the others
32-bit bitmaps). Only the standard library; run it again after changing the
drawing and commit the result.

    scripts/make-app-icon.py [output]
"""
import math
import struct
import sys
import zlib

SIZES = [16, 24, 32, 48, 64, 128, 256]
SAMPLES = 4  # per axis, per pixel
ACCENT = (0x6C, 0x5C, 0xE7)
ACCENT_ALT = (0x3D, 0x7B, 0xF0)


def rounded_box(x, y, cx, cy, hw, hh, r):
    """Signed distance to a rounded rectangle (negative inside)."""
    qx = abs(x - cx) - hw + r
    qy = abs(y - cy) - hh + r
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def inside_triangle(x, y, a, b, c):
    def side(p, q, r):
        return (p[0] - r[0]) * (q[1] - r[1]) - (q[0] - r[0]) * (p[1] - r[1])
    d1 = side((x, y), a, b)
    d2 = side((x, y), b, c)
    d3 = side((x, y), c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def sample(u, v):
    """Colour (r, g, b, a) at a point of the unit square."""
    if rounded_box(u, v, 0.5, 0.5, 0.47, 0.47, 0.22) > 0:
        return (0, 0, 0, 0)
    t = min(1.0, max(0.0, (u + v) / 2))
    base = [ACCENT[i] + (ACCENT_ALT[i] - ACCENT[i]) * t for i in range(3)]
    white = False
    # The screen: a rounded outline, and its stand.
    d = rounded_box(u, v, 0.5, 0.44, 0.27, 0.19, 0.05)
    if -0.055 < d < 0.0:
        white = True
    if rounded_box(u, v, 0.5, 0.70, 0.14, 0.028, 0.02) < 0:
        white = True
    # The pointer, over the lower right of the screen.
    if inside_triangle(u, v, (0.52, 0.38), (0.52, 0.66), (0.72, 0.56)):
        white = True
    if white:
        return (255, 255, 255, 255)
    return (base[0], base[1], base[2], 255)


def render(size):
    """Straight-alpha BGRA rows, top to bottom."""
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    r, g, b, a = sample((x + (sx + 0.5) / SAMPLES) / size, (y + (sy + 0.5) / SAMPLES) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if alpha <= 0:
                row += bytes(4)
                continue
            r, g, b = (acc[i] / acc[3] for i in range(3))
            row += bytes((round(b), round(g), round(r), round(alpha)))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    lines = []  # filter byte 0, then RGBA
    for row in rows:
        line = bytearray(b"\x00")
        for i in range(0, len(row), 4):
            line += bytes((row[i + 2], row[i + 1], row[i], row[i + 3]))
        lines.append(bytes(line))
    raw = b"".join(lines)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def dib(size, rows):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(reversed(rows))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(size):
            if row[x * 4 + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + pixels + bytes(mask)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "src/main/AppIcon.ico"
    images = []
    for size in SIZES:
        rows = render(size)
        images.append((size, png(size, rows) if size == 256 else dib(size, rows)))
    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, blob in images:
        side = 0 if size == 256 else size
        data += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    for _, blob in images:
        data += blob
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
