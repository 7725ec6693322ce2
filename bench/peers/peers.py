#!/usr/bin/python3
"""Host and viewer cost per screen update and screen latency: this program
(over the direct link and over the relay, and an earlier build of it if one is
given) side by side with x11vnc and x0vncserver, each watched by a real
viewer, on two virtual screens of this machine, loopback only.

Scenarios, each on its own pair of screens:
  panel  1920x1080, a 30 % panel moving 30/s: cost per update, the idle
         screen, and latency (a square flipping at random moments, found in
         the viewer's window by polling its pixels) on a quiet screen and
         beside the moving panel
  full   1920x1080, the whole screen new 30/s: cost per update
  4k     3840x2160, the 30 % panel: updates/s and cost per update
The host's home window is kept hidden for every figure.

Run through run.sh (it installs the VNC programs and builds). Prints the
tables and the ratios of this program to each peer.
"""

import argparse
import json
import math
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import flip

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PY = "/usr/bin/python3"
HOST_ID, VIEWER_ID = "512345678", "612345678"
SECRET = "0123456789abcdef0123456789abcdef"
PASSWORD = "bench7"
TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
# An update counts when it carries at least 1 % of the screen: a server that
# sends a sliver of a change in a message of its own does not count it twice.
# Their bytes count all the same.
MIN_SHARE = 100
HOME_TITLE = "Palvero Remote"
SCENARIOS = {
    "panel": dict(size=(1920, 1080), full=False, idle=True, latency=True),
    "full": dict(size=(1920, 1080), full=True, idle=False, latency=False),
    "4k": dict(size=(3840, 2160), full=False, idle=False, latency=False),
}


def log(*a):
    print(*a, file=sys.stderr, flush=True)


class Procs:
    """Everything started, stopped in reverse order (TERM, then KILL)."""

    def __init__(self):
        self.items = []

    def start(self, name, argv, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("start_new_session", True)
        p = subprocess.Popen(argv, **kw)
        self.items.append((name, p))
        return p

    def stop(self, p, grace=5.0):
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGCONT)
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait(5)
        self.items = [(n, q) for n, q in self.items if q is not p]

    def stop_all(self):
        for _, p in reversed(list(self.items)):
            self.stop(p)


def cpu(pid):
    """utime + stime of a process (all its threads), seconds."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            rest = f.read().rsplit(")", 1)[1].split()
        return (int(rest[11]) + int(rest[12])) / TICK
    except (OSError, IndexError):
        return float("nan")


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE / 1e6
    except (OSError, IndexError):
        return float("nan")


def xvfb(procs, tmp, tag, size):
    r, w = os.pipe()
    p = procs.start(f"Xvfb {tag}", ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{size[0]}x{size[1]}x24",
                                     "-nolisten", "tcp", "-noreset"], pass_fds=(w,),
                    stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, f"xvfb-{tag}.log"), "w"))
    os.close(w)
    num = b""
    deadline = time.monotonic() + 30
    while not num.endswith(b"\n") and time.monotonic() < deadline:
        c = os.read(r, 1)
        if not c:
            break
        num += c
    os.close(r)
    if not num.strip():
        sys.exit(f"Xvfb {tag} did not start")
    return p, ":" + num.decode().strip()


def wait_for(pred, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.2)
    raise RuntimeError(f"timed out waiting for {what}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tcp_ports(pid):
    """The local ports of a process's TCP sockets."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        return set()
    ports = set()
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[9] in inodes:
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return ports


