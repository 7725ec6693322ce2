#!/usr/bin/env bash
# Installs what is missing, builds the program, and runs the main job.
#
# With a display ($DISPLAY set): the desktop on it, against the test relay on
# loopback (or the relay URL given as the argument), until it is quit
# (Ctrl+Q in its window, or Ctrl+C here).
#
# Without a display: a real session on two virtual displays. A host desktop
# (its own temporary home, with an unattended-access password made for this
# run) and a viewer desktop that connects to it with --connect, both taking
# snapshots; once the viewer's picture shows the host's screen (at most a
# minute) it prints the pictures, ends everything and exits 0, else 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
echo "building Palvero-Remote"
bash "$root/scripts/build.sh" Palvero-Remote
bin=${BUILD_DIR:-$root/build}/Palvero-Remote

work=$(mktemp -d)
pids=()
apps=()
# The programs end through their own clean exit (SIGTERM), the helpers after them.
cleanup() {
  local p
  for p in "${apps[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${apps[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "interrompido"; exit 130' INT TERM

start_relay() {
  /usr/bin/python3 "$root/tests/relay/relay.py" --port 0 --record "$work/relay.jsonl" \
    >"$work/relay.out" 2>"$work/relay.err" &
  pids+=($!)
  local port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/relay.out" | head -n 1)
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "the test relay did not start:" >&2
    cat "$work/relay.err" >&2
    exit 1
  fi
  server="ws://127.0.0.1:$port/ws"
  echo "test relay on $server"
}

# Starts an Xvfb and sets $display to its name.
start_display() {
  local name=$1 size=$2
  exec {fd}>"$work/$name.display"
  Xvfb -displayfd "$fd" -screen 0 "$size" -noreset -nolisten tcp 2>"$work/$name.xvfb.err" &
  pids+=($!)
  exec {fd}>&-
  local number=""
  for _ in $(seq 1 100); do
    number=$(head -n 1 "$work/$name.display" 2>/dev/null || true)
    [ -n "$number" ] && break
    sleep 0.1
  done
  if [ -z "$number" ]; then
    echo "the virtual display did not start:" >&2
    cat "$work/$name.xvfb.err" >&2
    exit 1
  fi
  display=":$number"
}

if [ $# -ge 1 ]; then
  server=$1
else
  start_relay
fi

if [ -n "${DISPLAY:-}" ]; then
  # The program's data (identity, settings, history) stays in this run's folder.
  mkdir -p "$work/home"
  echo "starting Palvero Remote on $DISPLAY against $server"
  set +e
  HOME="$work/home" "$bin" --server "$server"
  code=$?
  set -e
  echo "exit code $code"
  exit $code
fi

# ---- a real session on virtual displays ----

shots=$(mktemp -d "${TMPDIR:-/tmp}/palvero-demo.XXXXXX")
start_display host 1280x800x24
host_display=$display
start_display viewer 1600x1000x24
viewer_display=$display
echo "virtual displays: host $host_display, viewer $viewer_display"

# The host's identity and unattended password, made for this run only.
host_id=$(printf '7%08d' $((RANDOM * RANDOM % 100000000)))
host_secret=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
password=$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
host_data="$work/host/Library/Application Support/Palvero-Remote"
mkdir -p "$host_data" "$work/viewer" "$shots/host" "$shots/viewer"
chmod 700 "$host_data"
printf '%s\n%s\n' "$host_id" "$host_secret" >"$host_data/identity.txt"
printf '{"fixed_password":"%s"}\n' "$password" >"$host_data/settings.json"
chmod 600 "$host_data/identity.txt" "$host_data/settings.json"

env -u PALVERO_SNAPSHOT_PAGES HOME="$work/host" DISPLAY="$host_display" \
  "$bin" --server "$server" --snapshot "$shots/host" >"$work/host.out" 2>"$work/host.err" &
apps+=($!)
# The viewer connects once the host is registered (its ID reached the relay).
for _ in $(seq 1 300); do
  grep -q "$host_id" "$work/relay.jsonl" 2>/dev/null && break
  sleep 0.1
done

HOME="$work/viewer" DISPLAY="$viewer_display" \
  "$bin" --server "$server" --connect "$host_id" "$password" --snapshot "$shots/viewer" --snapshot-pages \
  >"$work/viewer.out" 2>"$work/viewer.err" &
apps+=($!)
echo "host $host_id and a viewer connecting to it; waiting for the viewer's picture of the host's screen"

# The viewer's picture shows the host's screen once the remote image (below
# the toolbar) holds the host's home window: large white cards.
shows_host() {
  /usr/bin/python3 - "$1" <<'EOF'
import struct, sys, zlib
try:
    data = open(sys.argv[1], "rb").read()
except OSError:
    sys.exit(1)
if data[:8] != b"\x89PNG\r\n\x1a\n":
    sys.exit(1)
pos, idat, w, h, ctype = 8, b"", 0, 0, 0
while pos + 8 <= len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    pos += 12 + n
    if kind == b"IHDR":
        w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
        if depth != 8 or ctype not in (2, 6):
            sys.exit(1)
    elif kind == b"IDAT":
        idat += body
    elif kind == b"IEND":
        break
try:
    raw = zlib.decompress(idat)
except zlib.error:
    sys.exit(1)
bpp = 3 if ctype == 2 else 4
stride = w * bpp
prev = bytearray(stride)
white = 0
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
    prev = line
    if y >= 60:
        for x in range(0, stride, bpp * 4):
            if line[x] >= 235 and line[x + 1] >= 235 and line[x + 2] >= 235:
                white += 1
sys.exit(0 if white >= 2000 else 1)
EOF
}

ok=0
seen=""
deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ]; do
  for p in "${apps[@]}"; do
    if ! kill -0 "$p" 2>/dev/null; then
      echo "a desktop ended early:" >&2
      cat "$work/host.err" "$work/viewer.err" >&2
      exit 1
    fi
  done
  stamp=$(stat -c %Y.%s "$shots/viewer/viewer.png" 2>/dev/null || true)
  if [ -n "$stamp" ] && [ "$stamp" != "$seen" ]; then
    seen=$stamp
    if shows_host "$shots/viewer/viewer.png"; then
      ok=1
      break
    fi
  fi
  sleep 0.5
done
# One more step, so that the pictures of this moment are all there.
sleep 2

echo "pictures in $shots:"
(cd "$shots" && find . -name '*.png' -printf '  %P  %s bytes\n' | sort)
if [ "$ok" -ne 1 ]; then
  echo "the session did not come up: the viewer's picture never showed the host's screen" >&2
  tail -n 20 "$work/viewer.err" >&2 || true
  exit 1
fi
echo "the viewer shows the host's screen: a real session ran"
exit 0
