#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then every fuzz
# target for a short time from its corpus, the tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the main job without a
# display (a real session on virtual displays, with its pictures).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
(cd "$build" && ctest --output-on-failure --timeout 600 -j "$(nproc)")
# FUZZ_SECONDS per target, as many targets at once as there are cores.
bash "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-20}" "$(nproc)"
bash "$root/scripts/sanitize.sh"
echo "main job:"
env -u DISPLAY bash "$root/scripts/demo.sh"