class Sniffer:
    """Screen updates on loopback. A direct link is known by its hello only,
    so another session on this machine (another bench) would count too:
    `owner` keeps to the streams the sending process holds the port of."""

    def __init__(self, procs, tmp, name, mode, port, min_area, watch):
        self.min_area = min_area
        self.owner = None
        self.path = os.path.join(tmp, f"sniff-{name}.txt")
        argv = [PY, os.path.join(HERE, "sniff.py"), self.path, mode] + ([str(port)] if port else []) + \
            ["--watch", ",".join(str(v) for v in watch)]
        self.procs = procs
        self.p = procs.start(f"sniff {name}", argv, stderr=open(self.path + ".err", "w"))
        wait_for(lambda: os.path.exists(self.path) and os.path.getsize(self.path) > 0, 20, "the sniffer")

    def lines(self):
        ports = tcp_ports(self.owner) if self.owner else None
        with open(self.path) as f:
            for line in f:
                parts = line.split()
                if len(parts) < 4:
                    continue
                if ports is not None and parts[1] != "-" and int(parts[1].split(">")[0]) not in ports:
                    continue
                yield parts

    def updates(self):
        return sum(1 for p in self.lines() if p[2] not in ("lost", "start") and int(p[3]) >= self.min_area)

    def lost(self):
        return [" ".join(p[1:]) for p in self.lines() if p[2] == "lost"]

    def window(self, t0, t1):
        """Updates and bytes on the flows that carry updates, within [t0, t1)."""
        rows = [p for p in self.lines() if p[2] not in ("lost", "start")]
        flows = {p[1] for p in rows if int(p[3]) > 0}
        inside = [p for p in rows if p[1] in flows and t0 <= float(p[0]) < t1]
        ups = sum(1 for p in inside if int(p[3]) >= self.min_area)
        return ups, sum(int(p[2]) for p in inside), sum(int(p[3]) for p in inside)

    def first_updates(self, times):
        """For each instant, the time of the first update after it that
        covers the watched rectangle, or None."""
        ups = sorted(float(p[0]) for p in self.lines()
                     if p[2] not in ("lost", "start") and len(p) > 4 and p[4] == "1")
        out, i = [], 0
        for t in times:
            while i < len(ups) and ups[i] <= t:
                i += 1
            out.append(ups[i] if i < len(ups) else None)
        return out

    def stop(self):
        self.procs.stop(self.p)


def data_dir(home):
    d = os.path.join(home, "Library", "Application Support", "Palvero-Remote")
    os.makedirs(d, exist_ok=True)
    return d


def relay_control(port, req, limit=40):
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
        s.sendall((json.dumps(req) + "\n").encode())
        buf = b""
        while not buf.endswith(b"\n"):
            c = s.recv(65536)
            if not c:
                break
            buf += c
    return json.loads(buf or b"{}")


def start_palvero(procs, tmp, binary, hx, vx, direct):
    argv = [PY, os.path.join(ROOT, "tests", "relay", "relay.py"), "--port", "0", "--control-port", "0",
            "--exit-with-stdin"] + ([] if direct else ["--no-p2p-forward"])
    relay = procs.start("relay", argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=open(os.path.join(tmp, "relay.log"), "w"), text=True)
    port = int(relay.stdout.readline().split()[1])
    control = int(relay.stdout.readline().split()[1])
    return relay, port, control


def launch_palvero(procs, tmp, binary, display, home, ident, extra, port, name):
    d = data_dir(home)
    with open(os.path.join(d, "identity.txt"), "w") as f:
        f.write(f"{ident}\n{SECRET}\n")
    with open(os.path.join(d, "settings.json"), "w") as f:
        json.dump({"alias": "", "fixed_password": PASSWORD if ident == HOST_ID else ""}, f)
    env = {k: v for k, v in os.environ.items() if k not in ("APPDATA", "PALVERO_SNAPSHOT_PAGES")}
    env.update(HOME=home, DISPLAY=display, PALVERO_SERVER=f"ws://127.0.0.1:{port}/ws")
    return procs.start(name, [binary] + extra, env=env, stdout=subprocess.DEVNULL,
                       stderr=open(os.path.join(tmp, f"{name}.log"), "w"))


class Panel:
    """The moving panel (or the whole screen new) on the host screen and its
    count of frames painted."""

    def __init__(self, procs, tmp, display, full):
        self.count_file = os.path.join(tmp, "panel-frames")
        argv = [PY, os.path.join(HERE, "panel.py"), display, "100000", self.count_file] + (["--full"] if full else [])
        self.p = procs.start("panel", argv, stdout=subprocess.PIPE,
                             stderr=open(os.path.join(tmp, "panel.log"), "w"), text=True)
        if self.p.stdout.readline().strip() != "painting":
            sys.exit("the panel did not start")
        self.pid = self.p.pid

    def frames(self):
        try:
            with open(self.count_file) as f:
                return int(f.read().strip() or 0)
        except (OSError, ValueError):
            return 0

    def pause(self):
        os.kill(self.pid, signal.SIGSTOP)

    def resume(self):
        os.kill(self.pid, signal.SIGCONT)


