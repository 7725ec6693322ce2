#!/usr/bin/python3
"""Screen latency from outside the programs: a small square window on the
host's screen flips between two colours at random moments, and the viewer's
screen is polled at the square's place until it shows the new colour.
Xlib through ctypes, nothing to install.

  flip.py HOST_DISPLAY VIEWER_DISPLAY [SEED]

The square is shown from the start. Commands on standard input, one a line:
  find       looks for the square on the viewer's screen (it flips it a few
             times, slowly); answers "found X Y" (its middle there) or "lost"
  flip N     N flips at random moments, each waited for at most 3 s; answers
             one line per flip, "<flip time> <seen time>" (monotonic seconds,
             "-" when it was not seen), then "done"
  quit
"""

import ctypes
import random
import sys
import time

from panel import ZPIXMAP, open_display, x11

SQUARE = 64
AT = (256, 384)  # on the host's screen, clear of the viewers' toolbars
WATCHED = (AT[0], AT[1], SQUARE, SQUARE)
COLOURS = (0xFF00FF, 0x00FF00)
POLL = 0.0005
SEEN_LIMIT = 3.0
GAP = (0.1, 0.4)  # seconds from one flip seen to the next flip

x11.XCreateSimpleWindow.restype = ctypes.c_ulong
x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                    ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
x11.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
x11.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                          ctypes.c_ulong, ctypes.c_int]
x11.XDestroyImage.argtypes = [ctypes.c_void_p]
ALL_PLANES = 0xFFFFFFFF


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


def grab(d, root, x, y, w, h):
    """(bytes, bytes per line) of a rectangle of the root window, BGRX."""
    p = x11.XGetImage(d, root, x, y, w, h, ALL_PLANES, ZPIXMAP)
    if not p:
        return None, 0
    img = ctypes.cast(p, ctypes.POINTER(XImage)).contents
    data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
    pitch = img.bytes_per_line
    x11.XDestroyImage(p)
    return data, pitch


def near(data, at, rgb, slack=60):
    return (abs(data[at + 2] - (rgb >> 16)) <= slack and abs(data[at + 1] - ((rgb >> 8) & 0xFF)) <= slack
            and abs(data[at] - (rgb & 0xFF)) <= slack)


class Square:
    def __init__(self, host, viewer, seed):
        self.h = open_display(host)
        hroot = x11.XRootWindow(self.h, x11.XDefaultScreen(self.h))
        self.win = x11.XCreateSimpleWindow(self.h, hroot, AT[0], AT[1], SQUARE, SQUARE, 0, 0, COLOURS[0])
        x11.XMapRaised(self.h, self.win)
        x11.XSync(self.h, 0)
        self.shown = 0
        self.v = open_display(viewer)
        scr = x11.XDefaultScreen(self.v)
        self.vroot = x11.XRootWindow(self.v, scr)
        self.vsize = (x11.XDisplayWidth(self.v, scr), x11.XDisplayHeight(self.v, scr))
        self.at = None
        self.rng = random.Random(seed)

    def show(self, index):
        """Paints the square in colour `index`; the time it was on the screen."""
        x11.XRaiseWindow(self.h, self.win)
        x11.XSetWindowBackground(self.h, self.win, COLOURS[index])
        x11.XClearWindow(self.h, self.win)
        x11.XSync(self.h, 0)
        self.shown = index
        return time.monotonic()

    def sample(self, step=4):
        data, pitch = grab(self.v, self.vroot, 0, 0, *self.vsize)
        return data, pitch, step

    def find(self, limit=30.0):
        """The square's middle on the viewer's screen: the points that show
        one colour before a flip and the other after it, twice over."""
        deadline = time.monotonic() + limit
        before = None
        while time.monotonic() < deadline:
            colour = COLOURS[self.shown]
            time.sleep(0.6)
            now = self.sample()
            if before is not None and now[0] and before[0]:
                points = self.flipped(before, now, COLOURS[1 - self.shown], colour)
                if points:
                    xs, ys = [p[0] for p in points], [p[1] for p in points]
                    box = (min(xs), min(ys), max(xs), max(ys))
                    area = (box[2] - box[0] + 4) * (box[3] - box[1] + 4)
                    if len(points) >= 4 and area <= 4 * 16 * len(points):
                        self.at = ((box[0] + box[2]) // 2, (box[1] + box[3]) // 2)
                        if self.seen(colour, deadline):
                            return self.at
            before = now
            self.show(1 - self.shown)
        self.at = None
        return None

    @staticmethod
    def flipped(before, now, was, became):
        data0, pitch, step = before
        data1 = now[0]
        points = []
        rows = len(data0) // pitch
        for y in range(0, rows, step):
            base = y * pitch
            for x in range(0, pitch // 4, step):
                at = base + 4 * x
                if near(data0, at, was) and near(data1, at, became):
                    points.append((x, y))
        return points

    def seen(self, colour, deadline):
        """Polls the middle of the square until it shows `colour`."""
        x, y = self.at
        while time.monotonic() < deadline:
            data, _ = grab(self.v, self.vroot, x, y, 1, 1)
            if data and near(data, 0, colour):
                return time.monotonic()
            time.sleep(POLL)
        return None

    def flips(self, n):
        for _ in range(n):
            time.sleep(self.rng.uniform(*GAP))
            index = 1 - self.shown
            t = self.show(index)
            seen = self.seen(COLOURS[index], t + SEEN_LIMIT) if self.at else None
            yield t, seen


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    square = Square(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) == 4 else 1)
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "find":
            at = square.find()
            print(f"found {at[0]} {at[1]}" if at else "lost", flush=True)
        elif words[0] == "flip":
            for t, seen in square.flips(int(words[1])):
                print(f"{t:.6f} {seen:.6f}" if seen else f"{t:.6f} -", flush=True)
            print("done", flush=True)
        elif words[0] == "quit":
            break


if __name__ == "__main__":
    main()
