#!/usr/bin/env python3
"""Draws the main window's background picture (our own artwork): a deep blue
gradient with soft light arcs on the right, dark enough everywhere that white
text and the QR code stand out. Writes a 24-bit BMP (480 x 270; the window
stretches it to the screen).

Usage: make-background.py OUT.bmp
"""
import math
import struct
import sys

W, H = 480, 270


def pixel(x, y):
    fx, fy = x / (W - 1), y / (H - 1)
    # Base: navy at the top left to a deeper blue at the bottom right.
    r = 10 + 10 * fx
    g = 18 + 16 * fx + 6 * (1 - fy)
    b = 42 + 40 * fx + 10 * (1 - fy)
    # Soft arcs around a centre off the right edge.
    d = math.hypot(x - W * 1.05, y - H * 0.55)
    for radius, strength in ((150, 26), (205, 18), (260, 12)):
        glow = math.exp(-((d - radius) / 9.0) ** 2)
        r += 0.4 * strength * glow
        g += 0.8 * strength * glow
        b += 1.3 * strength * glow
    return tuple(max(0, min(255, int(v))) for v in (b, g, r))  # BMP order


def main():
    row_pad = (4 - (W * 3) % 4) % 4
    rows = []
    for y in range(H - 1, -1, -1):  # bottom-up
        row = bytearray()
        for x in range(W):
            row += bytes(pixel(x, y))
        row += b"\0" * row_pad
        rows.append(bytes(row))
    data = b"".join(rows)
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, W, H, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(sys.argv[1], "wb") as f:
        f.write(header + info + data)


if __name__ == "__main__":
    main()
