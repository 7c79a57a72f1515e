#!/usr/bin/env bash
# The layering check on small trees: delivery and filtering may include
# core but not each other; a folder may not include one above it.
set -u
check=$1/scripts/check-layers.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
expect() {  # expect STATUS FILE INCLUDE
  rm -rf "$tmp"/*
  mkdir -p "$tmp/$(dirname "$2")"
  printf '#include "%s"\n' "$3" > "$tmp/$2"
  out=$(bash "$check" "$tmp" 2>&1)
  status=$?
  if [ "$status" != "$1" ]; then
    echo "FAIL: $2 including $3 gave $status, expected $1: $out"
    fail=1
  elif [ "$1" = 1 ] && ! grep -q "layer violation: $2" <<<"$out"; then
    echo "FAIL: $2 including $3 not named: $out"
    fail=1
  fi
}
expect 1 delivery/A.cpp filtering/B.h
expect 1 filtering/A.h delivery/context/SMTPUnit.h
expect 1 core/A.cpp delivery/context/SMTPUnit.h
expect 0 delivery/A.cpp core/NeighbourHooks.h
expect 0 filtering/A.cpp core/SMTPConnectionLayout.h
expect 0 api/A.cpp delivery/context/SMTPUnit.h
exit $fail
