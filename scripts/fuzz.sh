#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (address and
# undefined-behaviour sanitizers) and runs each on seeds made from the MIME
# tests' message corpus, each for an equal share of FUZZ_SECONDS (default
# 56), as many at once as there are cores: every target gets the same time on
# a core of its own whatever the core count. A crash, a sanitizer finding, a
# leak or a slow input fails the run; the input that did it is kept in
# build-fuzz/run/ and the end of the target's log is printed.
#
# "scripts/fuzz.sh build" only builds, "scripts/fuzz.sh run" only runs what
# was built; without an argument it does both.
set -euo pipefail
cd "$(dirname "$0")/.."
TOTAL=${FUZZ_SECONDS:-56}
MODE=${1:-all}
case "$MODE" in all | build | run) ;; *) echo "usage: scripts/fuzz.sh [build|run]" >&2; exit 2 ;; esac

if [ "$MODE" != run ]; then
  LAUNCH=()
  if command -v ccache >/dev/null; then LAUNCH=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S tests/fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ "${LAUNCH[@]}" >/dev/null
  cmake --build build-fuzz -j "$(nproc)"
  [ "$MODE" = build ] && exit 0
fi

RUN=build-fuzz/run
rm -rf "$RUN"
mkdir -p "$RUN/seeds"
python3 tests/fuzz/seeds.py "$RUN/seeds"

targets=(build-fuzz/fuzz_*)
per=$((TOTAL / ${#targets[@]}))
((per > 0)) || per=1
# Runs one target; its verdict goes to $RUN/<name>.verdict.
fuzz_one() {
  local t=$1 name=${1#build-fuzz/fuzz_}
  mkdir -p "$RUN/corpus-$name"
  if "$t" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$RUN/$name-" "$RUN/corpus-$name" "$RUN/seeds/$name" >"$RUN/$name.log" 2>&1; then
    echo ok >"$RUN/$name.verdict"
  else
    echo failed >"$RUN/$name.verdict"
  fi
}

jobs=$(nproc)
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  fuzz_one "$t" &
done
wait

rc=0
for t in "${targets[@]}"; do
  name=${t#build-fuzz/fuzz_}
  if [ "$(cat "$RUN/$name.verdict" 2>/dev/null)" != ok ]; then
    tail -n 60 "$RUN/$name.log"
    echo "fuzzing $name failed; input kept as $RUN/$name-*"
    rc=1
    continue
  fi
  echo "ok fuzz_$name: $(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$RUN/$name.log" | grep -Eo '[0-9]+$') runs"
done
exit "$rc"
