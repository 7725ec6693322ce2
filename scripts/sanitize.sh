#!/usr/bin/env bash
# Builds the unit and end-to-end tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang 16) into build-asan/ (or $ASAN_BUILD_DIR)
# and runs them. Any report fails the test that caused it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ASAN_BUILD_DIR:-$root/build-asan}
# -O1 with line tables: the sanitizers make -O2 slow to build, and reports still name every line.
gen=()
if command -v ninja >/dev/null 2>&1 && [ ! -f "$build/Makefile" ]; then gen=(-G Ninja); fi
cmake -S "$root" -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_CXX_COMPILER=clang++-16 -DPALVERO_SANITIZE=ON -DPALVERO_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/tests/sanitize/lsan.supp:print_suppressions=0
cd "$build"
ctest --output-on-failure --timeout 900 -j "$(nproc)" "$@"
