#!/usr/bin/python3
"""Misbehaving relay servers for the client's edge cases, on raw sockets.

Each scenario is a list of steps played to every connection after its upgrade
request has been read: bytes to send (one send() call each), a float (pause in
seconds) or a callable that builds bytes from the request. Afterwards the
server reads and records the client's frames until the client goes away,
answering JSON pings the way the scenario says. See README.md.
"""

import argparse
import base64
import hashlib
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10
OP_NAMES = {OP_CONT: "continuation", OP_TEXT: "text", OP_BINARY: "binary", OP_CLOSE: "close_frame",
            OP_PING: "ping", OP_PONG: "pong"}
HEAD_LIMIT = 65536
HEAD_BYTES = 32
MAX_CLIENT_FRAME = 64 << 20
READER_LIMIT = 4 * 1024 * 1024          # the client's largest accepted message
HEAD_REFUSED = 16385                    # one byte more than the client buffers while looking for the head's end
DEFAULT_HELLO = {"type": "hello", "server": "R1", "version": "2.0", "build": "7"}


def xor_mask(data, key):
    if not data:
        return b""
    n = len(data)
    stream = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "big") ^ int.from_bytes(stream, "big")).to_bytes(n, "big")


def frame(opcode, payload=b"", fin=True, mask=False, length=None):
    """One server frame; length overrides the announced length (the payload is sent as given)."""
    if isinstance(payload, str):
        payload = payload.encode("utf-8")
    n = len(payload) if length is None else length
    out = bytearray([(0x80 if fin else 0) | opcode])
    mbit = 0x80 if mask else 0
    if n < 126:
        out.append(mbit | n)
    elif n < 65536:
        out.append(mbit | 126)
        out += n.to_bytes(2, "big")
    else:
        out.append(mbit | 127)
        out += n.to_bytes(8, "big")
    if mask:
        key = os.urandom(4)
        out += key
        payload = xor_mask(payload, key)
    return bytes(out) + payload


def accept_value(key):
    return base64.b64encode(hashlib.sha1(key.encode("ascii", "replace") + WS_GUID).digest()).decode("ascii")


def response_101(ctx, accept=True, terminate=True):
    lines = ["HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade"]
    if accept:
        lines.append(f"Sec-WebSocket-Accept: {accept_value(ctx.key)}")
    text = "\r\n".join(lines) + ("\r\n\r\n" if terminate else "\r\n")
    return text.encode("ascii")


def padded_head(ctx, size):
    """A 101 head of exactly size bytes that does not yet contain its empty line."""
    start = response_101(ctx, terminate=False) + b"X-Filler: "
    if size < len(start):
        raise ValueError("head size too small")
    return start + b"a" * (size - len(start))


class Ctx:
    def __init__(self, key, hello):
        self.key = key
        self.hello = hello

    def hello_text(self):
        return json.dumps(self.hello, separators=(",", ":"))


def hello(mask=False):
    return lambda ctx: frame(OP_TEXT, ctx.hello_text(), mask=mask)


def ok101(ctx):
    return response_101(ctx)


def text(t):
    return frame(OP_TEXT, t)


class Scenario:
    def __init__(self, steps, pong=None, about=""):
        self.steps = steps
        self.pong = pong        # None | "same" | "other_seq" | "other_first"
        self.about = about


def _fragmented_hello(part):
    def build(ctx):
        t = ctx.hello_text().encode("utf-8")
        half = len(t) // 2
        if part == 1:
            return frame(OP_TEXT, t[:half], fin=False)
        return frame(OP_CONT, t[half:], fin=True)
    return build


