#!/usr/bin/env bash
# Builds and runs every benchmark at all of its sizes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)"
# spamd for bench_SpamRun's spamc comparison: Debian's rules, local tests
# only, one child, 127.0.0.1 on a free port, stopped by its pid (never the
# system service).
spamd_pid=""
if [ -z "${TOLVANE_BENCH_SMOKE:-}" ] && command -v spamd >/dev/null && command -v spamc >/dev/null; then
  spamd_home=$(mktemp -d)
  spamd_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  HOME="$spamd_home" spamd -L -x --max-children 1 -i 127.0.0.1 -A 127.0.0.1 -p "$spamd_port" -s stderr \
    2>"$spamd_home/spamd.log" &
  spamd_pid=$!
  trap 'kill "$spamd_pid" 2>/dev/null; wait "$spamd_pid" 2>/dev/null; rm -rf "$spamd_home"' EXIT
  for _ in $(seq 1 120); do
    spamc -d 127.0.0.1 -p "$spamd_port" -K >/dev/null 2>&1 && break
    sleep 0.5
  done
  export TOLVANE_SPAMD_PORT="$spamd_port"
fi
# A second spamd for bench_ContentFilterStage's spamc comparison: only the
# 200 tests of its content filters as rules (the program writes them).
cf_spamd_pid=""
if [ -z "${TOLVANE_BENCH_SMOKE:-}" ] && [ -n "$spamd_pid" ] && [ -x build/bin/bench_ContentFilterStage ]; then
  cf_home=$(mktemp -d)
  chmod 755 "$cf_home"  # spamd run by root reads its rules as another user
  mkdir -p "$cf_home/rules" "$cf_home/site"
  TOLVANE_WRITE_CF_RULES="$cf_home/rules/filters.cf" build/bin/bench_ContentFilterStage
  cf_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  HOME="$cf_home" spamd -L -x --max-children 1 -C "$cf_home/rules" --siteconfigpath "$cf_home/site" \
    -i 127.0.0.1 -A 127.0.0.1 -p "$cf_port" -s stderr 2>"$cf_home/spamd.log" &
  cf_spamd_pid=$!
  trap 'kill "$spamd_pid" "$cf_spamd_pid" 2>/dev/null; wait "$spamd_pid" "$cf_spamd_pid" 2>/dev/null; rm -rf "$spamd_home" "$cf_home"' EXIT
  for _ in $(seq 1 120); do
    spamc -d 127.0.0.1 -p "$cf_port" -K >/dev/null 2>&1 && break
    sleep 0.5
  done
  export TOLVANE_CF_SPAMD_PORT="$cf_port"
fi
# bench_BEEP's Python client comparison (full runs only).
if [ -z "${TOLVANE_BENCH_SMOKE:-}" ]; then
  export TOLVANE_BENCH_BEEP_PYTHON=1
fi
for b in build/bin/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
