#!/usr/bin/python3
"""Counts screen updates on loopback from outside the programs: a packet
socket on lo (root) reassembles the TCP streams of interest and splits them
into messages, writing one line per message:

  <monotonic time> <flow> <bytes> <pixels the update carries, 0 for other messages> <1 if it covers the watched rectangle>

  sniff.py OUT ws PORT   relay -> client WebSocket streams from PORT; an update
                         is a binary message of kind 1 (or kind 30 holding one)
  sniff.py OUT prp       direct links (streams opened with "PRP1"); an update
                         is a length-framed message of kind 1
  sniff.py OUT rfb PORT  server -> client RFB streams from PORT; an update is
                         a FramebufferUpdate with at least one pixel rectangle
  --watch X,Y,W,H        (last) the rectangle of the screen whose updates are marked

A stream it cannot follow (a missed packet, an encoding it does not know)
writes "<time> <flow> lost <reason>" and is dropped. Ends on SIGTERM.
"""

import signal
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
WATCH = None  # (x, y, w, h)


def covers(x, y, w, h):
    if WATCH is None:
        return False
    wx, wy, ww, wh = WATCH
    return x < wx + ww and wx < x + w and y < wy + wh and wy < y + h


class NeedMore(Exception):
    pass


class Reader:
    """Parses from a bytearray at an offset; NeedMore when it runs out."""

    def __init__(self, buf, pos):
        self.buf, self.pos = buf, pos

    def take(self, n):
        if self.pos + n > len(self.buf):
            raise NeedMore()
        b = self.buf[self.pos:self.pos + n]
        self.pos += n
        return b

    def skip(self, n):
        if self.pos + n > len(self.buf):
            raise NeedMore()
        self.pos += n

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def s32(self):
        return struct.unpack(">i", self.take(4))[0]


class Lost(Exception):
    pass


class Stream:
    """One direction of one TCP connection, split into messages."""

    def __init__(self):
        self.buf = bytearray()
        self.messages = []  # (bytes, is_update)

    def feed(self, data):
        self.buf += data
        while True:
            r = Reader(self.buf, 0)
            try:
                item = self.parse(r)
            except NeedMore:
                return
            del self.buf[:r.pos]
            self.messages.append((r.pos, item))


class WsStream(Stream):
    def __init__(self):
        super().__init__()
        self.head_done = False

    def parse(self, r):
        if not self.head_done:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                raise NeedMore()
            r.skip(end + 4)
            self.head_done = True
            return False
        b0, b1 = r.u8(), r.u8()
        n = b1 & 0x7F
        if n == 126:
            n = r.u16()
        elif n == 127:
            n = struct.unpack(">Q", r.take(8))[0]
        mask = r.take(4) if b1 & 0x80 else None
        payload_at = r.pos
        r.skip(n)
        if (b0 & 0x0F) != 2 or n == 0:
            return 0, False
        data = bytes(self.buf[payload_at:payload_at + n])
        if mask:
            data = bytes(c ^ mask[i & 3] for i, c in enumerate(data))
        if data[0] == 30:
            data = data[2:]
        return frame_area(data)


class PrpStream(Stream):
    def __init__(self, opener):
        super().__init__()
        self.opener = opener  # this direction sent the hello
        self.head_done = False

    def parse(self, r):
        if not self.head_done:
            if self.opener:
                if bytes(r.take(4)) != b"PRP1":
                    raise Lost("no hello")
                r.skip(r.u8())
            else:
                r.skip(2)  # "OK"
            self.head_done = True
            return False
        n = r.u32()
        at = r.pos
        r.skip(n)
        return frame_area(bytes(self.buf[at:at + n]))


def frame_area(data):
    """Pixels in the tiles of a screen-frame message (kind byte first), and
    whether one covers the watched rectangle."""
    if len(data) < 11 or data[0] != 1:
        return 0, False
    n = struct.unpack("<H", data[9:11])[0]
    at, area, hit = 11, 0, False
    for _ in range(n):
        if at + 12 > len(data):
            break
        x, y, w, h, size = struct.unpack("<HHHHI", data[at:at + 12])
        area += w * h
        hit = hit or covers(x, y, w, h)
        at += 12 + size
    return area, hit


def compact_length(r):
    b = r.u8()
    n = b & 0x7F
    if b & 0x80:
        b = r.u8()
        n |= (b & 0x7F) << 7
        if b & 0x80:
            n |= r.u8() << 14
    return n