SCENARIOS = {
    "hello": Scenario([ok101, hello()], pong="same", about="a well-behaved server"),
    "status200": Scenario([b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"],
                          about="status 200 instead of 101"),
    "no_accept": Scenario([lambda ctx: response_101(ctx, accept=False), hello()], pong="same",
                          about="101 without Sec-WebSocket-Accept"),
    "oversized_head": Scenario([lambda ctx: padded_head(ctx, HEAD_REFUSED)],
                               about="16,385 bytes of head without its empty line"),
    "long_head_ok": Scenario([lambda ctx: padded_head(ctx, HEAD_REFUSED - 1), 0.2,
                              lambda ctx: b"\r\n\r\n" + hello()(ctx)], pong="same",
                             about="16,384 bytes of head, then its empty line and hello"),
    "one_segment": Scenario([lambda ctx: ok101(ctx) + hello()(ctx)], pong="same",
                            about="head and hello in one send()"),
    "welcome": Scenario([ok101, text('{"type":"welcome"}')], about="first message of another type"),
    "not_json": Scenario([ok101, text("isto não é JSON")], about="first message not JSON"),
    "escapes_not_json": Scenario([ok101, text("\x1b[2Jisto\r\nnão é JSON")], about="first message not JSON, with terminal escapes"),
    "binary_first": Scenario([ok101, frame(OP_BINARY, b"\x01\x02\x03")], about="binary first message"),
    "hello_silence": Scenario([ok101, hello()], about="hello, then nothing"),
    "masked": Scenario([ok101, hello(mask=True)], pong="same", about="masked server frames"),
    "fragments_ping": Scenario([ok101, _fragmented_hello(1), frame(OP_PING, b"pp"), _fragmented_hello(2)],
                               pong="same", about="hello in two fragments with a ping between"),
    "oversize_length": Scenario([ok101, hello(), frame(OP_BINARY, b"", length=READER_LIMIT + 1)],
                                about="a frame announcing 4,194,305 bytes, no payload"),
    "max_length": Scenario([ok101, hello(), lambda ctx: frame(OP_BINARY, b"\x07" + bytes(READER_LIMIT - 1))],
                           pong="same", about="a binary frame of exactly 4,194,304 bytes"),
    "close_frame": Scenario([ok101, hello(), frame(OP_CLOSE, (1000).to_bytes(2, "big"))],
                            about="hello, then a close frame"),
    "close_first": Scenario([ok101, frame(OP_CLOSE, (1000).to_bytes(2, "big"))],
                            about="a close frame instead of hello"),
    "pong_other_seq": Scenario([ok101, hello()], pong="other_seq", about="pongs carry another seq"),
    "other_before_pong": Scenario([ok101, hello()], pong="other_first",
                                  about="another message type before each pong"),
}


class Recorder:
    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "w", encoding="utf-8") if path else None

    def write(self, entry):
        if self._file is None:
            return
        with self._lock:
            self._file.write(json.dumps(entry, separators=(",", ":"), ensure_ascii=False) + "\n")
            self._file.flush()

    def close(self):
        with self._lock:
            if self._file is not None:
                self._file.close()
                self._file = None


