"""Checks of the test relay and the raw companion server, from the client side."""

import asyncio
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import rawserver  # noqa: E402
import relay  # noqa: E402

WAIT = 3.0
QUIET = 0.3
PYTHON = "/usr/bin/python3"


def read_records(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def make_certificate(folder):
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
    return cert, key


def client_tls(cert):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(cert)
    return ctx


class Client:
    """A relay client made with the websockets library."""

    def __init__(self, ws, hello):
        self.ws = ws
        self.hello = hello
        self.peer_id = None

    @classmethod
    async def open(cls, port, path="/ws", tls=None, max_queue=32):
        """max_queue: messages taken off the socket ahead of recv(); with 1 and no recv() the
        client soon stops reading, as a slow one does."""
        scheme = "wss" if tls else "ws"
        ws = await asyncio.wait_for(websockets.connect(
            f"{scheme}://127.0.0.1:{port}{path}", ssl=tls, max_size=None, compression=None,
            ping_interval=None, open_timeout=WAIT, close_timeout=1, max_queue=max_queue), WAIT)
        hello = json.loads(await asyncio.wait_for(ws.recv(), WAIT))
        return cls(ws, hello)

    async def send(self, **msg):
        await self.ws.send(json.dumps(msg))

    async def recv(self, timeout=WAIT):
        data = await asyncio.wait_for(self.ws.recv(), timeout)
        return json.loads(data) if isinstance(data, str) else data

    async def expect(self, kind, timeout=WAIT):
        msg = await self.recv(timeout)
        if not isinstance(msg, dict) or msg.get("type") != kind:
            raise AssertionError(f"expected {kind!r}, got {msg!r}")
        return msg

    async def nothing(self, seconds=QUIET):
        """None when nothing arrives within a short while, else what came."""
        try:
            return await self.recv(seconds)
        except asyncio.TimeoutError:
            return None

    async def register(self, peer_id, secret="segredo", multi=True, alias=None, version="0.17.6", build="93"):
        msg = {"type": "register", "id": peer_id, "secret": secret, "multi": multi, "version": version,
               "build": build, "pc": "pc", "user": "user"}
        if alias is not None:
            msg["alias"] = alias
        await self.ws.send(json.dumps(msg))
        reply = await self.expect("registered")
        if "error" not in reply:
            self.peer_id = peer_id
        return reply

    def drop(self):
        self.ws.transport.abort()

    async def close(self):
        await self.ws.close()


class RelayCase(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        # The test loop runs in debug mode; a 5 MiB copy is not a slow callback worth a warning.
        asyncio.get_running_loop().slow_callback_duration = 2.0
        self.tmp = tempfile.TemporaryDirectory()
        self.record = os.path.join(self.tmp.name, "record.jsonl")
        self.relay = await relay.Relay(settings={"connect_timeout": 5.0}, record=self.record).start()
        self.clients = []

    async def asyncTearDown(self):
        for c in self.clients:
            await c.close()
        await self.relay.stop()
        self.tmp.cleanup()

    async def set(self, **values):
        reply = await self.relay.control({"cmd": "set", "values": values})
        self.assertTrue(reply["ok"], reply)

    async def client(self, peer_id=None, max_queue=32, **register):
        c = await Client.open(self.relay.port, max_queue=max_queue)
        self.clients.append(c)
        if peer_id is not None:
            reply = await c.register(peer_id, **register)
            self.assertNotIn("error", reply)
        return c

    async def request(self, host, viewer, target, password="senha"):
        """viewer asks for host; returns the session ID after checking incoming and connect_pending."""
        await viewer.send(type="connect", target=target, password=password)
        incoming = await host.expect("incoming")
        self.assertEqual(incoming["from"], viewer.peer_id)
        self.assertEqual(incoming["password"], password)
        pending = await viewer.expect("connect_pending")
        self.assertEqual(pending["session"], incoming["session"])
        return incoming["session"]

    async def start_session(self, host, viewer, target):
        sid = await self.request(host, viewer, target)
        await host.send(type="answer", session=sid, accept=True)
        result = await viewer.expect("connect_result")
        started = await host.expect("session_started")
        self.assertEqual(result["accept"], True)
        self.assertEqual(result["session"], sid)
        self.assertEqual(started["session"], sid)
        self.assertEqual(started["peer"], viewer.peer_id)
        self.assertEqual(started["token"], result["token"])
        self.assertTrue(result["token"])
        return sid, started

class HelloAndPingTest(RelayCase):
    async def test_hello_options(self):
        cases = [
            ({}, {"type": "hello", "server": "test-relay", "version": "1.0", "build": "1"}),
            ({"server_name": "R1", "version": "2.0", "build": "7"},
             {"type": "hello", "server": "R1", "version": "2.0", "build": "7"}),
            ({"build_mode": "number"}, {"type": "hello", "server": "R1", "version": "2.0", "build": 7}),
            ({"build_mode": "none"}, {"type": "hello", "server": "R1", "version": "2.0"}),
        ]
        for values, hello in cases:
            with self.subTest(values=values):
                await self.set(**values)
                self.assertEqual((await self.client()).hello, hello)

    async def test_ping_pong_and_scripted_pongs(self):
        c = await self.client()
        await c.send(type="ping", seq=7)
        self.assertEqual(await c.expect("pong"), {"type": "pong", "seq": 7})
        await c.send(type="ping", seq=2 ** 64 - 1)
        self.assertEqual((await c.expect("pong"))["seq"], 2 ** 64 - 1)
        await self.set(withhold_pongs=True)
        await c.send(type="ping", seq=8)
        self.assertIsNone(await c.nothing())
        await self.set(withhold_pongs=False, pong_seq_offset=5)
        await c.send(type="ping", seq=9)
        self.assertEqual((await c.expect("pong"))["seq"], 14)

    async def test_other_paths_are_refused(self):
        with self.assertRaises(websockets.exceptions.InvalidStatusCode) as caught:
            await Client.open(self.relay.port, path="/other")
        self.assertEqual(caught.exception.status_code, 404)

    async def test_requests_before_register_get_an_error(self):
        c = await self.client()
        await c.send(type="connect", target="123", password="x")
        self.assertEqual((await c.expect("error"))["error"], relay.NOT_REGISTERED_TEXT)

    async def test_recording(self):
        c = await self.client()
        await c.send(type="ping", seq=1)
        await c.expect("pong")
        await c.ws.send(b"\x01\x02\x03")
        await c.close()
        self.clients.remove(c)
        reply = await self.relay.control({"cmd": "wait", "conns": 0, "timeout": WAIT})
        self.assertTrue(reply["ok"], reply)
        lines = read_records(self.record)
        self.assertEqual([e["kind"] for e in lines], ["open", "text", "binary", "close"])
        self.assertEqual(lines[0]["path"], "/ws")
        self.assertIn("Sec-WebSocket-Key", [h[0] for h in lines[0]["headers"]])
        self.assertEqual(json.loads(lines[1]["text"]), {"type": "ping", "seq": 1})
        self.assertEqual((lines[2]["len"], lines[2]["head"]), (3, "010203"))
        self.assertEqual(lines[3]["code"], 1000)
        self.assertEqual({e["conn"] for e in lines}, {lines[0]["conn"]})


class RegisterTest(RelayCase):
    async def test_registered_replies(self):
        digest = "Palvero-Remote.zip=" + "AB" * 32
        cases = [
            ({}, {}, {"type": "registered", "alias": "", "multi": True, "presence": True}),
            ({}, {"multi": False}, {"type": "registered", "alias": "", "multi": False, "presence": True}),
            ({"multi": False}, {}, {"type": "registered", "alias": "", "multi": False, "presence": True}),
            ({"presence": False}, {}, {"type": "registered", "alias": "", "multi": True, "presence": False}),
            ({}, {"alias": "caixa"}, {"type": "registered", "alias": "caixa", "multi": True, "presence": True}),
            ({"latest": "0.18.0", "update_sha256": digest, "update_url": "http://127.0.0.1/p.zip"}, {},
             {"type": "registered", "alias": "", "multi": True, "presence": True, "latest": "0.18.0",
              "update_sha256": digest, "update_url": "http://127.0.0.1/p.zip"}),
            ({"register_error": "manutenção"}, {}, {"type": "registered", "error": "manutenção"}),
        ]
        for n, (settings, register, expected) in enumerate(cases):
            with self.subTest(settings=settings, register=register):
                await self.relay.control({"cmd": "set", "values": {
                    k: relay.SETTINGS[k][0] for k in ("multi", "presence", "latest", "update_sha256",
                                                      "update_url", "register_error")}})
                await self.set(**settings)
                c = await self.client()
                self.assertEqual(await c.register(f"10{n}", **register), expected)

    async def test_id_in_use_and_replacement(self):
        first = await self.client("100", secret="a")
        other = await self.client()
        self.assertEqual((await other.register("100", secret="b"))["error"], "id_in_use")
        # The client draws a new ID and tries again on the same connection.
        self.assertNotIn("error", await other.register("101", secret="b"))
        again = await self.client("100", secret="a")
        await asyncio.wait_for(first.ws.wait_closed(), WAIT)
        self.assertEqual(first.ws.close_code, 4000)
        state = await self.relay.control({"cmd": "state"})
        self.assertEqual(set(state["registered"]), {"100", "101"})
        await again.send(type="presence", ids="100")
        self.assertEqual((await again.expect("presence"))["online"], "100")

    async def test_forced_id_in_use(self):
        await self.set(id_in_use_count=2)
        c = await self.client()
        self.assertEqual((await c.register("200"))["error"], "id_in_use")
        self.assertEqual((await c.register("201"))["error"], "id_in_use")
        self.assertNotIn("error", await c.register("202"))

    async def test_nickname_held_by_another_id(self):
        await self.client("300", alias="loja")
        c = await self.client()
        self.assertEqual((await c.register("301", alias="LOJA"))["alias"], "")
        self.assertEqual((await c.register("301", alias="oficina"))["alias"], "oficina")


class SessionTest(RelayCase):
    async def test_multi_slots_and_envelopes(self):
        host = await self.client("900", alias="balcao", multi=True)
        v1 = await self.client("901")
        v2 = await self.client("902")
        s1, started1 = await self.start_session(host, v1, "balcao")
        s2, started2 = await self.start_session(host, v2, "9 0 0")
        self.assertEqual((started1["slot"], started2["slot"]), (1, 2))
        self.assertEqual(started1["peerAlias"], "")

        await v1.ws.send(b"\x07")
        self.assertEqual(await host.recv(), b"\x1e\x01\x07")
        await v2.ws.send(b"\x03\x00abc")
        self.assertEqual(await host.recv(), b"\x1e\x02\x03\x00abc")
        await host.ws.send(b"\x1f\x02\x09xyz")
        self.assertEqual(await v2.recv(), b"\x09xyz")
        self.assertIsNone(await v1.nothing())
        await host.ws.send(b"\x01frame")
        self.assertEqual(await v1.recv(), b"\x01frame")
        self.assertEqual(await v2.recv(), b"\x01frame")

        v1.drop()
        ended = await host.expect("ended")
        self.assertEqual(ended, {"type": "ended", "session": s1, "reason": "peer_offline"})
        v3 = await self.client("903")
        _, started3 = await self.start_session(host, v3, "900")
        self.assertEqual(started3["slot"], 1)
        state = await self.relay.control({"cmd": "state"})
        self.assertEqual(sorted(s["slot"] for s in state["sessions"]), [1, 2])
        self.assertIn(s2, [s["session"] for s in state["sessions"]])

    async def test_host_and_viewer_at_once(self):
        a = await self.client("910", multi=True)
        t = await self.client("911")
        b = await self.client("912", multi=True)
        await self.start_session(a, t, "910")
        await self.start_session(b, a, "912")
        # A's frames, replies and broadcast kinds go to its technician only.
        await a.ws.send(b"\x01frame")
        self.assertEqual(await t.recv(), b"\x01frame")
        await a.ws.send(b"\x1f\x01\x13reply")
        self.assertEqual(await t.recv(), b"\x13reply")
        self.assertIsNone(await b.nothing())
        # Anything else unwrapped is A's as the viewer of B, wrapped with A's slot there.
        for m in (b"\x03\x00move", b"\x0cfile", b"\x12/tmp"):
            await a.ws.send(m)
            self.assertEqual(await b.recv(), b"\x1e\x01" + m)
        self.assertIsNone(await t.nothing())
        # B's messages reach A unwrapped, T's wrapped.
        await b.ws.send(b"\x01tela")
        self.assertEqual(await a.recv(), b"\x01tela")
        await t.ws.send(b"\x03\x00move")
        self.assertEqual(await a.recv(), b"\x1e\x01\x03\x00move")

    async def test_single_technician_large_binary(self):
        host = await self.client("700", multi=False)
        viewer = await self.client("701")
        _, started = await self.start_session(host, viewer, "700")
        self.assertNotIn("slot", started)
        big = bytes(range(256)) * (5 * 1024 * 4)
        self.assertEqual(len(big), 5 * 1024 * 1024)
        await viewer.ws.send(big)
        self.assertEqual(await host.recv(), big)
        back = b"\x01" + big[1:]
        await host.ws.send(back)
        self.assertEqual(await viewer.recv(), back)
        # Without multi the relay never touches the bytes, envelope kinds included.
        await host.ws.send(b"\x1f\x01x")
        self.assertEqual(await viewer.recv(), b"\x1f\x01x")
        sizes = [e["len"] for e in read_records(self.record) if e["kind"] == "binary"]
        self.assertEqual(sizes[:2], [len(big), len(back)])

    async def test_forward_delay_holds_binaries_in_order(self):
        host = await self.client("710", multi=False)
        viewer = await self.client("711")
        await self.start_session(host, viewer, "710")
        await self.set(forward_delay=0.05)
        start = time.monotonic()
        for i in range(10):
            await viewer.ws.send(bytes([2, i]) * 1000)
        got = [await host.recv() for _ in range(10)]
        self.assertGreaterEqual(time.monotonic() - start, 0.5)  # one after another
        self.assertEqual(got, [bytes([2, i]) * 1000 for i in range(10)])
        # Turned off again, a message still waits behind those already held.
        await self.set(forward_delay=0.3)
        await viewer.ws.send(b"\x02a")
        await self.set(forward_delay=0)
        await viewer.ws.send(b"\x02b")
        self.assertEqual([await host.recv(), await host.recv()], [b"\x02a", b"\x02b"])

    async def test_a_technician_that_stops_reading_holds_up_no_other(self):
        host = await self.client("720", multi=True)
        fast = await self.client("721")
        slow = await self.client("722", max_queue=1)
        await self.start_session(host, fast, "720")
        await self.start_session(host, slow, "720")
        # Far more than the slow one's socket buffers take: the relay queues the rest for it.
        frames = [bytes([1, i]) * (512 * 1024) for i in range(24)]
        for f in frames:
            await host.ws.send(f)
        for i, f in enumerate(frames):
            self.assertEqual(await fast.recv(), f, i)
        # The slow one reads at last and gets everything, in order.
        for i, f in enumerate(frames):
            self.assertEqual(await slow.recv(), f, i)

    async def test_a_client_too_far_behind_is_cut_off(self):
        old_bound = relay.MAX_QUEUED_BYTES
        relay.MAX_QUEUED_BYTES = 4 * 1024 * 1024
        self.addCleanup(setattr, relay, "MAX_QUEUED_BYTES", old_bound)
        host = await self.client("730", multi=True)
        fast = await self.client("731")
        slow = await self.client("732", max_queue=1)
        await self.start_session(host, fast, "730")
        slow_sid, _ = await self.start_session(host, slow, "730")
        # In step with the one that reads, so that only the other falls behind: past its
        # socket buffers and then the bound.
        for i in range(64):
            frame = bytes([1, i]) * (512 * 1024)
            await host.ws.send(frame)
            self.assertEqual(await fast.recv(), frame, i)
        self.assertEqual(await host.expect("ended"), {"type": "ended", "session": slow_sid, "reason": "peer_offline"})
        reply = await self.relay.control({"cmd": "wait", "sessions": 1, "conns": 2, "timeout": WAIT})
        self.assertTrue(reply["ok"], reply)

    async def test_answer_refusals(self):
        cases = [
            ({"reason": "rejected"}, "rejected"),
            ({"reason": "bad_password"}, "bad_password"),
            ({"reason": "outdated"}, "target_outdated"),
            ({"accept": False}, "rejected"),
        ]
        host = await self.client("500", multi=False)
        viewer = await self.client("501")
        for answer, reason in cases:
            with self.subTest(answer=answer):
                sid = await self.request(host, viewer, "500")
                await host.send(type="answer", session=sid, **answer)
                self.assertEqual(await viewer.expect("connect_result"),
                                 {"type": "connect_result", "accept": False, "reason": reason, "target": "500"})
        self.assertEqual((await self.relay.control({"cmd": "state"}))["sessions"], [])

    async def test_relay_refusals(self):
        host = await self.client("510", multi=False)
        viewer = await self.client("511")
        other = await self.client("512")
        for target, reason in (("511", "self"), ("999", "offline"), ("", "offline")):
            with self.subTest(target=target):
                await viewer.send(type="connect", target=target, password="x")
                result = await viewer.expect("connect_result")
                self.assertEqual((result["accept"], result["reason"], result["target"]), (False, reason, target))
        await self.start_session(host, viewer, "510")
        await other.send(type="connect", target="510", password="x")
        self.assertEqual((await other.expect("connect_result"))["reason"], "busy")
        self.assertIsNone(await host.nothing())

    async def test_blocked_after_bad_passwords(self):
        await self.set(block_after=2)
        host = await self.client("520", multi=False)
        viewer = await self.client("521")
        for _ in range(2):
            sid = await self.request(host, viewer, "520", password="errada")
            await host.send(type="answer", session=sid, reason="bad_password")
            self.assertEqual((await viewer.expect("connect_result"))["reason"], "bad_password")
        await viewer.send(type="connect", target="520", password="certa")
        self.assertEqual((await viewer.expect("connect_result"))["reason"], "blocked")
        self.assertIsNone(await host.nothing())

    async def test_timeout_and_delayed_answer(self):
        await self.set(connect_timeout=0.2, answer_delay=1.0)
        host = await self.client("530", multi=False)
        viewer = await self.client("531")
        sid = await self.request(host, viewer, "530")
        await host.send(type="answer", session=sid, accept=True)
        self.assertEqual(await viewer.expect("connect_result"),
                         {"type": "connect_result", "accept": False, "reason": "timeout", "target": "530"})
        self.assertEqual(await host.expect("incoming_cancelled"), {"type": "incoming_cancelled", "session": sid})
        self.assertIsNone(await host.nothing(1.2))

    async def test_outdated_viewer(self):
        await self.set(refuse_outdated=True, latest="0.17.7", update_url="http://127.0.0.1/u")
        await self.client("540")
        viewer = await self.client("541")
        await viewer.send(type="connect", target="540", password="x")
        self.assertEqual(await viewer.expect("connect_result"),
                         {"type": "connect_result", "accept": False, "reason": "outdated", "target": "540",
                          "latest": "0.17.7", "update_url": "http://127.0.0.1/u"})
        await viewer.expect("error")
        fresh = await self.client("542", version="0.17.7")
        await fresh.send(type="connect", target="540", password="x")
        await fresh.expect("connect_pending")

    async def test_end_and_drop(self):
        host = await self.client("600", multi=False)
        viewer = await self.client("601")
        sid = await self.request(host, viewer, "600")
        await viewer.send(type="end", session=sid)
        self.assertEqual(await host.expect("incoming_cancelled"), {"type": "incoming_cancelled", "session": sid})

        sid, _ = await self.start_session(host, viewer, "600")
        await viewer.send(type="end", session=sid)
        self.assertEqual(await host.expect("ended"), {"type": "ended", "session": sid, "reason": "peer_ended"})
        self.assertIsNone(await viewer.nothing())

        sid = await self.request(host, viewer, "600")
        viewer.drop()
        self.assertEqual(await host.expect("incoming_cancelled"), {"type": "incoming_cancelled", "session": sid})

        viewer = await self.client("601")
        sid, _ = await self.start_session(host, viewer, "600")
        host.drop()
        self.assertEqual(await viewer.expect("ended"), {"type": "ended", "session": sid, "reason": "peer_offline"})
        reply = await self.relay.control({"cmd": "wait", "sessions": 0, "unregistered": "600", "timeout": WAIT})
        self.assertTrue(reply["ok"], reply)

    async def test_host_coming_back_ends_its_old_sessions(self):
        host = await self.client("610", secret="h", multi=False)
        viewer = await self.client("611")
        sid, _ = await self.start_session(host, viewer, "610")
        await self.client("610", secret="h", multi=False)
        self.assertEqual(await viewer.expect("ended"), {"type": "ended", "session": sid, "reason": "peer_offline"})
        await asyncio.wait_for(host.ws.wait_closed(), WAIT)
        await viewer.ws.send(b"\x03\x00")
        self.assertEqual((await self.relay.control({"cmd": "state"}))["sessions"], [])

    async def test_p2p_is_forwarded_with_loopback_candidates(self):
        host = await self.client("650", multi=False)
        viewer = await self.client("651")
        await host.send(type="p2p", kind="cands", ips="192.168.0.10", port=4567)
        self.assertIsNone(await viewer.nothing())
        await self.start_session(host, viewer, "650")
        await host.send(type="p2p", kind="cands", ips="192.168.0.10", ip="10.1.1.1", port=4567)
        self.assertEqual(await viewer.expect("p2p"),
                         {"type": "p2p", "kind": "cands", "ips": "127.0.0.1", "port": 4567})
        await viewer.send(type="p2p", kind="cands", ips="", port=1)
        self.assertEqual((await host.expect("p2p"))["ips"], "127.0.0.1")
        await self.set(p2p_port=5000)
        await host.send(type="p2p", kind="cands", ips="192.168.0.10", port=4567)
        self.assertEqual((await viewer.expect("p2p"))["port"], 5000)
        await self.set(p2p_forward=False)
        await host.send(type="p2p", kind="cands", ips="192.168.0.10", port=4567)
        self.assertIsNone(await viewer.nothing())

    async def test_held_p2p_goes_on_in_order_when_let_go(self):
        host = await self.client("660", multi=False)
        viewer = await self.client("661")
        await self.start_session(host, viewer, "660")
        await self.set(p2p_hold=True)
        await host.send(type="p2p", kind="cands", ips="", port=1)
        await host.send(type="p2p", kind="cands", ips="", port=2)
        self.assertIsNone(await viewer.nothing())
        await self.set(p2p_hold=False)
        self.assertEqual((await viewer.expect("p2p"))["port"], 1)
        self.assertEqual((await viewer.expect("p2p"))["port"], 2)

    async def test_presence(self):
        asker = await self.client("800")
        await self.client("801")
        await asker.send(type="presence", ids="800,999,801")
        self.assertEqual(await asker.expect("presence"), {"type": "presence", "online": "800,801"})
        await self.set(presence=False)
        await asker.send(type="presence", ids="800")
        self.assertIsNone(await asker.nothing())


class ControlPortTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.record = os.path.join(self.tmp.name, "record.jsonl")

    async def asyncTearDown(self):
        self.tmp.cleanup()

    async def start(self, *args):
        proc = await asyncio.create_subprocess_exec(
            PYTHON, os.path.join(HERE, "relay.py"), "--port", "0", "--exit-with-stdin", "--max-seconds", "25",
            *args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addAsyncCleanup(self.finish, proc)
        ports = {}
        for _ in range(2):
            word, number = (await asyncio.wait_for(proc.stdout.readline(), WAIT * 2)).decode().split()
            ports[word] = int(number)
        self.assertEqual(set(ports), {"PORT", "CONTROL"})
        return proc, ports["PORT"], ports["CONTROL"]

    async def finish(self, proc):
        if proc.returncode is None:
            proc.stdin.close()
            try:
                await asyncio.wait_for(proc.wait(), WAIT)
            except asyncio.TimeoutError:
                proc.kill()
                await proc.wait()

    async def test_command_line_and_control_channel(self):
        proc, port, control = await self.start("--server-name", "R1", "--version", "2.0", "--build", "7",
                                               "--build-number", "--record", self.record)
        reader, writer = await asyncio.open_connection("127.0.0.1", control)

        async def ask(req):
            writer.write((req if isinstance(req, str) else json.dumps(req)).encode() + b"\n")
            await writer.drain()
            return json.loads(await asyncio.wait_for(reader.readline(), WAIT))

        c = await Client.open(port)
        self.assertEqual(c.hello, {"type": "hello", "server": "R1", "version": "2.0", "build": 7})
        self.assertTrue((await ask({"cmd": "set", "values": {"withhold_pongs": True}}))["ok"])
        await c.send(type="ping", seq=1)
        self.assertIsNone(await c.nothing())
        self.assertFalse((await ask({"cmd": "set", "values": {"no_such": 1}}))["ok"])
        self.assertFalse((await ask({"cmd": "set", "values": {"connect_timeout": "soon"}}))["ok"])
        self.assertFalse((await ask("{not json"))["ok"])
        self.assertFalse((await ask({"cmd": "nope"}))["ok"])
        self.assertFalse((await ask({"cmd": "wait", "registered": "42", "timeout": 0.1}))["ok"])

        await c.register("42")
        state = await ask({"cmd": "wait", "registered": "42", "timeout": WAIT})
        self.assertTrue(state["ok"], state)
        self.assertEqual(state["conns"][0]["id"], "42")
        self.assertTrue((await ask({"cmd": "send", "id": "42", "json": {"type": "error", "error": "x"}}))["ok"])
        self.assertEqual(await c.expect("error"), {"type": "error", "error": "x"})
        self.assertTrue((await ask({"cmd": "send", "id": "42", "binary_hex": "1e0107"}))["ok"])
        self.assertEqual(await c.recv(), b"\x1e\x01\x07")
        self.assertTrue((await ask({"cmd": "drop", "id": "42"}))["ok"])
        await asyncio.wait_for(c.ws.wait_closed(), WAIT)
        self.assertTrue((await ask({"cmd": "wait", "conns": 0, "timeout": WAIT}))["ok"])
        kinds = [e["kind"] for e in read_records(self.record)]
        self.assertEqual(kinds, ["open", "text", "text", "close"])

        self.assertTrue((await ask({"cmd": "quit"}))["ok"])
        writer.close()
        self.assertEqual(await asyncio.wait_for(proc.wait(), WAIT), 0)

    async def test_wss(self):
        cert, key = make_certificate(self.tmp.name)
        _, port, _ = await self.start("--cert", cert, "--key", key, "--no-build")
        c = await Client.open(port, tls=client_tls(cert))
        self.assertEqual(c.hello, {"type": "hello", "server": "test-relay", "version": "1.0"})
        await c.send(type="ping", seq=3)
        self.assertEqual((await c.expect("pong"))["seq"], 3)
        await c.close()


# ---- raw companion ------------------------------------------------------------------------------

SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
SAMPLE_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


class RawClient:
    def __init__(self, port, tls=None):
        sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.sock = tls.wrap_socket(sock, server_hostname="127.0.0.1") if tls else sock
        self.buf = bytearray()
        self.first_chunk = b""
        self.port = port

    def upgrade(self):
        self.sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {SAMPLE_KEY}\r\n"
                           "Sec-WebSocket-Version: 13\r\nUser-Agent: Palvero-Remote/0.1\r\n\r\n").encode())

    def fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        if not self.first_chunk:
            self.first_chunk = chunk
        self.buf += chunk

    def take(self, n):
        while len(self.buf) < n:
            self.fill()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def head(self):
        while b"\r\n\r\n" not in self.buf:
            if len(self.buf) > 70000:
                raise AssertionError("no end of head")
            self.fill()
        end = self.buf.index(b"\r\n\r\n")
        head = bytes(self.buf[:end])
        del self.buf[:end + 4]
        return head

    def frame(self):
        b0, b1 = self.take(2)
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(self.take(2), "big")
        elif n == 127:
            n = int.from_bytes(self.take(8), "big")
        key = self.take(4) if b1 & 0x80 else None
        payload = self.take(n)
        if key:
            payload = rawserver.xor_mask(payload, key)
        return {"fin": bool(b0 & 0x80), "opcode": b0 & 0x0F, "masked": key is not None, "payload": payload}

    def frame_header(self):
        b0, b1 = self.take(2)
        n = b1 & 0x7F
        length = int.from_bytes(self.take(8), "big") if n == 127 else n
        return b0, n, length

    def json_frame(self):
        f = self.frame()
        assert f["opcode"] == rawserver.OP_TEXT, f
        return json.loads(f["payload"])

    def send(self, opcode, payload):
        self.sock.sendall(rawserver.frame(opcode, payload, mask=True))

    def ping(self, seq):
        self.send(rawserver.OP_TEXT, json.dumps({"type": "ping", "seq": seq}))

    def quiet(self):
        """True when nothing more arrives for a short while."""
        before = len(self.buf)
        self.sock.settimeout(QUIET)
        try:
            self.fill()
        except (socket.timeout, EOFError):
            pass
        finally:
            self.sock.settimeout(WAIT)
        return len(self.buf) == before

    def close(self):
        self.sock.close()


def status(head):
    return head.split(b"\r\n", 1)[0].split()[1]


def hello_and_pong(t, c, pong_seq=4):
    t.assertEqual(c.json_frame(), rawserver.DEFAULT_HELLO)
    c.ping(4)
    t.assertEqual(c.json_frame(), {"type": "pong", "seq": pong_seq})


def check_hello(t, c):
    head = c.head()
    t.assertEqual(status(head), b"101")
    t.assertIn(f"Sec-WebSocket-Accept: {SAMPLE_ACCEPT}".encode(), head)
    hello_and_pong(t, c)


def check_status200(t, c):
    t.assertEqual(status(c.head()), b"200")


def check_no_accept(t, c):
    head = c.head()
    t.assertEqual(status(head), b"101")
    t.assertNotIn(b"sec-websocket-accept", head.lower())
    hello_and_pong(t, c)


def check_oversized_head(t, c):
    while len(c.buf) < rawserver.HEAD_REFUSED:
        c.fill()
    t.assertNotIn(b"\r\n\r\n", c.buf)
    t.assertTrue(c.buf.startswith(b"HTTP/1.1 101 "))
    t.assertTrue(c.quiet())


def check_long_head_ok(t, c):
    head = c.head()
    t.assertEqual(len(head), rawserver.HEAD_REFUSED - 1)
    t.assertEqual(status(head), b"101")
    hello_and_pong(t, c)


def check_one_segment(t, c):
    c.head()
    hello = rawserver.frame(rawserver.OP_TEXT, json.dumps(rawserver.DEFAULT_HELLO, separators=(",", ":")))
    t.assertTrue(c.first_chunk.endswith(b"\r\n\r\n" + hello))
    hello_and_pong(t, c)


def check_first_text(expected):
    def check(t, c):
        t.assertEqual(status(c.head()), b"101")
        f = c.frame()
        t.assertEqual((f["opcode"], f["fin"], f["payload"]), (rawserver.OP_TEXT, True, expected.encode()))
    return check


def check_binary_first(t, c):
    c.head()
    f = c.frame()
    t.assertEqual((f["opcode"], f["payload"]), (rawserver.OP_BINARY, b"\x01\x02\x03"))


def check_hello_silence(t, c):
    c.head()
    t.assertEqual(c.json_frame(), rawserver.DEFAULT_HELLO)
    c.ping(4)
    t.assertTrue(c.quiet())


def check_masked(t, c):
    c.head()
    f = c.frame()
    t.assertTrue(f["masked"])
    t.assertEqual(json.loads(f["payload"]), rawserver.DEFAULT_HELLO)
    c.ping(4)
    t.assertEqual(c.json_frame(), {"type": "pong", "seq": 4})


def check_fragments_ping(t, c):
    c.head()
    first, ping, last = c.frame(), c.frame(), c.frame()
    t.assertEqual((first["opcode"], first["fin"]), (rawserver.OP_TEXT, False))
    t.assertEqual((ping["opcode"], ping["payload"]), (rawserver.OP_PING, b"pp"))
    t.assertEqual((last["opcode"], last["fin"]), (rawserver.OP_CONT, True))
    t.assertEqual(json.loads(first["payload"] + last["payload"]), rawserver.DEFAULT_HELLO)
    c.send(rawserver.OP_PONG, b"pp")
    return lambda records: any(e["kind"] == "pong" and e["head"] == "7070" and e["masked"] for e in records)


def check_oversize_length(t, c):
    c.head()
    t.assertEqual(c.json_frame(), rawserver.DEFAULT_HELLO)
    t.assertEqual(c.frame_header(), (0x82, 127, 4 * 1024 * 1024 + 1))
    t.assertTrue(c.quiet())


def check_max_length(t, c):
    c.head()
    t.assertEqual(c.json_frame(), rawserver.DEFAULT_HELLO)
    f = c.frame()
    t.assertEqual((f["opcode"], len(f["payload"]), f["payload"][0]), (rawserver.OP_BINARY, 4 * 1024 * 1024, 7))


def check_close_after(hello):
    def check(t, c):
        c.head()
        if hello:
            t.assertEqual(c.json_frame(), rawserver.DEFAULT_HELLO)
        f = c.frame()
        t.assertEqual((f["opcode"], f["payload"]), (rawserver.OP_CLOSE, b"\x03\xe8"))
    return check


def check_pong_other_seq(t, c):
    c.head()
    hello_and_pong(t, c, pong_seq=5)


def check_other_before_pong(t, c):
    c.head()
    t.assertEqual(c.json_frame(), rawserver.DEFAULT_HELLO)
    c.ping(4)
    t.assertEqual(c.json_frame()["type"], "error")
    t.assertEqual(c.json_frame(), {"type": "pong", "seq": 4})


RAW_CHECKS = {
    "hello": check_hello,
    "status200": check_status200,
    "no_accept": check_no_accept,
    "oversized_head": check_oversized_head,
    "long_head_ok": check_long_head_ok,
    "one_segment": check_one_segment,
    "welcome": check_first_text('{"type":"welcome"}'),
    "not_json": check_first_text("isto não é JSON"),
    "escapes_not_json": check_first_text("\x1b[2Jisto\r\nnão é JSON"),
    "binary_first": check_binary_first,
    "hello_silence": check_hello_silence,
    "masked": check_masked,
    "fragments_ping": check_fragments_ping,
    "oversize_length": check_oversize_length,
    "max_length": check_max_length,
    "close_frame": check_close_after(True),
    "close_first": check_close_after(False),
    "pong_other_seq": check_pong_other_seq,
    "other_before_pong": check_other_before_pong,
}


def wait_records(path, pred):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        records = read_records(path)
        if pred(records):
            return records
        time.sleep(0.02)
    return read_records(path)


class RawServerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_every_scenario_has_a_check(self):
        self.assertEqual(set(RAW_CHECKS), set(rawserver.SCENARIOS))

    def test_scenarios(self):
        for name, check in RAW_CHECKS.items():
            with self.subTest(scenario=name):
                record = os.path.join(self.tmp.name, f"{name}.jsonl")
                server = rawserver.RawServer(name, record=record, hold=WAIT).start()
                try:
                    c = RawClient(server.port)
                    try:
                        c.upgrade()
                        recorded = check(self, c)
                    finally:
                        c.close()
                    records = wait_records(record, lambda r: r and r[-1]["kind"] == "close")
                finally:
                    server.close()
                self.assertEqual([e["kind"] for e in records[:2]], ["open", "head"])
                self.assertTrue(records[1]["text"].startswith("GET /ws HTTP/1.1\r\n"))
                if recorded is not None:
                    self.assertTrue(recorded(records), records)

    def test_tls_from_the_command_line(self):
        cert, key = make_certificate(self.tmp.name)
        record = os.path.join(self.tmp.name, "tls.jsonl")
        proc = subprocess.Popen([PYTHON, os.path.join(HERE, "rawserver.py"), "--scenario", "hello", "--cert", cert,
                                 "--key", key, "--record", record, "--max-seconds", "20", "--hold", str(WAIT)],
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            word, port = proc.stdout.readline().decode().split()
            self.assertEqual(word, "PORT")
            c = RawClient(int(port), tls=client_tls(cert))
            c.upgrade()
            check_hello(self, c)
            c.close()
            # A client that drops right after the handshake (a failed pin) sends no upgrade byte.
            RawClient(int(port), tls=client_tls(cert)).close()
            records = wait_records(record, lambda r: [e["kind"] for e in r].count("close") == 2)
            kinds = [(e["conn"], e["kind"]) for e in records]
            self.assertIn((1, "head"), kinds)
            self.assertNotIn((2, "head"), kinds)
            self.assertIn({"conn": 2, "kind": "close", "bytes": 0}, records)
        finally:
            proc.terminate()
            proc.wait(WAIT)
            proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