class RfbStream(Stream):
    def __init__(self):
        super().__init__()
        self.state = "version"
        self.bpp = 4

    def tight(self, r, w, h):
        c = r.u8()
        kind = c >> 4
        tpixel = 3 if self.bpp == 4 else self.bpp
        if kind == 8:
            r.skip(tpixel)
            return
        if kind == 9:
            r.skip(compact_length(r))
            return
        if kind > 9:
            raise Lost(f"tight control {c:#x}")
        size = w * h * tpixel
        if c & 0x40:
            f = r.u8()
            if f == 1:
                colours = r.u8() + 1
                r.skip(colours * tpixel)
                size = ((w + 7) // 8) * h if colours == 2 else w * h
            elif f not in (0, 2):
                raise Lost(f"tight filter {f}")
        if size < 12:
            r.skip(size)
        else:
            r.skip(compact_length(r))

    def rect(self, r):
        x, y, w, h = struct.unpack(">HHHH", r.take(8))
        enc = r.s32()
        bpp = self.bpp
        if enc == 0:
            r.skip(w * h * bpp)
        elif enc == 1:
            r.skip(4)
        elif enc == 2:
            r.skip(r.u32() * (bpp + 8) + bpp)
        elif enc == 7:
            self.tight(r, w, h)
        elif enc == 16:
            r.skip(r.u32())
        elif enc == -239:
            r.skip(w * h * bpp + ((w + 7) // 8) * h)
        elif enc == -240:
            if w * h:
                r.skip(6 + 2 * ((w + 7) // 8) * h)
        elif enc == -314:
            inner = r.s32()
            if inner != 0:
                raise Lost(f"alpha cursor in encoding {inner}")
            r.skip(w * h * 4)
        elif enc in (-223, -224, -232, -257, -258):
            pass
        elif enc == -308:
            n = r.u8()
            r.skip(3 + 16 * n)
        elif enc == -307:
            r.skip(r.u32())
        elif enc == -261:
            r.skip(1)
        elif enc == 0x574D5668:
            r.skip(4)
        else:
            raise Lost(f"encoding {enc}")
        return enc, w * h, enc >= 0 and covers(x, y, w, h)

    def parse(self, r):
        if self.state == "version":
            if bytes(r.take(12))[:4] != b"RFB ":
                raise Lost("not RFB")
            self.state = "security"
            return False
        if self.state == "security":
            n = r.u8()
            if n == 0:
                raise Lost("refused")
            r.skip(n)
            r.u32()  # result of security type None
            self.state = "init"
            return False
        if self.state == "init":
            r.skip(4)
            self.bpp = max(1, r.take(16)[0] // 8)
            r.skip(r.u32())
            self.state = "messages"
            return False
        t = r.u8()
        if t == 0:
            r.skip(1)
            n = r.u16()
            pixels, hit = 0, False
            i = 0
            while n == 0xFFFF or i < n:
                enc, area, covered = self.rect(r)
                i += 1
                if enc == -224:
                    break
                if enc >= 0:
                    pixels += area
                hit = hit or covered
            return pixels, hit
        if t == 1:
            r.skip(3)
            r.skip(6 * r.u16())
            return False
        if t == 2 or t == 150:
            return False
        if t == 3:
            r.skip(3)
            r.skip(abs(r.s32()))
            return False
        if t == 248:
            r.skip(7)
            r.skip(r.u8())
            return False
        raise Lost(f"message type {t}")


def main():
    global WATCH
    args = sys.argv[1:]
    if len(args) >= 2 and args[-2] == "--watch":
        WATCH = tuple(int(v) for v in args[-1].split(","))
        args = args[:-2]
    out_path, mode = args[0], args[1]
    port = int(args[2]) if len(args) > 2 else 0
    out = open(out_path, "w", buffering=1)
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(ETH_P_ALL))
    try:
        s.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
    s.bind(("lo", 0))
    s.settimeout(0.5)
    stop = [False]
    signal.signal(signal.SIGTERM, lambda *_: stop.__setitem__(0, True))
    signal.signal(signal.SIGINT, lambda *_: stop.__setitem__(0, True))
    flows = {}  # (src port, dst port) -> [next seq or None, Stream or None]
    names = {}
    out.write(f"{time.monotonic():.6f} - start 0\n")
    while not stop[0]:
        try:
            pkt, addr = s.recvfrom(262144)
        except socket.timeout:
            continue
        except InterruptedError:
            continue
        if addr[2] == PACKET_OUTGOING or len(pkt) < 14 + 20 or pkt[12:14] != b"\x08\x00":
            continue
        ip = 14
        ihl = (pkt[ip] & 0x0F) * 4
        if pkt[ip + 9] != 6:
            continue
        total = struct.unpack(">H", pkt[ip + 2:ip + 4])[0]
        tcp = ip + ihl
        sport, dport, seq = struct.unpack(">HHI", pkt[tcp:tcp + 8])
        flags = pkt[tcp + 13]
        doff = (pkt[tcp + 12] >> 4) * 4
        payload = pkt[tcp + doff:ip + total]
        key = (sport, dport)
        if flags & 0x02:  # SYN: a new stream starts after it
            flows[key] = [(seq + 1) & 0xFFFFFFFF, None, False]
            continue
        f = flows.get(key)
        if f is None or f[0] is None or not payload:
            continue
        expected = f[0]
        delta = (seq - expected) & 0xFFFFFFFF
        if delta >= 0x80000000:  # overlaps what we had: keep the new part only
            back = (expected - seq) & 0xFFFFFFFF
            if back >= len(payload):
                continue
            payload = payload[back:]
        elif delta != 0:
            if f[1] is not None:
                out.write(f"{time.monotonic():.6f} {names[key]} lost gap\n")
            f[0] = None
            continue
        f[0] = (expected + len(payload)) & 0xFFFFFFFF
        if f[1] is None:
            if mode == "ws" and sport == port:
                f[1] = WsStream()
            elif mode == "rfb" and sport == port:
                f[1] = RfbStream()
            elif mode == "prp" and not f[2]:
                if payload[:4] == b"PRP1":
                    f[1] = PrpStream(True)
                    back = flows.get((dport, sport))
                    if back is not None and back[0] is not None:
                        back[1] = PrpStream(False)
                        names[(dport, sport)] = f"{dport}>{sport}"
                f[2] = True
            if f[1] is None:
                f[0] = None
                continue
            names[key] = f"{sport}>{dport}"
        try:
            f[1].feed(payload)
        except Lost as e:
            out.write(f"{time.monotonic():.6f} {names[key]} lost {str(e).replace(' ', '_')}\n")
            f[0] = None
            continue
        now = time.monotonic()
        for size, update in f[1].messages:
            area, hit = update if update else (0, False)
            out.write(f"{now:.6f} {names[key]} {size} {area} {int(hit)}\n")
        f[1].messages.clear()
    out.close()


if __name__ == "__main__":
    main()
