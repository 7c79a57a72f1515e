#!/usr/bin/env bash
# Door: a header line. In the folders listed below, every header line is
# made by the one header writer from a field name and a value
# (HeaderFieldLine in foundation/MimeUnit.h) and a message is put together
# from header blocks of such lines (TMimeComposer). The writer's type holds
# that for the blocks; what the compiler cannot refuse is a line written by
# hand into a string. So this check names, outside comments:
#  - a string literal that starts a field ("Name: " or "Name:"), also after
#    a line break ("\r\nName: "), unless it is what a search looks for
#    (find, rfind, compare, starts_with, ends_with, FindHeaderLineValue);
#  - a call of FoldHeaderValue, the value half of a hand-written line.
# Prints "door violation: FILE:LINE: WHY" for each and exits 1, else 0.
set -u
root=${1:-.}
cd "$root" || exit 2
folders=(mailer)
files=()
while IFS= read -r file; do files+=("$file"); done < <(
  for f in "${folders[@]}"; do [ -d "$f" ] && find "$f" -type f \( -name '*.cpp' -o -name '*.h' \); done | sort)
[ ${#files[@]} -eq 0 ] && exit 0
awk '
  {
    line = $0
    # Comments: a whole-line comment, else what follows " //".
    if (line ~ /^[ \t]*\/\//) next
    sub(/[ \t]\/\/.*$/, "", line)
    rest = line
    field = "\"(\\\\r\\\\n)*[A-Za-z][A-Za-z0-9-]*:( |\")"
    while (match(rest, field)) {
      before = substr(rest, 1, RSTART - 1)
      if (before !~ /(find|rfind|compare|starts_with|ends_with|FindHeaderLineValue)\([^()]*$/) {
        printf "door violation: %s:%d: a header line written by hand (use HeaderFieldLine)\n", FILENAME, FNR
        bad = 1
        break
      }
      rest = substr(rest, RSTART + RLENGTH)
    }
    if (line ~ /(^|[^A-Za-z0-9_])FoldHeaderValue[ \t]*\(/) {
      printf "door violation: %s:%d: a value folded for a hand-written header line (use HeaderFieldLine)\n", FILENAME, FNR
      bad = 1
    }
  }
  END { exit bad }' "${files[@]}"
