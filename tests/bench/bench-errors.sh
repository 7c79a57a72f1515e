#!/usr/bin/env bash
# A benchmark that reports an error fails its program, so the smoke run
# fails: PROBE (tests/bench/BenchErrorProbe.cpp) ends with 0 when its
# benchmarks run clean and with 1, naming the benchmark, when one reports
# an error; in the console and the JSON format alike.
set -u
probe=$1
fail=0
for format in console json; do
  if ! out=$(TOLVANE_BENCH_SMOKE=1 "$probe" --benchmark_min_time=0.001 --benchmark_format=$format 2>&1); then
    echo "FAIL: clean run in $format format ended with an error: $out"
    fail=1
  fi
  if out=$(TOLVANE_BENCH_PROBE_ERROR=1 TOLVANE_BENCH_SMOKE=1 "$probe" --benchmark_min_time=0.001 \
           --benchmark_format=$format 2>&1 >/dev/null); then
    echo "FAIL: a benchmark's error in $format format left the exit code 0"
    fail=1
  elif ! grep -q 'benchmark error: BM_ProbeMayFail: the planted error' <<<"$out"; then
    echo "FAIL: the error in $format format was not named: $out"
    fail=1
  fi
done
exit $fail
