#!/usr/bin/env bash
# Shows that each door check refuses a site that skips its door: runs every
# tests/doors/*-refusals.sh, each of which plants such sites in small trees
# and expects its check to name them (and to pass the door's own use).
set -u
# The checks match source bytes against ASCII patterns: the C locale names
# the same lines several times faster than a UTF-8 one.
export LC_ALL=C
root=$1
here=$(cd "$(dirname "$0")" && pwd)
shopt -s nullglob
bad=0
for test in "$here"/doors/*-refusals.sh; do
  if ! bash "$test" "$root"; then
    echo "FAIL: $(basename "$test")"
    bad=1
  fi
done
exit $bad
