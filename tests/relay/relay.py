#!/usr/bin/python3
"""Test relay for Palvero Remote.

A small relay server that speaks the relay protocol from the server side:
hello, ping/pong, register, connect/answer/end, presence, p2p forwarding and
binary forwarding with the multi-technician slot envelopes. It listens on
loopback only, records every received message as JSON lines and can be
scripted from the command line and, at run time, through a JSON-lines control
port. See README.md next to this file.
"""

import argparse
import asyncio
import collections
import http
import ipaddress
import json
import logging
import os
import re
import secrets
import signal
import ssl
import sys
import time

import websockets
from websockets.exceptions import ConnectionClosed

log = logging.getLogger("relay")

# Every scriptable knob: name -> (default, accepted types, may be None).
SETTINGS = {
    "server_name": ("test-relay", (str,), False),
    "version": ("1.0", (str,), False),
    "build": ("1", (str,), False),
    "build_mode": ("string", (str,), False),  # "string" | "number" | "none"
    "withhold_pongs": (False, (bool,), False),
    "pong_seq_offset": (0, (int,), False),
    "pong_delay": (0.0, (int, float), False),
    "latest": (None, (str,), True),
    "update_sha256": (None, (str,), True),
    "update_url": (None, (str,), True),
    "register_error": (None, (str,), True),
    "register_delay": (0.0, (int, float), False),
    "id_in_use_count": (0, (int,), False),
    "multi": (True, (bool,), False),
    "presence": (True, (bool,), False),
    "connect_timeout": (30.0, (int, float), False),
    "answer_delay": (0.0, (int, float), False),
    "block_after": (5, (int,), False),
    "block_seconds": (600.0, (int, float), False),
    "refuse_outdated": (False, (bool,), False),
    "p2p_forward": (True, (bool,), False),
    # "p2p" messages wait at the relay, in order, until this is set off again.
    "p2p_hold": (False, (bool,), False),
    # Forwarded "p2p" messages announce this port instead (a proxy in between); null: the listener's.
    "p2p_port": (None, (int,), True),
    # A slow relay: each forwarded binary message goes on this many seconds
    # after the one before it to the same client (or after it came); order is kept.
    "forward_delay": (0.0, (int, float), False),
}

BUILD_MODES = ("string", "number", "none")
HEAD_BYTES = 32
MAX_SLOT = 255
KIND_FROM_SLOT = 30
KIND_TO_SLOT = 31
# What a host sends to all of its technicians at once; from a client that is host and viewer at
# once, every other unwrapped message belongs to the session in which it is the viewer.
HOST_TO_VIEWER_KINDS = frozenset({1, 5, 9, 19, 24, 25, 26, 32})
LOOPBACK_CANDIDATE = "127.0.0.1"
OUTDATED_ERROR_TEXT = "Versão desatualizada: atualize o Palvero Remote para conectar."
NOT_REGISTERED_TEXT = "não registrado"
MAX_WAIT_SECONDS = 60.0
# What may wait in one client's queue; a client that falls further behind is cut off, as a
# real relay drops a peer that stopped reading.
MAX_QUEUED_BYTES = 64 * 1024 * 1024


class SettingsError(ValueError):
    pass


def default_settings():
    return {name: item[0] for name, item in SETTINGS.items()}


def check_setting(name, value):
    """Validate one setting; returns the value to store (ints widened to float where floats are expected)."""
    if name not in SETTINGS:
        raise SettingsError(f"unknown setting: {name}")
    _, types, nullable = SETTINGS[name]
    if value is None:
        if nullable:
            return None
        raise SettingsError(f"{name} may not be null")
    # bool is an int in Python; never accept it where a number is meant, nor a number for a bool.
    if isinstance(value, bool) != (bool in types) or not isinstance(value, types):
        raise SettingsError(f"{name}: wrong type {type(value).__name__}")
    if name == "build_mode" and value not in BUILD_MODES:
        raise SettingsError(f"build_mode must be one of {', '.join(BUILD_MODES)}")
    if float in types:
        value = float(value)
        if value < 0:
            raise SettingsError(f"{name} may not be negative")
    if isinstance(value, int) and not isinstance(value, bool) and value < 0 and name != "pong_seq_offset":
        raise SettingsError(f"{name} may not be negative")
    return value


def version_numbers(text):
    """Four numbers from the digit runs of a version text, missing ones 0 (same reading as the client)."""
    runs = [int(r) for r in re.findall(r"[0-9]+", text)][:4]
    return tuple(runs + [0] * (4 - len(runs)))


