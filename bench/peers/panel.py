#!/usr/bin/python3
"""Content for the comparison: a photo-like panel covering 30 % of the screen
(1024x608 on 1920x1080) that moves across the root window of a display 30
times a second, or with --full the whole screen new 30 times a second; the
same picture and the same path on every run (fixed seed). Xlib through
ctypes, nothing to install.

  panel.py DISPLAY SECONDS [COUNT_FILE] [--full]  paint until SECONDS have
                               passed (or SIGTERM), keeping the number of frames painted in COUNT_FILE
  panel.py DISPLAY --hide TITLE  press Ctrl+H in the window of that title until it is hidden
  panel.py DISPLAY --shown TITLE  print how many windows of that title are on the screen

SIGSTOP/SIGCONT from the caller pause the motion (an idle screen).
"""

import ctypes
import ctypes.util
import os
import random
import signal
import sys
import time

# The panel on a 1920x1080 screen; other screens get it scaled to the same share.
W, H = 1024, 608
FPS = 30
BACKGROUND = 0x2B4F6E

x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
x11.XRootWindow.restype = ctypes.c_ulong
x11.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XDefaultVisual.restype = ctypes.c_void_p
x11.XDefaultVisual.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XDefaultGC.restype = ctypes.c_void_p
x11.XDefaultGC.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCreateImage.restype = ctypes.c_void_p
x11.XCreateImage.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_int,
                             ctypes.c_char_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
x11.XPutImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
                          ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
x11.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
x11.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                               ctypes.c_uint, ctypes.c_uint]
x11.XCreatePixmap.restype = ctypes.c_ulong
x11.XCreatePixmap.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]
x11.XCopyArea.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int,
                          ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_int]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XFlush.argtypes = [ctypes.c_void_p]
ZPIXMAP = 2


