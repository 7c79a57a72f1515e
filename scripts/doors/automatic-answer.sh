#!/usr/bin/env bash
# Door: automatic answers and the mark of automatic messages. Whether a
# message may be answered automatically is said by one judge,
# AutomaticAnswerRefusal (core/AutomaticAnswer.h), which reads the fields
# that tell (Auto-Submitted, Precedence, the List- fields) through the
# structured-field reader; the mark is written by the one door of made
# messages (DeliverMadeMessage with its TMadeMark, which the compiler asks
# of every caller) and the failure report, both through AutoSubmittedField.
# What the compiler cannot refuse is a site that reads one of those fields
# by hand (a second, other reading of it) or writes the mark by hand. So
# this check names, outside comments, the tests, the benchmarks and
# core/AutomaticAnswer.{h,cpp}, a string literal that names such a field:
#  - "Auto-Submitted" or "Precedence", any case, with or without its colon,
#    also after a line break ("\r\nAuto-Submitted: ");
#  - a List- field: the bare prefix "List-", a field of the list header
#    fields ("List-Id", "List-Unsubscribe", "List-Post", ...) or any
#    "List-Name:" with its colon.
# Prints "door violation: FILE:LINE: WHY" for each and exits 1, else 0.
set -u
root=${1:-.}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/tree-sources.sh"
cd "$root" || exit 2
files=()
while IFS= read -r file; do files+=("$file"); done < <(
  tree_sources | grep -vE '^core/AutomaticAnswer\.(cpp|h)$')
[ ${#files[@]} -eq 0 ] && exit 0
awk '
  {
    line = $0
    # Comments: a whole-line comment, else what follows " //".
    if (line ~ /^[ \t]*(\/\/|\/\*|\*( |\/|$))/) next
    sub(/[ \t]\/\/.*$/, "", line)
    line = tolower(line)
    start = "\"(\\\\r\\\\n|\\\\n)*[ \t]*"
    if (line ~ (start "(auto-submitted|precedence)([ \t]*:|\"|[ \t]*\")")) {
      printf "door violation: %s:%d: the Auto-Submitted or Precedence field named by hand (the judge reads it: AutomaticAnswerRefusal; the mark is written by DeliverMadeMessage)\n", FILENAME, FNR
      bad = 1
    } else if (line ~ (start "list-(\"|[a-z0-9-]*[ \t]*:|(id|unsubscribe|subscribe|post|help|owner|archive)([^a-z0-9-]|$))")) {
      printf "door violation: %s:%d: a List- field named by hand (the judge reads them: AutomaticAnswerRefusal)\n", FILENAME, FNR
      bad = 1
    }
  }
  END { exit bad }' "${files[@]}"