def is_older(version, build, latest):
    """True when version+build (the build as fourth number) is below latest."""
    if not latest or not latest.strip():
        return False
    mine = list(version_numbers(version))
    if build and build.strip().isdigit():
        mine[3] = int(build.strip())
    return tuple(mine) < version_numbers(latest)


def text_of(msg, key):
    value = msg.get(key)
    return value if isinstance(value, str) else ""


def dumps(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


class Recorder:
    """JSON-lines log of what the relay received, flushed line by line."""

    def __init__(self, path):
        self._file = open(path, "w", encoding="utf-8") if path else None

    def write(self, entry):
        if self._file is None:
            return
        self._file.write(dumps(entry) + "\n")
        self._file.flush()

    def message(self, conn_id, data):
        if isinstance(data, str):
            raw = data.encode("utf-8", "surrogatepass")
            self.write({"conn": conn_id, "kind": "text", "text": data, "len": len(raw),
                        "head": raw[:HEAD_BYTES].hex()})
        else:
            self.write({"conn": conn_id, "kind": "binary", "len": len(data),
                        "head": bytes(data[:HEAD_BYTES]).hex()})

    def close(self):
        if self._file is not None:
            self._file.close()
            self._file = None


class Conn:
    def __init__(self, number, ws):
        self.number = number
        self.ws = ws
        self.peer_id = None
        self.alias = ""
        self.multi = False
        self.version = ""
        self.build = ""
        self.pc = ""
        self.user = ""
        self.detached = False
        self.delayed = None  # forwarded binaries waiting out the forward delay
        self.pump = None
        # Everything for this client waits here for its own sender, so a client that reads
        # slowly holds up nobody else.
        self.queue = collections.deque()  # (message, or CLOSE with code and reason; future or None)
        self.queued_bytes = 0
        self.sender = None

    def describe(self):
        return {"conn": self.number, "id": self.peer_id, "alias": self.alias, "multi": self.multi,
                "version": self.version, "build": self.build, "pc": self.pc, "user": self.user}


class Close:
    """A close frame for a client's queue: it goes after what was queued before it."""

    def __init__(self, code, reason):
        self.code = code
        self.reason = reason


class Session:
    def __init__(self, sid, token, host, viewer, password):
        self.sid = sid
        self.token = token
        self.host = host
        self.viewer = viewer
        self.host_id = host.peer_id
        self.viewer_id = viewer.peer_id
        self.password = password
        self.state = "pending"
        self.slot = None
        self.timer = None
        self.created = time.monotonic()

    def other(self, conn):
        return self.viewer if conn is self.host else self.host

    def describe(self):
        return {"session": self.sid, "state": self.state, "host": self.host_id, "viewer": self.viewer_id,
                "host_conn": self.host.number, "viewer_conn": self.viewer.number, "slot": self.slot,
                "token": self.token}


class Relay:
    def __init__(self, settings=None, record=None, host="127.0.0.1", port=0, control_port=0,
                 ssl_context=None, ws_ping=None):
        self.settings = default_settings()
        for name, value in (settings or {}).items():
            self.settings[name] = check_setting(name, value)
        self.recorder = Recorder(record)
        self.host = host
        self.port = port
        self.control_port_wanted = control_port
        self.ssl_context = ssl_context
        self.ws_ping = ws_ping
        self.conns = {}
        self.online = {}
        self.secrets = {}
        self.aliases = {}          # lower-case nickname -> owning ID
        self.sessions = {}
        self.bad_passwords = {}    # (viewer ID, host ID) -> instants of bad passwords
        self._held_p2p = []        # (conn, msg) kept while p2p_hold is on
        self._next_conn = 1
        self._changed = asyncio.Event()
        self._server = None
        self._control = None
        self._tasks = set()
        self._control_writers = set()
        self._stopping = False
        self.stopped = asyncio.Event()

    # ---- life cycle -------------------------------------------------------------------------

    async def start(self):
        self._server = await websockets.serve(
            self._handler, self.host, self.port, ssl=self.ssl_context,
            process_request=self._process_request, max_size=None, compression=None,
            ping_interval=self.ws_ping, ping_timeout=self.ws_ping, close_timeout=2, max_queue=64)
        self.port = self._server.sockets[0].getsockname()[1]
        self._control = await asyncio.start_server(self._control_client, self.host, self.control_port_wanted)
        self.control_port = self._control.sockets[0].getsockname()[1]
        return self

    async def stop(self):
        if self._stopping:
            await self.stopped.wait()
            return
        self._stopping = True
        for sess in list(self.sessions.values()):
            self._remove_session(sess)
        for task in list(self._tasks):
            task.cancel()
        if self._control is not None:
            self._control.close()
            for writer in list(self._control_writers):
                writer.close()
            await self._control.wait_closed()
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()
        self.recorder.close()
        self.stopped.set()

    def _spawn(self, coro):
        task = asyncio.get_running_loop().create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(self._task_done)
        return task

    def _task_done(self, task):
        self._tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            log.error("task failed", exc_info=task.exception())

    def _bump(self):
        self._changed.set()
        self._changed = asyncio.Event()

    # ---- WebSocket side ---------------------------------------------------------------------

    async def _process_request(self, path, headers):
        if path.split("?", 1)[0] != "/ws":
            self.recorder.write({"conn": None, "kind": "http", "path": path, "status": 404})
            return http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], b"not found\n"
        return None

    def hello(self):
        msg = {"type": "hello", "server": self.settings["server_name"], "version": self.settings["version"]}
        mode = self.settings["build_mode"]
        if mode == "string":
            msg["build"] = self.settings["build"]
        elif mode == "number":
            try:
                msg["build"] = int(self.settings["build"])
            except ValueError:
                msg["build"] = 0
        return msg

    async def _handler(self, ws):
        conn = Conn(self._next_conn, ws)
        self._next_conn += 1
        self.conns[conn.number] = conn
        self.recorder.write({"conn": conn.number, "kind": "open", "path": ws.path,
                             "headers": [list(item) for item in ws.request_headers.raw_items()]})
        self._bump()
        try:
            await ws.send(dumps(self.hello()))
            async for data in ws:
                self.recorder.message(conn.number, data)
                try:
                    if isinstance(data, str):
                        await self._on_text(conn, data)
                    else:
                        await self._on_binary(conn, data)
                except ConnectionClosed:
                    raise
                except Exception:
                    # A fault in one message must not take the relay down for the other clients.
                    log.exception("message of connection %d failed", conn.number)
        except ConnectionClosed:
            pass
        finally:
            self.recorder.write({"conn": conn.number, "kind": "close", "code": ws.close_code,
                                 "reason": ws.close_reason})
            self.conns.pop(conn.number, None)
            await self._detach(conn)
            self._bump()

    async def _deliver(self, conn, obj_or_bytes, done=None):
        """Queue for one client, after what already waits for it; False when it has gone (its own
        handler cleans up). `done`, a future, is set once the message is written or lost."""
        if conn is None or not conn.ws.open:
            return False
        data = obj_or_bytes if isinstance(obj_or_bytes, (bytes, bytearray, str)) else dumps(obj_or_bytes)
        self._enqueue(conn, data, len(data), done)
        return True

    def _enqueue(self, conn, item, size, done=None):
        if conn.queued_bytes + size > MAX_QUEUED_BYTES:
            log.warning("connection %d is %d bytes behind: cut off", conn.number, conn.queued_bytes)
            conn.ws.transport.abort()
            if done is not None and not done.done():
                done.set_result(False)
            return
        conn.queue.append((item, done))
        conn.queued_bytes += size
        if conn.sender is None or conn.sender.done():
            conn.sender = self._spawn(self._send_queued(conn))

    async def _send_queued(self, conn):
        """The client's own sender: its queue in order, each message awaited alone."""
        while conn.queue:
            item, done = conn.queue.popleft()
            sent = False
            try:
                if isinstance(item, Close):
                    await conn.ws.close(code=item.code, reason=item.reason)
                else:
                    conn.queued_bytes -= len(item)
                    await conn.ws.send(item)
                sent = True
            except ConnectionClosed:
                self._drop_queue(conn)
            finally:
                if done is not None and not done.done():
                    done.set_result(sent)

    def _drop_queue(self, conn):
        while conn.queue:
            _, done = conn.queue.popleft()
            if done is not None and not done.done():
                done.set_result(False)
        conn.queued_bytes = 0

    async def _on_text(self, conn, text):
        if conn.detached:
            return
        try:
            msg = json.loads(text)
        except ValueError:
            return
        if not isinstance(msg, dict):
            return
        kind = msg.get("type")
        if not isinstance(kind, str):
            return
        handler = self._TEXT_HANDLERS.get(kind)
        if handler is None:
            return
        if kind not in ("ping", "register") and conn.peer_id is None:
            await self._deliver(conn, {"type": "error", "error": NOT_REGISTERED_TEXT})
            return
        await handler(self, conn, msg)

    # ---- ping -------------------------------------------------------------------------------

    async def _on_ping(self, conn, msg):
        if self.settings["withhold_pongs"]:
            return
        pong = {"type": "pong"}
        if "seq" in msg:
            seq = msg["seq"]
            if isinstance(seq, int) and not isinstance(seq, bool):
                seq = max(0, seq + self.settings["pong_seq_offset"])
            pong["seq"] = seq
        delay = self.settings["pong_delay"]
        if delay > 0:
            self._spawn(self._later(delay, conn, pong))
        else:
            await self._deliver(conn, pong)

    async def _later(self, delay, conn, msg):
        await asyncio.sleep(delay)
        await self._deliver(conn, msg)

    # ---- register ---------------------------------------------------------------------------

    async def _on_register(self, conn, msg):
        delay = self.settings["register_delay"]
        if delay > 0:
            await asyncio.sleep(delay)
        forced = self.settings["register_error"]
        if forced is not None:
            await self._deliver(conn, {"type": "registered", "error": forced})
            return
        if self.settings["id_in_use_count"] > 0:
            self.settings["id_in_use_count"] -= 1
            await self._deliver(conn, {"type": "registered", "error": "id_in_use"})
            return
        peer_id = text_of(msg, "id").strip()
        secret = text_of(msg, "secret")
        if not peer_id or not secret:
            await self._deliver(conn, {"type": "registered", "error": "invalid_id"})
            return
        known = self.secrets.get(peer_id)
        if known is not None and known != secret:
            await self._deliver(conn, {"type": "registered", "error": "id_in_use"})
            return

        if conn.peer_id is not None and conn.peer_id != peer_id:
            await self._leave_sessions(conn)
            if self.online.get(conn.peer_id) is conn:
                del self.online[conn.peer_id]
        old = self.online.get(peer_id)
        if old is not None and old is not conn:
            # The same computer came back on a new socket: the old one is finished.
            old.detached = True
            del self.online[peer_id]
            await self._leave_sessions(old)
            self._spawn(old.ws.close(code=4000, reason="replaced"))

        self.secrets[peer_id] = secret
        self.online[peer_id] = conn
        conn.peer_id = peer_id
        conn.multi = msg.get("multi") is True and self.settings["multi"]
        conn.version = text_of(msg, "version")
        conn.build = text_of(msg, "build")
        conn.pc = text_of(msg, "pc")
        conn.user = text_of(msg, "user")
        conn.alias = self._grant_alias(peer_id, text_of(msg, "alias").strip())

        reply = {"type": "registered", "alias": conn.alias, "multi": conn.multi,
                 "presence": self.settings["presence"]}
        for key in ("latest", "update_sha256", "update_url"):
            if self.settings[key] is not None:
                reply[key] = self.settings[key]
        await self._deliver(conn, reply)
        self._bump()

    def _grant_alias(self, peer_id, wanted):
        for key, owner in list(self.aliases.items()):
            if owner == peer_id and key != wanted.lower():
                del self.aliases[key]
        if not wanted:
            return ""
        owner = self.aliases.get(wanted.lower())
        if owner is not None and owner != peer_id:
            return ""
        self.aliases[wanted.lower()] = peer_id
        return wanted

    # ---- connect / answer / end -------------------------------------------------------------

    def resolve(self, target):
        """An ID (blanks inside ignored) or a nickname, to an ID; None when unknown."""
        text = target.strip()
        if not text:
            return None
        if text in self.online or text in self.secrets:
            return text
        compact = re.sub(r"\s+", "", text)
        if compact in self.online or compact in self.secrets:
            return compact
        return self.aliases.get(text.lower())

    def _sessions_of(self, conn, role=None, state=None):
        out = []
        for sess in self.sessions.values():
            if role == "host" and sess.host is not conn:
                continue
            if role == "viewer" and sess.viewer is not conn:
                continue
            if role is None and conn is not sess.host and conn is not sess.viewer:
                continue
            if state is not None and sess.state != state:
                continue
            out.append(sess)
        out.sort(key=lambda s: s.created)
        return out

    def _blocked(self, viewer_id, host_id):
        marks = self.bad_passwords.get((viewer_id, host_id), [])
        now = time.monotonic()
        marks = [t for t in marks if now - t < self.settings["block_seconds"]]
        if marks:
            self.bad_passwords[(viewer_id, host_id)] = marks
        else:
            self.bad_passwords.pop((viewer_id, host_id), None)
        limit = self.settings["block_after"]
        return limit > 0 and len(marks) >= limit

    def _busy(self, host):
        if self._sessions_of(host, role="viewer", state="active"):
            return True
        hosted = self._sessions_of(host, role="host")
        if not hosted:
            return False
        if not host.multi:
            return True
        return len(hosted) >= MAX_SLOT

    async def _refuse(self, viewer, target, reason, **extra):
        msg = {"type": "connect_result", "accept": False, "reason": reason, "target": target}
        msg.update(extra)
        await self._deliver(viewer, msg)

    async def _on_connect(self, conn, msg):
        # A viewer asks for one computer at a time: an older request of it is withdrawn.
        for old in self._sessions_of(conn, role="viewer", state="pending"):
            self._remove_session(old)
            await self._deliver(old.host, {"type": "incoming_cancelled", "session": old.sid})
        target_text = text_of(msg, "target")
        host_id = self.resolve(target_text)
        shown = host_id or target_text.strip()
        latest = self.settings["latest"]
        if self.settings["refuse_outdated"] and is_older(conn.version, conn.build, latest):
            extra = {"latest": latest}
            for key in ("update_sha256", "update_url"):
                if self.settings[key] is not None:
                    extra[key] = self.settings[key]
            await self._refuse(conn, shown, "outdated", **extra)
            await self._deliver(conn, {"type": "error", "error": OUTDATED_ERROR_TEXT})
            return
        if host_id is not None and host_id == conn.peer_id:
            await self._refuse(conn, shown, "self")
            return
        host = self.online.get(host_id) if host_id is not None else None
        if host is None:
            await self._refuse(conn, shown, "offline")
            return
        if self._blocked(conn.peer_id, host_id):
            await self._refuse(conn, shown, "blocked")
            return
        if self._busy(host):
            await self._refuse(conn, shown, "busy")
            return

        password = msg.get("password") if isinstance(msg.get("password"), str) else None
        sess = Session(secrets.token_hex(8), secrets.token_hex(16), host, conn, password)
        self.sessions[sess.sid] = sess
        incoming = {"type": "incoming", "session": sess.sid, "from": conn.peer_id}
        if password is not None:
            incoming["password"] = password
        await self._deliver(host, incoming)
        await self._deliver(conn, {"type": "connect_pending", "session": sess.sid, "target": host_id})
        sess.timer = self._spawn(self._expire(sess))
        self._bump()

    async def _expire(self, sess):
        await asyncio.sleep(self.settings["connect_timeout"])
        if self.sessions.get(sess.sid) is not sess or sess.state != "pending":
            return
        sess.timer = None
        self._remove_session(sess)
        await self._refuse(sess.viewer, sess.host_id, "timeout")
        await self._deliver(sess.host, {"type": "incoming_cancelled", "session": sess.sid})

    async def _on_answer(self, conn, msg):
        sess = self.sessions.get(text_of(msg, "session"))
        if sess is None or sess.host is not conn or sess.state != "pending":
            return
        delay = self.settings["answer_delay"]
        if delay > 0:
            self._spawn(self._answer_later(delay, sess, msg))
        else:
            await self._answer(sess, msg)

    async def _answer_later(self, delay, sess, msg):
        await asyncio.sleep(delay)
        await self._answer(sess, msg)

    def _free_slot(self, host):
        used = {s.slot for s in self._sessions_of(host, role="host", state="active")}
        for slot in range(1, MAX_SLOT + 1):
            if slot not in used:
                return slot
        return None

    async def _answer(self, sess, msg):
        if self.sessions.get(sess.sid) is not sess or sess.state != "pending":
            return
        if sess.timer is not None:
            sess.timer.cancel()
            sess.timer = None
        if msg.get("accept") is True:
            slot = None
            if sess.host.multi:
                slot = self._free_slot(sess.host)
                if slot is None:
                    self._remove_session(sess)
                    await self._refuse(sess.viewer, sess.host_id, "busy")
                    return
            # The viewer's earlier session (with another host) gives way to the new one.
            for old in self._sessions_of(sess.viewer, role="viewer", state="active"):
                self._remove_session(old)
                await self._deliver(old.host, {"type": "ended", "session": old.sid, "reason": "replaced"})
            sess.state = "active"
            sess.slot = slot
            self.bad_passwords.pop((sess.viewer_id, sess.host_id), None)
            self._bump()
            await self._deliver(sess.viewer, {"type": "connect_result", "accept": True, "target": sess.host_id,
                                              "token": sess.token, "session": sess.sid})
            started = {"type": "session_started", "session": sess.sid, "peer": sess.viewer_id,
                       "peerAlias": sess.viewer.alias, "token": sess.token}
            if slot is not None:
                started["slot"] = slot
            await self._deliver(sess.host, started)
            return
        reason = text_of(msg, "reason") or "rejected"
        if reason == "outdated":
            reason = "target_outdated"
        elif reason == "bad_password":
            self.bad_passwords.setdefault((sess.viewer_id, sess.host_id), []).append(time.monotonic())
        self._remove_session(sess)
        await self._refuse(sess.viewer, sess.host_id, reason)

    async def _on_end(self, conn, msg):
        sess = self.sessions.get(text_of(msg, "session"))
        if sess is None or (conn is not sess.host and conn is not sess.viewer):
            return
        self._remove_session(sess)
        if sess.state == "pending":
            if conn is sess.viewer:
                await self._deliver(sess.host, {"type": "incoming_cancelled", "session": sess.sid})
            else:
                await self._refuse(sess.viewer, sess.host_id, "rejected")
            return
        await self._deliver(sess.other(conn), {"type": "ended", "session": sess.sid, "reason": "peer_ended"})

    def _remove_session(self, sess):
        if self.sessions.get(sess.sid) is sess:
            del self.sessions[sess.sid]
        if sess.timer is not None:
            sess.timer.cancel()
            sess.timer = None
        self._bump()

    async def _leave_sessions(self, conn):
        """The client is gone: tell the other side of each of its sessions."""
        for sess in self._sessions_of(conn):
            self._remove_session(sess)
            if sess.state == "pending":
                if conn is sess.viewer:
                    await self._deliver(sess.host, {"type": "incoming_cancelled", "session": sess.sid})
                else:
                    await self._refuse(sess.viewer, sess.host_id, "offline")
            else:
                await self._deliver(sess.other(conn), {"type": "ended", "session": sess.sid,
                                                       "reason": "peer_offline"})

    async def _detach(self, conn):
        if conn.detached:
            return
        conn.detached = True
        if conn.peer_id is not None and self.online.get(conn.peer_id) is conn:
            del self.online[conn.peer_id]
        await self._leave_sessions(conn)

    # ---- presence / p2p ---------------------------------------------------------------------

    async def _on_presence(self, conn, msg):
        if not self.settings["presence"]:
            return
        asked = text_of(msg, "ids").split(",")
        online = [i for i in asked if i and i in self.online]
        await self._deliver(conn, {"type": "presence", "online": ",".join(online)})

    async def _on_p2p(self, conn, msg):
        if not self.settings["p2p_forward"]:
            return
        if self.settings["p2p_hold"]:
            self._held_p2p.append((conn, msg))
            return
        sessions = self._sessions_of(conn, role="viewer", state="active") or \
            self._sessions_of(conn, role="host", state="active")
        if not sessions:
            return
        out = {k: v for k, v in msg.items() if k != "ip"}
        # Only loopback candidates ever leave the relay, so no test reaches another machine.
        out["ips"] = LOOPBACK_CANDIDATE
        if self.settings["p2p_port"] is not None:
            out["port"] = self.settings["p2p_port"]
        await self._deliver(sessions[0].other(conn), out)

    # ---- binary -----------------------------------------------------------------------------

    async def _forward(self, conn, data):
        """Deliver a forwarded binary; with a forward delay, through one queue per receiver."""
        if self.settings["forward_delay"] <= 0 and not conn.delayed:
            return await self._deliver(conn, data)
        if conn.delayed is None:
            conn.delayed = collections.deque()
        conn.delayed.append(data)
        if conn.pump is None or conn.pump.done():
            conn.pump = self._spawn(self._pump(conn))
        return True

    async def _pump(self, conn):
        while conn.delayed:
            await asyncio.sleep(max(self.settings["forward_delay"], 0.0))
            await self._deliver(conn, conn.delayed.popleft())

    async def _on_binary(self, conn, data):
        if conn.detached:
            return
        hosted = self._sessions_of(conn, role="host", state="active")
        viewing = self._sessions_of(conn, role="viewer", state="active")
        if hosted:
            if conn.multi and len(data) >= 2 and data[0] == KIND_TO_SLOT:
                for sess in hosted:
                    if sess.slot == data[1]:
                        await self._forward(sess.viewer, bytes(data[2:]))
                        break
                return
            if not viewing or (data and data[0] in HOST_TO_VIEWER_KINDS):
                for sess in hosted:
                    await self._forward(sess.viewer, data)
                return
        if not viewing:
            return
        sess = viewing[0]
        if sess.slot is not None:
            data = bytes([KIND_FROM_SLOT, sess.slot]) + data
        await self._forward(sess.host, data)

    _TEXT_HANDLERS = {
        "ping": _on_ping,
        "register": _on_register,
        "connect": _on_connect,
        "answer": _on_answer,
        "end": _on_end,
        "presence": _on_presence,
        "p2p": _on_p2p,
    }

    # ---- control port -----------------------------------------------------------------------

    def state(self):
        return {"conns": [c.describe() for c in sorted(self.conns.values(), key=lambda c: c.number)],
                "registered": {pid: c.number for pid, c in sorted(self.online.items())},
                "sessions": [s.describe() for s in sorted(self.sessions.values(), key=lambda s: s.created)]}

    def _find_conn(self, req):
        if "conn" in req:
            return self.conns.get(req["conn"])
        if "id" in req:
            return self.online.get(req["id"])
        return None

    def _condition(self, req):
        if "registered" in req:
            wanted = req["registered"]
            ids = wanted if isinstance(wanted, list) else [wanted]
            if not all(i in self.online for i in ids):
                return False
        if "unregistered" in req and req["unregistered"] in self.online:
            return False
        if "conns" in req and len(self.conns) != req["conns"]:
            return False
        if "sessions" in req:
            state = req.get("state")
            count = sum(1 for s in self.sessions.values() if state is None or s.state == state)
            if count != req["sessions"]:
                return False
        return True

    async def control(self, req):
        """One control request (a dict) -> reply dict."""
        if not isinstance(req, dict):
            return {"ok": False, "error": "request must be a JSON object"}
        cmd = req.get("cmd")
        if cmd == "get":
            return {"ok": True, "settings": dict(self.settings)}
        if cmd == "set":
            values = req.get("values")
            if not isinstance(values, dict):
                return {"ok": False, "error": "set needs \"values\": {...}"}
            try:
                checked = {k: check_setting(k, v) for k, v in values.items()}
            except SettingsError as e:
                return {"ok": False, "error": str(e)}
            self.settings.update(checked)
            if not self.settings["p2p_hold"]:
                held, self._held_p2p = self._held_p2p, []
                for conn, msg in held:
                    await self._on_p2p(conn, msg)
            return {"ok": True, "settings": dict(self.settings)}
        if cmd == "state":
            return {"ok": True, **self.state()}
        if cmd == "wait":
            timeout = req.get("timeout", 5)
            if not isinstance(timeout, (int, float)) or isinstance(timeout, bool):
                return {"ok": False, "error": "timeout must be a number"}
            deadline = time.monotonic() + min(max(float(timeout), 0.0), MAX_WAIT_SECONDS)
            while not self._condition(req):
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return {"ok": False, "error": "timeout", **self.state()}
                try:
                    await asyncio.wait_for(self._changed.wait(), remaining)
                except asyncio.TimeoutError:
                    pass
            return {"ok": True, **self.state()}
        if cmd in ("send", "close", "drop"):
            conn = self._find_conn(req)
            if conn is None:
                return {"ok": False, "error": "no such connection"}
            if cmd == "send":
                if "json" in req:
                    data = dumps(req["json"])
                elif "text" in req and isinstance(req["text"], str):
                    data = req["text"]
                elif "binary_hex" in req and isinstance(req["binary_hex"], str):
                    try:
                        data = bytes.fromhex(req["binary_hex"])
                    except ValueError:
                        return {"ok": False, "error": "binary_hex is not hex"}
                else:
                    return {"ok": False, "error": "send needs json, text or binary_hex"}
                done = asyncio.get_running_loop().create_future()
                if not await self._deliver(conn, data, done):
                    return {"ok": False}
                return {"ok": await done}
            if cmd == "close":
                code = req.get("code", 1000)
                self._enqueue(conn, Close(code if isinstance(code, int) else 1000, str(req.get("reason", ""))), 0)
                return {"ok": True}
            conn.ws.transport.abort()
            return {"ok": True}
        if cmd == "end":
            sess = self.sessions.get(req.get("session"))
            if sess is None:
                return {"ok": False, "error": "no such session"}
            reason = req.get("reason", "ended")
            self._remove_session(sess)
            for side in (sess.viewer, sess.host):
                await self._deliver(side, {"type": "ended", "session": sess.sid, "reason": str(reason)})
            return {"ok": True}
        if cmd == "quit":
            # Not one of our own tasks: stop() cancels those.
            asyncio.ensure_future(self.stop())
            return {"ok": True}
        return {"ok": False, "error": f"unknown cmd: {cmd}"}

    async def _control_client(self, reader, writer):
        self._control_writers.add(writer)
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                if not line.strip():
                    continue
                try:
                    req = json.loads(line)
                except ValueError as e:
                    reply = {"ok": False, "error": f"bad JSON: {e}"}
                else:
                    try:
                        reply = await self.control(req)
                    except Exception as e:  # a bad request answers with an error, never kills the relay
                        log.exception("control request failed")
                        reply = {"ok": False, "error": str(e)}
                writer.write((dumps(reply) + "\n").encode("utf-8"))
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError, ValueError):
            pass
        finally:
            self._control_writers.discard(writer)
            writer.close()