class Square:
    """The flipping square of flip.py on the host's screen, watched on the viewer's."""

    def __init__(self, procs, tmp, hx, vx):
        self.p = procs.start("flip", [PY, os.path.join(HERE, "flip.py"), hx, vx, "7"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=open(os.path.join(tmp, "flip.log"), "w"), text=True)
        if self.p.stdout.readline().strip() != "ready":
            sys.exit("the square did not start")

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def find(self):
        self.ask("find")
        return self.p.stdout.readline().split()[0] == "found"

    def flips(self, n):
        """[(flip time, seen time or None)]"""
        self.ask(f"flip {n}")
        out = []
        for line in self.p.stdout:
            w = line.split()
            if w == ["done"]:
                break
            out.append((float(w[0]), None if w[1] == "-" else float(w[1])))
        return out


def panel_cost(panel, xh, seconds):
    """The host X server's CPU per panel frame with nobody watching."""
    f0, c0 = panel.frames(), cpu(xh.pid)
    time.sleep(seconds)
    return (cpu(xh.pid) - c0) / max(panel.frames() - f0, 1)


def home_shown(display):
    r = subprocess.run([PY, os.path.join(HERE, "panel.py"), display, "--shown", HOME_TITLE], capture_output=True,
                       text=True, timeout=60)
    return int(r.stdout.strip() or 0)


def keep_home_hidden(display, result):
    """The host's own window never on the measured screen: hidden again if it
    came back, and counted."""
    if display and home_shown(display):
        result["rehidden"] = result.get("rehidden", 0) + 1
        subprocess.run([PY, os.path.join(HERE, "panel.py"), display, "--hide", HOME_TITLE], check=True, timeout=60)


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s), max(1, math.ceil(p / 100 * len(s)))) - 1]  # nearest rank


def latency(square, sniff, n):
    """Change to viewer pixels, and change to the first update on the wire
    that carries the square, ms."""
    got = square.flips(n)
    seen = [(t, s) for t, s in got if s is not None]
    wire = sniff.first_updates([t for t, _ in seen])
    total = [(s - t) * 1e3 for t, s in seen]
    host = [(w - t) * 1e3 for (t, s), w in zip(seen, wire) if w is not None and w <= s]
    return dict(n=len(got), missed=len(got) - len(seen), p50=percentile(total, 50), p95=percentile(total, 95),
                p99=percentile(total, 99), host_p50=percentile(host, 50), host_p95=percentile(host, 95),
                load=os.getloadavg()[0])


def measure(args, scen, name, host, viewer, sniff, xh, xv, panel, square, hx_name):
    """Waits for updates to flow, then samples CPU, memory and the sniffer;
    then the idle screen and the latencies where the scenario asks. The host
    X server's share comes later, from `subtract_panel`."""
    wait_for(lambda: sniff.updates() > 0 or sniff.lost(), 60, f"{name}: first update")
    if sniff.lost():
        raise RuntimeError(f"{name}: sniffer lost the stream: {sniff.lost()}")
    time.sleep(args.warmup)
    r = dict(name=name)
    keep_home_hidden(hx_name, r)

    def sample():
        return dict(t=time.monotonic(), frames=panel.frames(), host=cpu(host.pid), viewer=cpu(viewer.pid), xh=cpu(xh.pid),
                    xv=cpu(xv.pid), host_rss=rss_mb(host.pid), viewer_rss=rss_mb(viewer.pid))

    a = sample()
    time.sleep(args.duration)
    b = sample()
    ups, size, area = sniff.window(a["t"], b["t"])
    wall = b["t"] - a["t"]
    r.update(ups=ups, rate=ups / wall, bytes=size / max(ups, 1), mpx=area / 1e6,
             host_cpu=b["host"] - a["host"], host=(b["host"] - a["host"]) * 1e3 / max(ups, 1),
             xh_total=b["xh"] - a["xh"], panel_frames=b["frames"] - a["frames"],
             panel=(b["frames"] - a["frames"]) / wall,
             viewer=(b["viewer"] - a["viewer"]) * 1e3 / max(ups, 1),
             vxshare=(b["xv"] - a["xv"]) * 1e3 / max(ups, 1),
             host_rss=(a["host_rss"], b["host_rss"]), viewer_rss=(a["viewer_rss"], b["viewer_rss"]),
             load=os.getloadavg()[0])
    if scen["idle"]:
        # The idle screen: the panel stops, the screen stays as it is.
        panel.pause()
        try:
            time.sleep(2)
            keep_home_hidden(hx_name, r)
            a = sample()
            time.sleep(args.idle)
            b = sample()
        finally:
            panel.resume()
        wall = b["t"] - a["t"]
        r["idle_host"] = (b["host"] - a["host"]) / wall * 100
        r["idle_x"] = (b["xh"] - a["xh"]) / wall * 100
        r["idle_ups"] = sniff.window(a["t"], b["t"])[0] / wall
        r["idle_load"] = os.getloadavg()[0]
    if scen["latency"] and args.flips > 0:
        panel.pause()
        try:
            keep_home_hidden(hx_name, r)
            if not square.find():
                raise RuntimeError(f"{name}: the square was not found on the viewer's screen")
            r["quiet"] = latency(square, sniff, args.flips)
        finally:
            panel.resume()
        keep_home_hidden(hx_name, r)
        r["busy"] = latency(square, sniff, args.flips)
    r["alive"] = host.poll() is None and viewer.poll() is None
    return r


