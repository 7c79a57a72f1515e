#!/usr/bin/env bash
# Writes the times of the last test runs of build/ and build-asan/ into
# tests/costs/, the guide a new build folder's ctest orders its entries by
# (longest first). Run after scripts/test.sh when suites were added or grew.
set -euo pipefail
cd "$(dirname "$0")/.."
for pair in "build normal" "build-asan sanitizer"; do
  set -- $pair
  data=$1/Testing/Temporary/CTestCostData.txt
  [ -f "$data" ] || { echo "no $data: run scripts/test.sh first" >&2; exit 1; }
  # One run each, so the next runs of a folder soon weigh more than the guide.
  awk 'NF == 3 { printf "%s 1 %.2f\n", $1, $3 } $0 == "---" { print; exit }' "$data" >"tests/costs/$2.txt"
done
