#!/usr/bin/env bash
# Door: a domain key signature's tag list. One parser reads signature
# fields and key records by the tag-list grammar (filtering/auth/DKIMTagList:
# TDKIMTagList, TDKIMSignatureField), and the signature field's part of the
# signed data comes only from a parsed field (TDKIMSignatureField::SignedForm,
# the b= value cut where the parse found it; only Parse makes the type), so
# the compiler refuses a signed form built from a raw field. What the
# compiler cannot refuse is a site that reads a signature field or its tags
# by hand. So this check names, in the library's sources outside the
# parser's own files and outside comments:
#  - the signature field read from a message: a string literal
#    "DKIM-Signature" (any case) given to a call whose name holds Read, Get
#    or HeaderText (capitals as written), unless that line or one of the four after it hands the
#    text to TDKIMSignatureField::Parse;
# and in a file about domain keys (one naming the field or "_domainkey", or
# including the parser's header):
#  - a tag searched for: a string literal of one to three letters and "="
#    (a ";" or blank may stand before: "b=", " l=", ";bh=") given to a find,
#    rfind, starts_with, ends_with, compare, erase or search (writing a tag
#    passes);
#  - GetHeaderParameter, the MIME parameter reader (quotes and case aside),
#    which reads a tag list a second way;
#  - a byte 255 searched for ('\xFF' given to a find, rfind or split): the
#    field reader's mark of an occurrence's end, which a field's own 8-bit
#    value may hold too (RawHeaderOccurrences splits where the mark is).
# Prints "door violation: FILE:LINE: WHY" for each and exits 1, else 0.
set -u
root=${1:-.}
here=$(cd "$(dirname "$0")" && pwd)
cd "$root" || exit 2
. "$here/lib/tree-sources.sh"
files=()
while IFS= read -r file; do
  case "$file" in filtering/auth/DKIMTagList.*) continue ;; esac
  files+=("$file")
done < <(tree_sources)
[ ${#files[@]} -eq 0 ] && exit 0
awk '
  FNR == 1 {
    flush()
    current = FILENAME
    dkim = 0
    n = 0
  }
  {
    line = $0
    if (line ~ /^[ \t]*\/\//) line = ""
    sub(/[ \t]\/\/.*$/, "", line)
    n++
    text[n] = line
    lower = tolower(line)
    if (lower ~ /"dkim-signature/ || lower ~ /_domainkey/ || line ~ /#include[ \t]*"filtering\/auth\/DKIMTagList\.h"/)
      dkim = 1
  }
  function flush(   i, j, parsed) {
    if (current == "") return
    for (i = 1; i <= n; i++) {
      if (text[i] ~ /(Read|Get|HeaderText)[A-Za-z0-9_]*[ \t]*\([^;]*"[Dd][Kk][Ii][Mm]-[Ss][Ii][Gg][Nn][Aa][Tt][Uu][Rr][Ee]/) {
        parsed = 0
        for (j = i; j <= n && j <= i + 4; j++)
          if (text[j] ~ /TDKIMSignatureField::Parse[ \t]*\(/) parsed = 1
        if (!parsed) {
          printf "door violation: %s:%d: a signature field read but not parsed by TDKIMSignatureField::Parse\n", current, i
          bad = 1
        }
      }
      if (!dkim) continue
      if (text[i] ~ /(find|rfind|starts_with|ends_with|compare|erase|search)[ \t]*\([^;]*"[; \t]?[A-Za-z][A-Za-z]?[A-Za-z]?[ \t]*="/) {
        printf "door violation: %s:%d: a tag searched for by hand (use TDKIMTagList)\n", current, i
        bad = 1
      }
      if (text[i] ~ /(find|rfind|find_first_of|Split[A-Za-z]*)[ \t]*\([^;]*\\[xX][fF][fF]/) {
        printf "door violation: %s:%d: header occurrences split at a byte 255 by hand (use RawHeaderOccurrences)\n", current, i
        bad = 1
      }
      if (text[i] ~ /(^|[^A-Za-z0-9_])GetHeaderParameter[ \t]*\(/) {
        printf "door violation: %s:%d: a tag list read by the MIME parameter reader (use TDKIMTagList)\n", current, i
        bad = 1
      }
    }
  }
  END {
    flush()
    exit bad
  }' "${files[@]}"