class Peer:
    """Buffered reads from one client socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.total = 0

    def fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.total += len(chunk)
        self.buf += chunk

    def take(self, n):
        while len(self.buf) < n:
            self.fill()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def read_head(self):
        while b"\r\n\r\n" not in self.buf:
            if len(self.buf) > HEAD_LIMIT:
                raise EOFError
            self.fill()
        end = self.buf.index(b"\r\n\r\n")
        head = bytes(self.buf[:end]).decode("utf-8", "replace")
        del self.buf[:end + 4]
        return head

    def read_frame(self):
        b0, b1 = self.take(2)
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(self.take(2), "big")
        elif n == 127:
            n = int.from_bytes(self.take(8), "big")
        if n > MAX_CLIENT_FRAME:
            raise EOFError
        key = self.take(4) if b1 & 0x80 else None
        payload = self.take(n)
        if key is not None:
            payload = xor_mask(payload, key)
        return {"fin": bool(b0 & 0x80), "opcode": b0 & 0x0F, "masked": key is not None, "payload": payload}


def request_key(head):
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "sec-websocket-key":
            return value.strip()
    return ""


class RawServer:
    def __init__(self, scenario, port=0, record=None, ssl_context=None, hold=30.0, hello_msg=None,
                 host="127.0.0.1"):
        if scenario not in SCENARIOS:
            raise ValueError(f"unknown scenario: {scenario}")
        self.scenario = SCENARIOS[scenario]
        self.recorder = Recorder(record)
        self.ssl_context = ssl_context
        self.hold = hold
        self.hello = hello_msg or DEFAULT_HELLO
        self.listener = socket.create_server((host, port))
        self.listener.settimeout(0.05)
        self.port = self.listener.getsockname()[1]
        self._stop = threading.Event()
        self._next = 1
        self._thread = None
        self._open = set()
        self._open_lock = threading.Lock()

    def start(self):
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()
        return self

    def close(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(2)
        with self._open_lock:
            for sock in self._open:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        self.listener.close()
        self.recorder.close()

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            number = self._next
            self._next += 1
            threading.Thread(target=self._serve, args=(sock, number), daemon=True).start()

    def _serve(self, sock, number):
        rec = self.recorder
        rec.write({"conn": number, "kind": "open"})
        peer = None
        raw = sock
        with self._open_lock:
            self._open.add(raw)
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.settimeout(self.hold)
            if self.ssl_context is not None:
                try:
                    sock = self.ssl_context.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    rec.write({"conn": number, "kind": "tls_error", "error": str(e)})
                    return
            peer = Peer(sock)
            head = peer.read_head()
            rec.write({"conn": number, "kind": "head", "text": head})
            ctx = Ctx(request_key(head), self.hello)
            for step in self.scenario.steps:
                if self._stop.is_set():
                    return
                if isinstance(step, float):
                    time.sleep(step)
                    continue
                data = step(ctx) if callable(step) else step
                sock.sendall(data)
            self._read_frames(peer, number)
        except (EOFError, OSError):
            pass
        finally:
            rec.write({"conn": number, "kind": "close", "bytes": peer.total if peer else 0})
            with self._open_lock:
                self._open.discard(raw)
            try:
                sock.close()
            except OSError:
                pass

    def _read_frames(self, peer, number):
        while not self._stop.is_set():
            f = peer.read_frame()
            payload = f["payload"]
            entry = {"conn": number, "kind": OP_NAMES.get(f["opcode"], f"opcode{f['opcode']}"),
                     "opcode": f["opcode"], "fin": f["fin"], "masked": f["masked"], "len": len(payload),
                     "head": payload[:HEAD_BYTES].hex()}
            if f["opcode"] == OP_TEXT:
                entry["text"] = payload.decode("utf-8", "replace")
            self.recorder.write(entry)
            if f["opcode"] == OP_PING:
                peer.sock.sendall(frame(OP_PONG, payload))
            elif f["opcode"] == OP_TEXT and f["fin"]:
                self._answer_text(peer, payload)

    def _answer_text(self, peer, payload):
        mode = self.scenario.pong
        if mode is None:
            return
        try:
            msg = json.loads(payload)
        except ValueError:
            return
        if not isinstance(msg, dict) or msg.get("type") != "ping":
            return
        seq = msg.get("seq", 0)
        if not isinstance(seq, int) or isinstance(seq, bool):
            seq = 0
        out = []
        if mode == "other_first":
            out.append(text('{"type":"error","error":"antes do pong"}'))
        out.append(text(json.dumps({"type": "pong", "seq": seq + 1 if mode == "other_seq" else seq})))
        for data in out:
            peer.sock.sendall(data)


def main(argv=None):
    p = argparse.ArgumentParser(description="misbehaving relay servers (loopback only)")
    p.add_argument("--scenario", help="one of: " + ", ".join(SCENARIOS))
    p.add_argument("--list", action="store_true", help="list the scenarios and exit")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--record")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--hold", type=float, default=30.0, help="seconds a silent connection is kept open")
    p.add_argument("--hello", help="JSON object sent as hello instead of the default")
    p.add_argument("--max-seconds", type=float, help="stop after this many seconds")
    args = p.parse_args(sys.argv[1:] if argv is None else argv)
    if args.list:
        for name, sc in SCENARIOS.items():
            print(f"{name}: {sc.about}")
        return 0
    if args.scenario not in SCENARIOS:
        p.error("--scenario must be one of: " + ", ".join(SCENARIOS))
    if bool(args.cert) != bool(args.key):
        p.error("--cert and --key go together")
    hello_obj = None
    if args.hello is not None:
        try:
            hello_obj = json.loads(args.hello)
        except ValueError as e:
            p.error(f"--hello is not JSON: {e}")
        if not isinstance(hello_obj, dict):
            p.error("--hello must be a JSON object")
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    server = RawServer(args.scenario, port=args.port, record=args.record, ssl_context=ctx, hold=args.hold,
                       hello_msg=hello_obj).start()
    print(f"PORT {server.port}", flush=True)
    deadline = time.monotonic() + args.max_seconds if args.max_seconds else None
    try:
        while deadline is None or time.monotonic() < deadline:
            time.sleep(0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.close()
    return 0


def _terminate(signum, frame_):
    raise KeyboardInterrupt


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, _terminate)
    sys.exit(main())
