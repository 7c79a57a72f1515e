#!/usr/bin/env bash
# Builds everything and runs every test: first a normal build (with the
# benchmarks run once at their smallest size), then the C++ tests again in a
# second build with the address and undefined-behaviour sanitizers. Ends with
# the time each stage took and the number of tests each build ran.
#
# Both builds use the "Check" build type (see CMakeLists.txt). The compiler
# cache is keyed on paths relative to this tree, so a clone in another folder
# reuses what a build here cached; CCACHE_DISABLE=1 gives a cold figure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

STAGES=()
STAGE_NAME=""
STAGE_START=0
COUNTS=()
TOTAL_RAN=0
TOTAL_FAILED=0
RUN_START=$(date +%s.%N)

stage() {
  local now
  now=$(date +%s.%N)
  if [ -n "$STAGE_NAME" ]; then
    STAGES+=("$(awk -v a="$STAGE_START" -v b="$now" -v n="$STAGE_NAME" 'BEGIN { printf "%-30s %7.1f s", n, b - a }')")
  fi
  STAGE_NAME="$1"
  STAGE_START=$now
  [ -n "$1" ] && echo "== $1"
  return 0
}

summary() {
  local rc=$?
  stage ""
  echo "== times"
  printf '%s\n' "${STAGES[@]}"
  awk -v a="$RUN_START" -v b="$(date +%s.%N)" -v c="$(nproc)" 'BEGIN { printf "%-30s %7.1f s (%d cores)\n", "whole run", b - a, c }'
  if ((${#COUNTS[@]})); then
    echo "== tests run"
    printf '%s\n' "${COUNTS[@]}"
  fi
  if [ "$rc" = 0 ]; then
    echo "total: $TOTAL_RAN passed, $TOTAL_FAILED failed"
  fi
}
trap summary EXIT

# Runs ctest in a build folder and records how many tests ran there: each
# GoogleTest suite is one ctest entry, so the tests are counted from the
# results the suites write (scripts/test-counts.py).
run_tests() {
  local label=$1 dir=$2 costs=$3
  shift 3
  # ctest starts the entries that took longest first; a new build folder has
  # no times of its own yet and takes the recorded ones (tests/costs/) as its
  # guide, so its longest suites do not start last.
  if [ ! -f "$dir/Testing/Temporary/CTestCostData.txt" ]; then
    mkdir -p "$dir/Testing/Temporary"
    cp "$costs" "$dir/Testing/Temporary/CTestCostData.txt"
  fi
  rm -rf "$dir/test-results" "$dir/Testing/Temporary/LastTestsFailed.log"
  local rc=0
  "$@" ctest --test-dir "$dir" --output-on-failure -j "$TEST_JOBS" ${CTEST_EXTRA:-} || rc=$?
  local total failed
  read -r total failed < <(python3 scripts/test-counts.py "$dir")
  COUNTS+=("$(printf '%-30s %d tests, %d failed' "$label" "$total" "$failed")")
  TOTAL_RAN=$((TOTAL_RAN + total - failed))
  TOTAL_FAILED=$((TOTAL_FAILED + failed))
  return "$rc"
}

stage "dependencies"
bash scripts/deps.sh

JOBS=$(nproc)
# Many tests mostly wait on their peers (servers, child processes, time-outs
# shortened to a fraction of a second): ctest runs a few more of them than
# cores. Many more slow each other down (see docs/build.md).
TEST_JOBS=$((JOBS + 2))
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# The cache's other settings (its base folder, and sloppiness for the test
# programs' precompiled header) are set by the build itself (CMakeLists.txt).
LAUNCH=()
if command -v ccache >/dev/null; then LAUNCH=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi

stage "build"
# A new compiler warning fails the normal build.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Check -DTOLVANE_WERROR=ON "${LAUNCH[@]}" >/dev/null
cmake --build build -j "$JOBS"

# Beside the normal tests: the benchmark smoke run, the sanitizer build and
# the fuzz targets' build. The tests leave cores idle while they wait on
# peers and at their end; the jobs beside them fill those. (Not at a lower
# priority: on a machine busy with other work a niced build would starve.)
# Their output is shown when they end.
beside() {
  local name=$1 start end rc=0
  shift
  start=$(date +%s.%N)
  "$@" || rc=$?
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" -v n="$name (beside)" 'BEGIN { printf "%-30s %7.1f s\n", n, b - a }' >>"$BESIDE_TIMES"
  return "$rc"
}
bench_smoke() {
  for b in build/bin/bench_*; do
    [ -x "$b" ] || continue
    TOLVANE_BENCH_SMOKE=1 "$b" --benchmark_min_time=0.01 >/dev/null || return 1
    echo "ok $(basename "$b")"
  done
}
sanitizer_build() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Check "${LAUNCH[@]}" -DTOLVANE_SANITIZE=ON -DTOLVANE_BENCH=OFF \
    >/dev/null || return 1
  cmake --build build-asan -j "$JOBS" || return 1
}
BESIDE_LOG=build/beside.log
BESIDE_TIMES=build/beside-times.txt
: >"$BESIDE_TIMES"
(
  set -e
  beside "benchmark smoke run" bench_smoke
  beside "sanitizer build" sanitizer_build
  beside "fuzz build" bash scripts/fuzz.sh build
) >"$BESIDE_LOG" 2>&1 &
BESIDE_PID=$!

stage "tests"
tests_rc=0
run_tests "normal build" build tests/costs/normal.txt env UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 || tests_rc=$?

stage "waiting for builds"
beside_rc=0
wait "$BESIDE_PID" || beside_rc=$?
cat "$BESIDE_LOG"
while IFS= read -r line; do STAGES+=("$line"); done <"$BESIDE_TIMES"
[ "$tests_rc" = 0 ] || exit "$tests_rc"
[ "$beside_rc" = 0 ] || exit "$beside_rc"

stage "sanitizer tests"
# A suite that fails there runs once more: the leak checker's own tracer
# can crash at a process's exit after every test passed (docs/build.md). A
# fault of ours fails both runs.
CTEST_EXTRA="--repeat until-pass:2" \
  run_tests "sanitizer build" build-asan tests/costs/sanitizer.txt env ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:handle_sigill=1

stage "fuzzing"
bash scripts/fuzz.sh run
