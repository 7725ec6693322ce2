#!/usr/bin/env bash
# Installs what is missing, builds the program, and runs the main job.
#
# With a display ($DISPLAY set): the desktop on it, against the test relay on
# loopback (or the relay URL given as the argument), until it is quit
# (Ctrl+Q in its window, or Ctrl+C here).
#
# Without a display: a real session on two virtual displays. A host desktop
# (its own temporary home, with an unattended-access password made for this
# run) and, once the host's home window says it is online, a viewer desktop
# that connects to it with --connect, both taking snapshots. On the host's
# screen the home window sits in a corner and a small window of this script's
# own takes the viewer's synthetic click and keys. Once the viewer's picture
# shows the host's screen and that window has the click and the keys (at most
# a minute each) it prints the pictures, ends everything and exits 0, else 1.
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

png_check() { /usr/bin/python3 "$root/scripts/demo_png.py" "$@"; }

# Fails when a desktop has ended.
still_running() {
  local p
  for p in "${apps[@]}"; do
    if ! kill -0 "$p" 2>/dev/null; then
      echo "a desktop ended early:" >&2
      cat "$work/host.err" "$work/viewer.err" >&2
      exit 1
    fi
  done
}

# Runs "$@" every half second until it succeeds, or fails after a minute;
# ends the job at once when a desktop has ended.
wait_until() {
  local deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    still_running
    "$@" && return 0
    sleep 0.5
  done
  return 1
}

host_online() { png_check online "$shots/host/main-home.png"; }

# The viewer's picture, looked at again whenever it is new.
seen=""
viewer_shows_host() {
  local stamp
  stamp=$(stat -c %Y.%s "$shots/viewer/viewer.png" 2>/dev/null || true)
  if [ -z "$stamp" ] || [ "$stamp" = "$seen" ]; then return 1; fi
  seen=$stamp
  png_check shows-host "$shots/viewer/viewer.png"
}

# The click and the keys A and C (with or without Control) in the demo's window.
input_arrived() {
  grep -q '^click ' "$work/window.out" && grep -q '^key a$' "$work/window.out" &&
    grep -Eq '^key (Ctrl\+)?c$' "$work/window.out"
}

# Waits (bounded) until $2's modification time differs from $1; prints the new one.
next_stamp() {
  local before=$1 file=$2 stamp=""
  for _ in $(seq 1 100); do
    stamp=$(stat -c %Y.%s "$file" 2>/dev/null || true)
    [ -n "$stamp" ] && [ "$stamp" != "$before" ] && break
    sleep 0.1
  done
  echo "$stamp"
}

shots=$(mktemp -d "${TMPDIR:-/tmp}/palvero-demo.XXXXXX")
# Wide enough that the home window, moved to the top left corner, leaves the
# centre of the screen (where the viewer clicks) to the demo's own window.
host_width=2240 host_height=1000
start_display host "${host_width}x${host_height}x24"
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

# The viewer connects once the host is registered: the host's own picture of
# its home window says so, whichever relay it talks to.
echo "host $host_id starting; waiting for it to be online at $server"
if ! wait_until host_online; then
  echo "the host did not come online at $server within a minute" >&2
  tail -n 20 "$work/host.err" >&2 || true
  exit 1
fi

# The demo's own window over the middle of the host's screen, right of the
# home window that it moves aside to the top left corner (940 wide).
DISPLAY="$host_display" /usr/bin/python3 "$root/scripts/demo_window.py" \
  960 $((host_height / 2 - 150)) 480 300 >"$work/window.out" 2>"$work/window.err" &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q '^ready' "$work/window.out" 2>/dev/null && break
  sleep 0.1
done
if ! grep -q '^ready' "$work/window.out"; then
  echo "the demo's window on the host's screen did not show:" >&2
  cat "$work/window.err" >&2
  exit 1
fi

HOME="$work/viewer" DISPLAY="$viewer_display" \
  "$bin" --server "$server" --connect "$host_id" "$password" --snapshot "$shots/viewer" --snapshot-pages \
  >"$work/viewer.out" 2>"$work/viewer.err" &
apps+=($!)
echo "a viewer connecting to $host_id; waiting for its picture of the host's screen"

if ! wait_until viewer_shows_host; then
  echo "the session did not come up: the viewer's picture never showed the host's screen" >&2
  tail -n 20 "$work/viewer.err" >&2 || true
  exit 1
fi
echo "the viewer shows the host's screen; waiting for its click and keys on the host"

# A few seconds into the session the viewer clicks the middle of the picture
# and types A and Command-C: they land in the demo's window on the host.
acted=0
if wait_until input_arrived; then acted=1; fi
# Two more snapshots, so that the pictures show what arrived.
for file in "$shots/host/tela.png" "$shots/viewer/viewer.png"; do
  stamp=$(next_stamp "$(stat -c %Y.%s "$file" 2>/dev/null || true)" "$file")
  next_stamp "$stamp" "$file" >/dev/null
done

echo "pictures in $shots:"
(cd "$shots" && find . -name '*.png' -printf '  %P  %s bytes\n' | sort)
echo "the host received:" $(sed -n 's/^\(click\|key\) /\1 /p' "$work/window.out" | tr '\n' ',' | sed 's/,$//; s/,/, /g')
if [ "$acted" -ne 1 ]; then
  echo "the viewer's click and keys did not reach the host's screen" >&2
  tail -n 20 "$work/viewer.err" "$work/host.err" >&2 || true
  exit 1
fi
echo "the viewer shows the host's screen and its click and keys reached the host: a real session ran"
exit 0