def run_palvero(args, procs, tmp, scen, hx, vx, panel, square, name, binary, direct):
    base = panel_cost(panel, hx[0], args.base)
    relay, port, _control = start_palvero(procs, tmp, binary, hx, vx, direct)
    min_area = scen["size"][0] * scen["size"][1] // MIN_SHARE
    sniff = Sniffer(procs, tmp, name, "prp" if direct else "ws", None if direct else port, min_area, flip.WATCHED)
    host = viewer = None
    try:
        host = launch_palvero(procs, tmp, binary, hx[1], os.path.join(tmp, name, "host"), HOST_ID, [],
                              port, f"{name}-host")
        if direct:
            sniff.owner = host.pid
        reply = relay_control(_control, {"cmd": "wait", "registered": HOST_ID, "timeout": 30})
        if not reply.get("ok"):
            raise RuntimeError(f"{name}: host did not register")
        subprocess.run([PY, os.path.join(HERE, "panel.py"), hx[1], "--hide", HOME_TITLE], check=True,
                       timeout=60)
        viewer = launch_palvero(procs, tmp, binary, vx[1], os.path.join(tmp, name, "viewer"), VIEWER_ID,
                                ["--connect", HOST_ID, PASSWORD], port, f"{name}-viewer")
        result = measure(args, scen, name, host, viewer, sniff, hx[0], vx[0], panel, square, hx[1])
    finally:
        for p in (viewer, host):
            if p:
                procs.stop(p)
        sniff.stop()
        relay.stdin.close()
        procs.stop(relay)
    return subtract_panel(result, base, panel_cost(panel, hx[0], args.base))


def run_vnc(args, procs, tmp, scen, hx, vx, panel, square, server):
    base = panel_cost(panel, hx[0], args.base)
    port = free_port()
    sniff = Sniffer(procs, tmp, server, "rfb", port, scen["size"][0] * scen["size"][1] // MIN_SHARE, flip.WATCHED)
    if server == "x11vnc":
        argv = ["x11vnc", "-display", hx[1], "-rfbport", str(port), "-localhost", "-nopw", "-forever",
                "-shared", "-noipv6", "-quiet"]
    else:
        # The binary itself: x0vncserver is a wrapper script that forks it.
        argv = ["X0tigervnc", "-display", hx[1], "-rfbport", str(port), "-localhost", "-SecurityTypes", "None"]
    host = procs.start(server, argv, stdout=subprocess.DEVNULL,
                       stderr=open(os.path.join(tmp, f"{server}.log"), "w"))
    viewer = None
    try:
        def listening():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", port)) == 0
        wait_for(listening, 30, f"{server} to listen")
        env = dict(os.environ, DISPLAY=vx[1], HOME=os.path.join(tmp, server))
        os.makedirs(env["HOME"], exist_ok=True)
        viewer = procs.start(f"vncviewer-{server}",
                             ["xtigervncviewer", "-SecurityTypes", "None", "-AutoSelect=0",
                              "-PreferredEncoding", "Tight", "-QualityLevel", "6", "-FullColor", "-Shared",
                              f"127.0.0.1::{port}"],
                             env=env, stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(tmp, f"vncviewer-{server}.log"), "w"))
        result = measure(args, scen, server, host, viewer, sniff, hx[0], vx[0], panel, square, None)
    finally:
        for p in (viewer, host):
            if p:
                procs.stop(p)
        sniff.stop()
    return subtract_panel(result, base, panel_cost(panel, hx[0], args.base))