def loopback_host(text):
    try:
        if ipaddress.ip_address(text).is_loopback:
            return text
    except ValueError:
        pass
    raise argparse.ArgumentTypeError("the relay listens on a loopback address only")


def parse_args(argv):
    p = argparse.ArgumentParser(description="Palvero Remote test relay (loopback only)")
    p.add_argument("--host", type=loopback_host, default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="0 picks a free port")
    p.add_argument("--control-port", type=int, default=0, help="JSON-lines control port; 0 picks")
    p.add_argument("--cert", help="certificate (PEM) for wss://")
    p.add_argument("--key", help="private key (PEM) for wss://")
    p.add_argument("--record", help="JSON-lines file of every received message")
    p.add_argument("--server-name", dest="server_name")
    p.add_argument("--version")
    p.add_argument("--build")
    p.add_argument("--no-build", action="store_true", help="hello carries no build")
    p.add_argument("--build-number", action="store_true", help="hello carries the build as a JSON number")
    p.add_argument("--withhold-pongs", action="store_true")
    p.add_argument("--pong-seq-offset", type=int)
    p.add_argument("--pong-delay", type=float)
    p.add_argument("--latest")
    p.add_argument("--update-sha256")
    p.add_argument("--update-url")
    p.add_argument("--register-error")
    p.add_argument("--register-delay", type=float)
    p.add_argument("--id-in-use-count", type=int)
    p.add_argument("--no-multi", action="store_true")
    p.add_argument("--no-presence", action="store_true")
    p.add_argument("--connect-timeout", type=float)
    p.add_argument("--answer-delay", type=float)
    p.add_argument("--block-after", type=int)
    p.add_argument("--block-seconds", type=float)
    p.add_argument("--refuse-outdated", action="store_true")
    p.add_argument("--no-p2p-forward", action="store_true")
    p.add_argument("--p2p-hold", action="store_true", help="keep \"p2p\" messages until p2p_hold is set off")
    p.add_argument("--forward-delay", type=float, help="a slow relay: seconds between forwarded binary messages")
    p.add_argument("--ws-ping", type=float, help="server keep-alive ping interval (default: none)")
    p.add_argument("--exit-with-stdin", action="store_true", help="stop when standard input reaches its end")
    p.add_argument("--max-seconds", type=float, help="stop after this many seconds")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args(argv)
    if bool(args.cert) != bool(args.key):
        p.error("--cert and --key go together")
    if args.no_build and args.build_number:
        p.error("--no-build and --build-number exclude each other")
    if args.build_number and args.build is not None and not args.build.strip().isdigit():
        p.error("--build-number needs a numeric --build")
    return args


