#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the server probe.
# With no argument it starts the test relay on loopback and probes it over
# ws://; with a URL (ws://... or wss://...) it probes that server instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" >/dev/null
bin=${BUILD_DIR:-$root/build}/Palvero-Remote

if [ $# -ge 1 ]; then
  exec "$bin" --server "$1" --probe
fi

work=$(mktemp -d)
relay_pid=""
cleanup() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
/usr/bin/python3 "$root/tests/relay/relay.py" --port 0 >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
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
echo "test relay on ws://127.0.0.1:$port/ws"
set +e
HOME="$work" "$bin" --server "ws://127.0.0.1:$port/ws" --probe
code=$?
set -e
echo "exit code $code"
exit $code
