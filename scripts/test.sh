#!/usr/bin/env bash
# Builds everything and runs every test: first a normal build (with the
# benchmarks run once at their smallest size), then the C++ tests again in a
# second build with the address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/deps.sh

JOBS=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
LAUNCH=()
if command -v ccache >/dev/null; then LAUNCH=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi

echo "== build"
cmake -S . -B build -G Ninja "${LAUNCH[@]}" >/dev/null
cmake --build build -j "$JOBS"

echo "== tests"
ctest --test-dir build --output-on-failure -j "$JOBS"

echo "== benchmark smoke run"
for b in build/bin/bench_*; do
  [ -x "$b" ] || continue
  TOLVANE_BENCH_SMOKE=1 "$b" --benchmark_min_time=0.01 >/dev/null
  echo "ok $(basename "$b")"
done

echo "== sanitizer build"
cmake -S . -B build-asan -G Ninja "${LAUNCH[@]}" -DTOLVANE_SANITIZE=ON -DTOLVANE_BENCH=OFF >/dev/null
cmake --build build-asan -j "$JOBS"

echo "== tests (sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS"