def settings_from_args(args):
    s = {}
    for name in ("server_name", "version", "build", "pong_seq_offset", "pong_delay", "latest",
                 "update_sha256", "update_url", "register_error", "register_delay", "id_in_use_count",
                 "connect_timeout", "answer_delay", "block_after", "block_seconds", "forward_delay"):
        value = getattr(args, name)
        if value is not None:
            s[name] = value
    if args.no_build:
        s["build_mode"] = "none"
    elif args.build_number:
        s["build_mode"] = "number"
    for flag, name, value in (("withhold_pongs", "withhold_pongs", True), ("no_multi", "multi", False),
                              ("no_presence", "presence", False), ("refuse_outdated", "refuse_outdated", True),
                              ("no_p2p_forward", "p2p_forward", False), ("p2p_hold", "p2p_hold", True)):
        if getattr(args, flag):
            s[name] = value
    return s


def _watch_stdin(relay):
    """Stop the relay when standard input ends, so a dead test harness leaves no relay behind."""
    loop = asyncio.get_running_loop()
    fd = sys.stdin.fileno()

    def readable():
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if not chunk:
            loop.remove_reader(fd)
            asyncio.ensure_future(relay.stop())

    os.set_blocking(fd, False)
    loop.add_reader(fd, readable)


async def amain(args):
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    relay = Relay(settings=settings_from_args(args), record=args.record, host=args.host, port=args.port,
                  control_port=args.control_port, ssl_context=ctx, ws_ping=args.ws_ping)
    await relay.start()
    print(f"PORT {relay.port}", flush=True)
    print(f"CONTROL {relay.control_port}", flush=True)
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: asyncio.ensure_future(relay.stop()))
    if args.exit_with_stdin:
        _watch_stdin(relay)
    if args.max_seconds:
        loop.call_later(args.max_seconds, lambda: asyncio.ensure_future(relay.stop()))
    await relay.stopped.wait()


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.WARNING, stream=sys.stderr,
                        format="relay: %(levelname)s %(message)s")
    if not args.verbose:
        logging.getLogger("websockets").setLevel(logging.CRITICAL)
    try:
        for name, value in settings_from_args(args).items():
            check_setting(name, value)
    except SettingsError as e:
        print(f"relay: {e}", file=sys.stderr)
        return 2
    asyncio.run(amain(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
