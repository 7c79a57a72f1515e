#!/usr/bin/env bash
# The layering check on small trees: delivery and filtering may include
# core but not each other; a folder may not include one above it; inside
# delivery and filtering a sub-folder includes only its own headers and
# those of sub-folders on lower floors, and every source is in a sub-folder.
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
expect 1 delivery/context/A.cpp filtering/settings/B.h
expect 1 filtering/settings/A.h delivery/context/SMTPUnit.h
expect 1 core/A.cpp delivery/context/SMTPUnit.h
expect 0 delivery/context/A.cpp core/NeighbourHooks.h
expect 0 filtering/record/A.cpp core/SMTPConnectionLayout.h
expect 0 api/A.cpp delivery/context/SMTPUnit.h
# The sub-folders' floors: down and within a sub-folder, never up nor
# sideways; the listed upward includes only from the file named.
expect 0 delivery/queue/A.cpp delivery/context/SMTPUnit.h
expect 0 delivery/lists/A.cpp delivery/lists/ListMembers.h
expect 1 delivery/context/A.cpp delivery/queue/MessageDelivery.h
expect 1 delivery/lists/A.cpp delivery/collection/IMAPClient.h
expect 0 filtering/rules/A.cpp filtering/content/ContentFilters.h
expect 1 filtering/bayes/A.cpp filtering/antispam/AntispamCheck.h
expect 0 delivery/context/SystemVariables.cpp delivery/queue/SystemMessages.h
expect 1 delivery/context/SystemVariables.h delivery/queue/SystemMessages.h
expect 1 delivery/A.cpp core/NeighbourHooks.h
expect 1 filtering/misc/A.cpp core/NeighbourHooks.h
exit $fail
