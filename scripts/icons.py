#!/usr/bin/env python3
"""Draws the program's icon: the scalable SVG and a PNG for each size of the
hicolor theme, all from the shapes below, so that every size shows the same
picture. The files go to packaging/icons/ (the build installs them from
there); run this again after changing a shape.

    scripts/icons.py [OUT_DIR]

The picture: a rounded square in the program's blue, a white tunnel portal
with its dark opening, the green dot of a running tunnel inside, and the
road in front. Coordinates are on a 128-unit square.
"""
import os
import struct
import sys
import zlib

SIZES = (16, 22, 24, 32, 48, 64, 128, 256)

BLUE = (0x1D, 0x5C, 0x7A)
WHITE = (0xFF, 0xFF, 0xFF)
DARK = (0x12, 0x3A, 0x4D)
GREEN = (0x2E, 0xCC, 0x71)

# (kind, geometry, colour), painted in this order.
#   rect: x, y, width, height, corner radius
#   arch: x, y of the top of the arch, width, bottom (a half circle on a rectangle)
#   circle: centre x, centre y, radius
SHAPES = (
    ("rect", (4, 4, 120, 120, 24), BLUE),
    ("arch", (28, 26, 72, 102), WHITE),
    ("arch", (46.5, 49, 35, 100), DARK),
    ("circle", (64, 84.5, 8), GREEN),
    ("rect", (18, 102, 92, 7, 1.5), WHITE),
)


def hex_colour(rgb):
    return "#%02x%02x%02x" % rgb


def svg_text():
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">']
    for kind, g, colour in SHAPES:
        fill = hex_colour(colour)
        if kind == "rect":
            x, y, w, h, r = g
            parts.append('  <rect x="%g" y="%g" width="%g" height="%g" rx="%g" fill="%s"/>' % (x, y, w, h, r, fill))
        elif kind == "arch":
            x, top, w, bottom = g
            r = w / 2
            parts.append('  <path d="M%g %g V%g A%g %g 0 0 1 %g %g V%g Z" fill="%s"/>'
                         % (x, bottom, top + r, r, r, x + w, top + r, bottom, fill))
        else:
            cx, cy, r = g
            parts.append('  <circle cx="%g" cy="%g" r="%g" fill="%s"/>' % (cx, cy, r, fill))
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def inside(kind, g, x, y):
    if kind == "rect":
        rx, ry, w, h, r = g
        if not (rx <= x <= rx + w and ry <= y <= ry + h):
            return False
        # Nearest point of the square inside the corners' circles.
        cx = min(max(x, rx + r), rx + w - r)
        cy = min(max(y, ry + r), ry + h - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    if kind == "arch":
        ax, top, w, bottom = g
        r = w / 2
        cx, cy = ax + r, top + r
        if y >= cy:
            return ax <= x <= ax + w and y <= bottom
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    cx, cy, r = g
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def render(size):
    """RGBA rows, each pixel the average of a grid of samples inside it."""
    n = 16 if size <= 32 else 8 if size <= 64 else 4
    scale = 128.0 / size
    offsets = [(i + 0.5) / n for i in range(n)]
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]  # premultiplied
            for oy in offsets:
                y = (py + oy) * scale
                for ox in offsets:
                    x = (px + ox) * scale
                    colour = None
                    for kind, g, c in SHAPES:
                        if inside(kind, g, x, y):
                            colour = c  # opaque shapes: the last one wins
                    if colour:
                        acc[0] += colour[0]
                        acc[1] += colour[1]
                        acc[2] += colour[2]
                        acc[3] += 1
            alpha = acc[3] / (n * n)
            if acc[3]:
                row += bytes(round(acc[i] / acc[3]) for i in range(3))
            else:
                row += b"\0\0\0"
            row.append(round(alpha * 255))
        rows.append(bytes(row))
    return rows


def png_bytes(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + r for r in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "packaging", "icons")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "quillmere-tunnel.svg"), "w") as f:
        f.write(svg_text())
    for size in SIZES:
        with open(os.path.join(out, "quillmere-tunnel-%d.png" % size), "wb") as f:
            f.write(png_bytes(size, render(size)))
        print("icons: %dx%d" % (size, size))


if __name__ == "__main__":
    main()
