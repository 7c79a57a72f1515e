#!/usr/bin/env bash
# The header-line door check on small trees: a header line written by hand
# into a string, or a value folded for one, is named; the writer's own use,
# a search for a field name and comments pass.
set -u
check=$1/scripts/doors/header-line.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
expect() {  # expect STATUS FILE LINE
  rm -rf "${tmp:?}"/*
  mkdir -p "$tmp/$(dirname "$2")"
  printf '%s\n' "// what the file is" "$3" > "$tmp/$2"
  out=$(bash "$check" "$tmp" 2>&1)
  status=$?
  if [ "$status" != "$1" ]; then
    echo "FAIL: $2 holding [$3] gave $status, expected $1: $out"
    fail=1
  elif [ "$1" = 1 ] && ! grep -q "door violation: $2:2:" <<<"$out"; then
    echo "FAIL: $2 holding [$3] not named: $out"
    fail=1
  fi
}
# Bypasses.
expect 1 mailer/A.cpp '  m += "X-Tag: " + value + "\r\n";'
expect 1 mailer/A.cpp '  m += "Subject:" + value;'
expect 1 mailer/sub/B.h '  text += "\r\nBcc: " + list;'
expect 1 mailer/A.cpp '  const char* kLabel = "Content-Type: ";'
expect 1 mailer/A.cpp '  m += name + ": " + FoldHeaderValue(value) + "\r\n";'
expect 1 mailer/A.cpp '  if (x.find("a") != 0) m += "To: " + v;'
# The door's own use, reading and comments.
expect 0 mailer/A.cpp '  head.Add(HeaderFieldLine("Content-Type", type));'
expect 0 mailer/A.cpp '  const size_t at = block.find("content-type: ");'
expect 0 mailer/A.cpp '  if (text.compare(0, 4, "Bcc:") == 0) return;'
expect 0 mailer/A.cpp '// m += "X-Tag: " + value;'
expect 0 mailer/A.cpp '  Send("MAIL From:" + sender);  // "Subject: " in a comment'
expect 0 mailer/A.cpp '  throw Exception("Read error on " + name + ": " + why);'
exit $fail
