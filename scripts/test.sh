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
  stop_test_dns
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

# One DNS server for the whole run (both builds): dnsmasq on a free port of
# 127.0.0.1, named by the resolver file every test reads (TOLVANE_RESOLV_CONF),
# so an installation whose DNS server setting is empty takes it as the
# system's, as on a real machine. Like a machine's resolver it answers
# localhost with the loopback addresses; it holds dns-probe.test (192.0.2.77)
# and answers "no such name" for every other name. Its questions stay in
# build/test-dns/queries.log after the run. TOLVANE_TEST_DNS names it for a
# test that wants to know. Stopped by its pid when the script ends.
TEST_DNS_DIR="$ROOT/build/test-dns"
TEST_DNS_PID=""
start_test_dns() {
  local port attempt i
  rm -rf "$TEST_DNS_DIR"
  mkdir -p "$TEST_DNS_DIR"
  for attempt in 1 2 3 4 5; do
    port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    /usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --port="$port" \
      --listen-address=127.0.0.1 --bind-interfaces --user=root --group=root --pid-file= --local=/#/ \
      --host-record=localhost,127.0.0.1,::1 --host-record=dns-probe.test,192.0.2.77 --log-queries \
      --log-facility="$TEST_DNS_DIR/queries.log" >/dev/null 2>&1 &
    TEST_DNS_PID=$!
    for i in $(seq 50); do
      if [ "$(dig @127.0.0.1 -p "$port" +short +time=1 +tries=1 dns-probe.test A 2>/dev/null)" = 192.0.2.77 ]; then
        printf 'nameserver 127.0.0.1:%s\n' "$port" >"$TEST_DNS_DIR/resolv.conf"
        export TOLVANE_RESOLV_CONF="$TEST_DNS_DIR/resolv.conf" TOLVANE_TEST_DNS="127.0.0.1:$port"
        echo "test DNS server: $TOLVANE_TEST_DNS"
        return 0
      fi
      kill -0 "$TEST_DNS_PID" 2>/dev/null || break
      sleep 0.1
    done
    stop_test_dns
  done
  echo "the test DNS server (dnsmasq) did not start" >&2
  return 1
}
stop_test_dns() {
  if [ -n "$TEST_DNS_PID" ]; then
    kill "$TEST_DNS_PID" 2>/dev/null || true
    wait "$TEST_DNS_PID" 2>/dev/null || true
    TEST_DNS_PID=""
  fi
}

stage "dependencies"
bash scripts/deps.sh
start_test_dns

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
# Two chains side by side: the sanitizer build alone, and the benchmark
# smoke run then the fuzz build. The sanitizer build's last batches leave
# cores idle at its end, which the other chain fills.
BESIDE_LOG=build/beside.log
BESIDE_TIMES=build/beside-times.txt
: >"$BESIDE_TIMES"
(
  set -e
  beside "sanitizer build" sanitizer_build
) >"$BESIDE_LOG.1" 2>&1 &
BESIDE_PID1=$!
(
  set -e
  beside "benchmark smoke run" bench_smoke
  beside "fuzz build" bash scripts/fuzz.sh build
) >"$BESIDE_LOG.2" 2>&1 &
BESIDE_PID2=$!

stage "tests"
tests_rc=0
run_tests "normal build" build tests/costs/normal.txt env UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 || tests_rc=$?

stage "waiting for builds"
beside_rc=0
wait "$BESIDE_PID1" || beside_rc=$?
wait "$BESIDE_PID2" || beside_rc=$?
cat "$BESIDE_LOG.1" "$BESIDE_LOG.2"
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