def subtract_panel(r, before, after):
    """The host X server's share of a run: its CPU in the run less its own
    work for the panel, frame by frame, at the mean of the panel's cost alone
    just before and just after the run (it drifts with the machine's load)."""
    cost = (before + after) / 2
    xshare = r["xh_total"] - cost * r["panel_frames"]
    r.update(panel_before=before, panel_after=after, panel_cost=cost,
             xshare=xshare * 1e3 / max(r["ups"], 1),
             host_mpx=(r["host_cpu"] + xshare) * 1e3 / max(r["mpx"], 1e-9))
    return r


def print_table(head, rows):
    widths = [max(len(x[i]) for x in [head] + rows) for i in range(len(head))]
    fmt = lambda row: "  ".join(v.rjust(w) if i else v.ljust(w) for i, (v, w) in enumerate(zip(row, widths)))
    print(fmt(head))
    for row in rows:
        print(fmt(row))


def table(results):
    cols = [("panel/s", lambda r: f"{r['panel']:.1f}"),
            ("updates/s", lambda r: f"{r['rate']:.1f}"),
            ("host ms/upd", lambda r: f"{r['host']:.2f}"),
            ("+X ms/upd", lambda r: f"{r['xshare']:.2f}"),
            ("host+X", lambda r: f"{r['host'] + r['xshare']:.2f}"),
            ("host+X ms/Mpx", lambda r: f"{r['host_mpx']:.2f}"),
            ("KB/upd", lambda r: f"{r['bytes'] / 1e3:.1f}"),
            ("viewer ms/upd", lambda r: f"{r['viewer']:.2f}"),
            ("+X(v)", lambda r: f"{r['vxshare']:.2f}"),
            ("idle host %", lambda r: f"{r['idle_host']:.2f}" if "idle_host" in r else "-"),
            ("idle X %", lambda r: f"{r['idle_x']:.2f}" if "idle_x" in r else "-"),
            ("panel X ms", lambda r: f"{r['panel_before'] * 1e3:.2f}>{r['panel_after'] * 1e3:.2f}"),
            ("host RSS MB", lambda r: f"{r['host_rss'][0]:.0f}>{r['host_rss'][1]:.0f}"),
            ("viewer RSS MB", lambda r: f"{r['viewer_rss'][0]:.0f}>{r['viewer_rss'][1]:.0f}"),
            ("load", lambda r: f"{r['load']:.1f}" + (f"/{r['idle_load']:.1f}" if "idle_load" in r else "")),
            ("rehidden", lambda r: str(r.get("rehidden", 0)))]
    print_table(["run"] + [c[0] for c in cols],
                [[r["name"] + ("" if r["alive"] else " (died)")] + [f(r) for _, f in cols] for r in results])


def latency_table(results):
    rows = []
    for r in results:
        for phase in ("quiet", "busy"):
            if phase not in r:
                continue
            l = r[phase]
            rows.append([r["name"], phase, f"{l['p50']:.1f}", f"{l['p95']:.1f}", f"{l['p99']:.1f}",
                         f"{l['host_p50']:.1f}", f"{l.get('host_p95', float('nan')):.1f}",
                         f"{l['n'] - l['missed']}/{l['n']}", f"{l['load']:.1f}"])
    if rows:
        print()
        print("screen change -> viewer pixels, ms (host part: change -> first update on the wire that carries it):")
        print_table(["run", "screen", "p50", "p95", "p99", "host p50", "host p95", "seen", "load"], rows)


