#!/usr/bin/env bash
# Runs every fuzz target for a while from its checked-in corpus and prints
# one line per target: executions, coverage, crashes.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [PARALLEL_TARGETS]
# Builds into build-fuzz/ (or $FUZZ_BUILD_DIR) with clang 16. Inputs that
# crash are left in BUILD/fuzz-artifacts/TARGET/; new corpus entries found
# during the run stay in BUILD/fuzz-corpus/TARGET/, not in the source tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
jobs=${2:-1}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
# -O1 with line tables, as in the sanitizer build: quicker to build, reports still name every line.
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  gen=()
  if command -v ninja >/dev/null 2>&1; then gen=(-G Ninja); fi
  cmake -S "$root" -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DCMAKE_CXX_COMPILER=clang++-16 -DPALVERO_FUZZ=ON >/dev/null
fi
cmake --build "$build" --target fuzzers -j "${FUZZ_BUILD_JOBS:-$(nproc)}" >/dev/null

run_one() {
  local name=$1 seconds=$2 build=$3 root=$4
  local bin="$build/tests/fuzz/$name" work="$build/fuzz-corpus/$name" art="$build/fuzz-artifacts/$name/"
  local log="$build/fuzz-logs/$name.log"
  mkdir -p "$work" "$art" "$(dirname "$log")"
  local extra=()
  # A screen frame may cost at most what its decoder's bound allows (under 200 MiB).
  case $name in
    fuzz_frame) extra=(-malloc_limit_mb=200) ;;
    # Their threads end after the input does, which libFuzzer's per-input leak
    # check takes for leaks and pays a full scan for; the sanitizer build's
    # tests check the same code for leaks.
    fuzz_ws_read|fuzz_dispatch|fuzz_transfer) extra=(-detect_leaks=0) ;;
  esac
  # Each target's run is bounded by -max_total_time; the outer timeout is only a guard.
  local rc=0
  ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    timeout $((seconds + 120)) "$bin" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$art" "${extra[@]}" "$work" "$root/tests/fuzz/corpus/$name" \
    >"$log" 2>&1 || rc=$?
  local execs cov crashes
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  crashes=$(find "$art" -type f | wc -l)
  printf '%-22s %10s executions  cov %6s  %s crashes%s\n' "$name" "${execs:-?}" "${cov:-?}" "$crashes" \
    "$([ $rc -ne 0 ] && echo "  (exit $rc, see $log)")"
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    tail -n 60 "$log" | sed "s/^/$name: /"
    return 1
  fi
}
export -f run_one

mapfile -t targets < <(find "$build/tests/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
results=$(mktemp)
trap 'rm -f "$results"' EXIT
printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'if run_one "$@"; then echo ok >>"'"$results"'"; else echo failed >>"'"$results"'"; fi' _ {} \
    "$seconds" "$build" "$root"
passed=$(grep -c '^ok' "$results" || true)
failed=$(grep -c '^failed' "$results" || true)
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -eq "${#targets[@]}" ]
