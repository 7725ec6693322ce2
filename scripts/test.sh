#!/usr/bin/env bash
# Installs what is missing, builds, runs every test, then the main job
# without a display (a real session on virtual displays, with its pictures).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
(cd "$build" && ctest --output-on-failure --timeout 600 -j "$(nproc)")
echo "main job:"
env -u DISPLAY bash "$root/scripts/demo.sh"
