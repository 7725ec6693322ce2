#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the desktop program.
# With no argument it starts the test relay on loopback and connects to it
# over ws://; with a URL (ws://... or wss://...) it uses that relay instead.
# Without a display ($DISPLAY unset) it starts a virtual one (Xvfb).
# The program runs until it is quit (Ctrl+Q in its window, or Ctrl+C here).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" >/dev/null
bin=${BUILD_DIR:-$root/build}/Palvero-Remote

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ $# -ge 1 ]; then
  server=$1
else
  /usr/bin/python3 "$root/tests/relay/relay.py" --port 0 >"$work/relay.out" 2>"$work/relay.err" &
  pids+=($!)
  port=""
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
fi

if [ -z "${DISPLAY:-}" ]; then
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -noreset -nolisten tcp 2>"$work/xvfb.err" &
  pids+=($!)
  number=""
  for _ in $(seq 1 100); do
    number=$(head -n 1 "$work/display" 2>/dev/null || true)
    [ -n "$number" ] && break
    sleep 0.1
  done
  if [ -z "$number" ]; then
    echo "the virtual display did not start:" >&2
    cat "$work/xvfb.err" >&2
    exit 1
  fi
  export DISPLAY=":$number"
  echo "virtual display $DISPLAY (watch it with a VNC server or xwd, or give a DISPLAY)"
fi

# The program's data (identity, settings, history) stays in this run's folder.
mkdir -p "$work/home"
echo "starting Palvero Remote against $server"
set +e
HOME="$work/home" "$bin" --server "$server" &
app=$!
pids+=($app)
wait "$app"
code=$?
set -e
echo "exit code $code"
exit $code