def ratios(results):
    by = {r["name"]: r for r in results}
    print()
    print("ratios (this program / peer; CPU per update includes the X server's share):")
    for ours in [r["name"] for r in results if not r["name"].startswith("x")]:
        o = by[ours]
        for peer in ("x0vncserver", "x11vnc"):
            if peer not in by:
                continue
            p = by[peer]
            host = (o["host"] + o["xshare"]) / max(p["host"] + p["xshare"], 1e-9)
            view = o["viewer"] / max(p["viewer"], 1e-9)
            viewx = (o["viewer"] + o["vxshare"]) / max(p["viewer"] + p["vxshare"], 1e-9)
            mpx = o["host_mpx"] / max(p["host_mpx"], 1e-9)
            line = (f"  {ours} / {peer}: host CPU/upd {host:.2f}x (per pixel delivered {mpx:.2f}x), host process "
                    f"only {o['host'] / max(p['host'], 1e-9):.2f}x, bytes/upd {o['bytes'] / max(p['bytes'], 1):.2f}x, "
                    f"viewer CPU/upd {view:.2f}x (with its X server {viewx:.2f}x), updates/s "
                    f"{o['rate'] / max(p['rate'], 1e-9):.2f}x")
            for phase in ("quiet", "busy"):
                if phase in o and phase in p:
                    line += (f", latency {phase} p50 {o[phase]['p50'] / max(p[phase]['p50'], 1e-9):.2f}x"
                             f" p95 {o[phase]['p95'] / max(p[phase]['p95'], 1e-9):.2f}x")
            print(line)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--duration", type=float, default=60, help="seconds measured per run (default 60)")
    ap.add_argument("--idle", type=float, default=10, help="seconds of idle screen per run")
    ap.add_argument("--warmup", type=float, default=3)
    ap.add_argument("--base", type=float, default=8, help="seconds of panel alone before and after each run, and once before the first (default 8)")
    ap.add_argument("--flips", type=int, default=200, help="square flips per latency figure (0: none)")
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "Palvero-Remote"))
    ap.add_argument("--before", help="an earlier build of the program, run as before-direct beside the others")
    ap.add_argument("--only", nargs="*", default=["palvero-direct", "palvero-relay", "x0vncserver", "x11vnc"])
    ap.add_argument("--scenarios", nargs="*", default=list(SCENARIOS), choices=list(SCENARIOS))
    ap.add_argument("--json", help="also write the results here")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: counting updates reads loopback packets")
    runs = list(args.only)
    if args.before:
        runs.insert(0, "before-direct")
    procs = Procs()
    tmp = tempfile.mkdtemp(prefix="palvero-peers-")
    stop = lambda *_: (_ for _ in ()).throw(KeyboardInterrupt())
    signal.signal(signal.SIGTERM, stop)
    everything = {}
    try:
        for scen_name in args.scenarios:
            scen = SCENARIOS[scen_name]
            results = everything.setdefault(scen_name, [])
            hx = xvfb(procs, tmp, f"host-{scen_name}", scen["size"])
            vx = xvfb(procs, tmp, f"viewer-{scen_name}", scen["size"])
            panel = Panel(procs, tmp, hx[1], scen["full"])
            square = Square(procs, tmp, hx[1], vx[1])
            # Every run's first baseline follows a stretch of the panel alone, as the previous run's
            # closing one does for the runs after the first: none is taken on a panel just started.
            warm = panel_cost(panel, hx[0], args.base)
            log(f"{scen_name}: panel alone for {args.base:.0f} s first: {warm * 1e3:.2f} ms a frame "
                f"(load {os.getloadavg()[0]:.1f})")
            for name in runs:
                log(f"{scen_name}: running {name} for {args.duration:.0f} s ...")
                try:
                    if name == "before-direct":
                        results.append(run_palvero(args, procs, tmp, scen, hx, vx, panel, square, name, args.before,
                                                   True))
                    elif name.startswith("palvero"):
                        results.append(run_palvero(args, procs, tmp, scen, hx, vx, panel, square, name, args.binary,
                                                   name == "palvero-direct"))
                    else:
                        results.append(run_vnc(args, procs, tmp, scen, hx, vx, panel, square, name))
                except RuntimeError as e:
                    log(f"{name}: {e} (logs in {tmp})")
            for p in (square.p, panel.p, vx[0], hx[0]):
                procs.stop(p)
            w, h = scen["size"]
            what = "the whole screen new 30/s" if scen["full"] else f"a {1024 * w // 1920}x{608 * h // 1080} panel moving 30/s"
            print(f"\n== {scen_name}: {args.duration:.0f} s per run; {w}x{h} screen, {what}; the X server's cost of "
                  f"painting it, measured alone for {args.base:.0f} s just before and just after each run "
                  f"(panel X ms a frame, before>after), is subtracted at their mean; load average (1 min) at each "
                  f"figure on {os.cpu_count()} cores")
            table(results)
            latency_table(results)
            ratios(results)
            sys.stdout.flush()
        if args.json:
            with open(args.json, "w") as f:
                json.dump(everything, f, indent=1)
    except KeyboardInterrupt:
        log("stopped")
    finally:
        procs.stop_all()
        if not os.environ.get("PEERS_KEEP"):
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
