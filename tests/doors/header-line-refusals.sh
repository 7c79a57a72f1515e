#!/usr/bin/env bash
# The header-line door check on a small tree: a header line written by hand
# into a string, or a value folded for one, is named; the writer's own use,
# a search for a field name and comments pass. Each case is a file of its
# own, so one run of the check shows them all.
set -u
check=$1/scripts/doors/header-line.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/mailer/sub"
n=0
plant() {  # plant bad|good LINE: a file holding a comment, then LINE
  n=$((n + 1))
  local file=mailer/$1$n.cpp
  [ "$1" = bad ] && [ $((n % 2)) = 0 ] && file=mailer/sub/$1$n.h
  printf '%s\n' "// what the file is" "$2" > "$tmp/$file"
  printf '%s\t%s\t%s\n' "$1" "$file" "$2" >> "$tmp/cases"
}
# Bypasses.
plant bad '  m += "X-Tag: " + value + "\r\n";'
plant bad '  m += "Subject:" + value;'
plant bad '  text += "\r\nBcc: " + list;'
plant bad '  const char* kLabel = "Content-Type: ";'
plant bad '  m += name + ": " + FoldHeaderValue(value) + "\r\n";'
plant bad '  if (x.find("a") != 0) m += "To: " + v;'
# The door's own use, reading and comments.
plant good '  head.Add(HeaderFieldLine("Content-Type", type));'
plant good '  const size_t at = block.find("content-type: ");'
plant good '  if (text.compare(0, 4, "Bcc:") == 0) return;'
plant good '// m += "X-Tag: " + value;'
plant good '  Send("MAIL From:" + sender);  // "Subject: " in a comment'
plant good '  throw Exception("Read error on " + name + ": " + why);'
judge_cases "$check" "$tmp"
# With only the door's own use, the check passes.
rm -f "$tmp"/mailer/bad* "$tmp"/mailer/sub/bad*
judge_clean "$check" "$tmp"
exit $fail
