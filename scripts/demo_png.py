#!/usr/bin/python3
"""Looks at the main job's pictures. Exit 0 when the picture shows it, else 1.

  demo_png.py shows-host viewer.png     the viewer's picture holds the host's
                                        screen: large white areas below the toolbar
  demo_png.py online main-home.png      the home window's server box says online
                                        (its dot is green)
"""
import struct
import sys
import zlib


def read_png(path):
    """(width, height, bytes per pixel, rows) of an 8-bit RGB or RGBA PNG, or None."""
    try:
        data = open(path, "rb").read()
    except OSError:
        return None
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    pos, idat, w, h, ctype = 8, b"", 0, 0, 0
    while pos + 8 <= len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
            if depth != 8 or ctype not in (2, 6):
                return None
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    try:
        raw = zlib.decompress(idat)
    except zlib.error:
        return None
    bpp = 3 if ctype == 2 else 4
    stride = w * bpp
    if len(raw) < h * (stride + 1):
        return None
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return w, h, bpp, rows


def shows_host(png):
    w, h, bpp, rows = png
    white = 0
    for y in range(60, h):
        line = rows[y]
        for x in range(0, w * bpp, bpp * 4):
            if line[x] >= 235 and line[x + 1] >= 235 and line[x + 2] >= 235:
                white += 1
    return white >= 2000


def online(png):
    # The server box's dot, green (0x24A148) once the relay has registered us.
    w, h, bpp, rows = png
    if w < 40 or h < 540:
        return False
    r, g, b = rows[536][32 * bpp:32 * bpp + 3]
    return abs(r - 0x24) <= 40 and abs(g - 0xA1) <= 40 and abs(b - 0x48) <= 40


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("shows-host", "online"):
        print(__doc__, file=sys.stderr)
        return 2
    png = read_png(sys.argv[2])
    if png is None:
        return 1
    check = shows_host if sys.argv[1] == "shows-host" else online
    return 0 if check(png) else 1


sys.exit(main())