def photo(seed=7, W=W, H=H):
    """BGRX bytes of a smooth picture with fine grain: coarse random colour
    field, bilinearly interpolated, a few soft discs, per-pixel noise."""
    rng = random.Random(seed)
    gw, gh = 17, 11
    grid = [[(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(gw)] for _ in range(gh)]
    k = W / 1024
    discs = [(rng.randrange(W), rng.randrange(H), int(rng.randrange(30, 140) * k),
              (rng.randrange(256), rng.randrange(256), rng.randrange(256))) for _ in range(14)]
    noise = bytes(rng.randrange(24) for _ in range(65536))
    out = bytearray(W * H * 4)
    sx, sy = (gw - 1) / W, (gh - 1) / H
    n = 0
    for y in range(H):
        fy = y * sy
        gy = int(fy)
        ty = fy - gy
        r0, r1 = grid[gy], grid[min(gy + 1, gh - 1)]
        row = []
        for x in range(W):
            fx = x * sx
            gx = int(fx)
            tx = fx - gx
            a, b = r0[gx], r0[min(gx + 1, gw - 1)]
            c, d = r1[gx], r1[min(gx + 1, gw - 1)]
            px = []
            for k in range(3):
                top = a[k] + (b[k] - a[k]) * tx
                bot = c[k] + (d[k] - c[k]) * tx
                px.append(top + (bot - top) * ty)
            row.append(px)
        for cx, cy, rad, col in discs:
            if abs(y - cy) >= rad:
                continue
            half = int((rad * rad - (y - cy) ** 2) ** 0.5)
            for x in range(max(0, cx - half), min(W, cx + half)):
                p = row[x]
                for k in range(3):
                    p[k] = (p[k] + col[k]) * 0.5
        base = y * W * 4
        for x, p in enumerate(row):
            g = noise[n & 0xFFFF] - 12
            n += 1 + (x & 3)
            i = base + 4 * x
            # memory order B, G, R, X for a 24-bit TrueColor visual
            out[i] = max(0, min(255, int(p[2]) + g))
            out[i + 1] = max(0, min(255, int(p[1]) + g))
            out[i + 2] = max(0, min(255, int(p[0]) + g))
    return bytes(out)


def open_display(name):
    d = x11.XOpenDisplay(name.encode())
    if not d:
        sys.exit(f"panel: cannot open display {name}")
    return d


def uncovered(old, new):
    """Parts of rectangle old (x, y, w, h) outside new; same sizes, at most two."""
    ox, oy, w, h = old
    nx, ny = new[0], new[1]
    parts = []
    if nx > ox:
        parts.append((ox, oy, min(nx - ox, w), h))
    elif nx < ox:
        parts.append((max(nx + w, ox), oy, ox + w - max(nx + w, ox), h))
    x0, x1 = max(ox, nx), min(ox + w, nx + w)
    if x1 > x0:
        if ny > oy:
            parts.append((x0, oy, x1 - x0, min(ny - oy, h)))
        elif ny < oy:
            parts.append((x0, max(ny + h, oy), x1 - x0, oy + h - max(ny + h, oy)))
    return [p for p in parts if p[2] > 0 and p[3] > 0]


def put_pixmap(d, root, gc, scr, data, w, h):
    """A server-side copy of w x h BGRX pixels."""
    buf = ctypes.create_string_buffer(data, w * h * 4)
    img = x11.XCreateImage(d, x11.XDefaultVisual(d, scr), 24, ZPIXMAP, 0, ctypes.cast(buf, ctypes.c_char_p),
                           w, h, 32, w * 4)
    pm = x11.XCreatePixmap(d, root, w, h, 24)
    x11.XPutImage(d, pm, gc, img, 0, 0, 0, 0, w, h)
    x11.XSync(d, 0)
    return pm, (buf, img)


def full_frames(d, root, gc, scr, sw, sh, count=4):
    """`count` screen-sized pixmaps of one picture at shifted places, so each
    differs from the one before in every pixel."""
    tile = photo()
    cols, rows = -(-(sw + 8 * count) // W), -(-(sh + 1) // H)
    # The picture tiled to cover the screen and the shifts, row by row.
    lines = []
    for ty in range(rows):
        for y in range(H):
            line = tile[y * W * 4:(y + 1) * W * 4]
            lines.append(line * cols)
    frames = []
    for k in range(count):
        shift = 8 * k + (k & 1)
        data = b"".join(lines[y + (k & 1)][shift * 4:(shift + sw) * 4] for y in range(sh))
        frames.append(put_pixmap(d, root, gc, scr, data, sw, sh))
    return frames


def paint(name, seconds, count_file=None, full=False):
    d = open_display(name)
    scr = x11.XDefaultScreen(d)
    root = x11.XRootWindow(d, scr)
    gc = x11.XDefaultGC(d, scr)
    sw, sh = x11.XDisplayWidth(d, scr), x11.XDisplayHeight(d, scr)
    # The same share of the screen as 1024x608 of 1920x1080.
    pw, ph = W * sw // 1920, H * sh // 1080
    if full:
        frames = full_frames(d, root, gc, scr, sw, sh)
    else:
        pixels = ctypes.create_string_buffer(photo(W=pw, H=ph), pw * ph * 4)
        img = x11.XCreateImage(d, x11.XDefaultVisual(d, scr), 24, ZPIXMAP, 0,
                               ctypes.cast(pixels, ctypes.c_char_p), pw, ph, 32, pw * 4)
    x11.XSetForeground(d, gc, BACKGROUND)
    x11.XFillRectangle(d, root, gc, 0, 0, sw, sh)
    running = [True]
    signal.signal(signal.SIGTERM, lambda *_: running.__setitem__(0, False))
    x, y, vx, vy = 40, 30, 9 * sw // 1920, 5 * sh // 1080
    prev = None
    counter = os.open(count_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) if count_file else None
    print("painting", flush=True)
    start = time.monotonic()
    tick = start
    frames_done = 0
    while running[0] and time.monotonic() - start < seconds:
        if full:
            x11.XCopyArea(d, frames[frames_done % len(frames)][0], root, gc, 0, 0, sw, sh, 0, 0)
        else:
            if prev:
                for r in uncovered(prev, (x, y, pw, ph)):
                    x11.XFillRectangle(d, root, gc, *r)
            x11.XPutImage(d, root, gc, img, 0, 0, x, y, pw, ph)
            prev = (x, y, pw, ph)
            if not 0 <= x + vx <= sw - pw:
                vx = -vx
            if not 0 <= y + vy <= sh - ph:
                vy = -vy
            x, y = x + vx, y + vy
        x11.XSync(d, 0)
        frames_done += 1
        if counter is not None:
            os.pwrite(counter, b"%12d\n" % frames_done, 0)
        tick += 1.0 / FPS
        now = time.monotonic()
        if tick > now:
            time.sleep(tick - now)
        elif now - tick > 0.5:
            tick = now  # after a pause (SIGSTOP) do not rush to catch up


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


IS_VIEWABLE = 2


def titled(d, title):
    """The top-level windows of this title and whether each is on the screen."""
    root = x11.XRootWindow(d, x11.XDefaultScreen(d))
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                               ctypes.POINTER(ctypes.c_uint)]
    x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
    r, p = ctypes.c_ulong(), ctypes.c_ulong()
    kids = ctypes.POINTER(ctypes.c_ulong)()
    n = ctypes.c_uint()
    found = []
    if x11.XQueryTree(d, root, ctypes.byref(r), ctypes.byref(p), ctypes.byref(kids), ctypes.byref(n)):
        for i in range(n.value):
            nm = ctypes.c_char_p()
            if x11.XFetchName(d, kids[i], ctypes.byref(nm)) and nm.value == title.encode():
                attrs = XWindowAttributes()
                x11.XGetWindowAttributes(d, kids[i], ctypes.byref(attrs))
                found.append((kids[i], attrs.map_state == IS_VIEWABLE))
    return found


def shown(name, title):
    """How many windows of this title are on the screen."""
    print(sum(1 for _, viewable in titled(open_display(name), title) if viewable))


def hide(name, title):
    """Ctrl+H in the window of this title (the desktop hides its window),
    until it is off the screen."""
    xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
    d = open_display(name)
    x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    deadline = time.monotonic() + 30
    pressed = False
    while time.monotonic() < deadline:
        found = titled(d, title)
        on_screen = [w for w, viewable in found if viewable]
        if found and not on_screen and pressed:
            return
        if on_screen:
            x11.XSetInputFocus(d, on_screen[0], 2, 0)
            x11.XSync(d, 0)
            time.sleep(0.2)
            ctrl, h = x11.XKeysymToKeycode(d, 0xFFE3), x11.XKeysymToKeycode(d, ord("h"))
            for code, down in ((ctrl, 1), (h, 1), (h, 0), (ctrl, 0)):
                xtst.XTestFakeKeyEvent(d, code, down, 0)
            x11.XSync(d, 0)
            pressed = True
        time.sleep(0.2)
    sys.exit(f"panel: no window titled {title!r} went off the screen")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[2] == "--hide":
        hide(sys.argv[1], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[2] == "--shown":
        shown(sys.argv[1], sys.argv[3])
    elif 3 <= len(sys.argv) <= 5:
        full = "--full" in sys.argv
        rest = [a for a in sys.argv[1:] if a != "--full"]
        paint(rest[0], float(rest[1]), rest[2] if len(rest) == 3 else None, full)
    else:
        sys.exit(__doc__)
