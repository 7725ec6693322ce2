#!/usr/bin/env bash
# Host and viewer cost per screen update and screen latency, this program
# beside x11vnc and x0vncserver, in one run on this machine (loopback only).
# Run by hand, as root (it installs the VNC programs for itself and reads
# loopback packets):
#   bench/peers/run.sh [--duration SECONDS] [--idle SECONDS] [--flips N]
#                      [--scenarios panel full 4k] [--only NAME...] [--before BINARY]
# The VNC programs are the bench's own: never the product's dependencies.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build}

need=()
command -v x11vnc >/dev/null || need+=(x11vnc)
command -v x0vncserver >/dev/null || need+=(tigervnc-scraping-server)
command -v xtigervncviewer >/dev/null || need+=(tigervnc-viewer)
command -v Xvfb >/dev/null || need+=(xvfb)
if [ ${#need[@]} -gt 0 ]; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi
if [ ! -x "$build/Palvero-Remote" ]; then
    BUILD_DIR=$build "$root/scripts/build.sh"
fi

# The Python side stops what it started; this catches whatever it leaves.
/usr/bin/python3 "$here/peers.py" --binary "$build/Palvero-Remote" "$@" &
child=$!
trap 'kill -TERM $child 2>/dev/null; wait $child' INT TERM
wait $child
