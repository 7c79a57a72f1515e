#!/usr/bin/env bash
# Door: the answer of a hand-on. Every call that hands a message on to an
# account, a store, a queue or a walk answers with THandOn (core/HandOn.h),
# a class declared [[nodiscard]]: with warnings as errors a call whose
# answer is dropped does not compile, whatever the call is named. A copy
# not taken must reach the settle step (queued again, or reported), never
# read as delivered. The hand-ons are found by their type: every function,
# hook entry or seam the tree declares returning THandOn. What the compiler
# cannot refuse this check names, outside comments, tests and benchmarks:
#  - a hand-on's answer cast to void (or given to std::ignore) on a line
#    that does not say who settles it ("settled by: ...");
#  - a hand-on's answer passed on as bool, where the next caller may drop
#    it: returned from a function or a lambda that answers bool (a hook
#    entry or seam of a hand-on typed bool), or turned to bool
#    (.Taken(), static_cast<bool>, bool(...), !!) in a return;
#  - a message handed to DeliverMessage anywhere but DeliverMadeMessage
#    (delivery/queue/SettleStep.cpp), which gives the made message an owner
#    that settles what the walk does not reach, and the failure report
#    (delivery/queue/FailureReport.cpp), whose answer its settle step keeps.
# Prints "door violation: FILE:LINE: WHY" for each and exits 1, else 0.
set -u
root=${1:-.}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/tree-sources.sh"
cd "$root" || exit 2
files=()
while IFS= read -r file; do files+=("$file"); done < <(tree_sources)
[ ${#files[@]} -eq 0 ] && exit 0
# The names the tree declares answering THandOn: functions, hook entries
# (THandOn (*Name)(...)) and seams (std::function<THandOn(...)> name).
names=$(awk '
  /^[ \t]*(\/\/|\/\*|\*( |\/|$))/ { next }
  {
    line = $0
    sub(/[ \t]\/\/.*$/, "", line)
    if (pending > 0 && match(line, />?[ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*;/)) {
      name = substr(line, RSTART, RLENGTH); gsub(/[> \t;]/, "", name); print name; pending = 0
    } else if (pending > 0) pending--
    rest = line
    while (match(rest, /(^|[^A-Za-z0-9_])THandOn[ \t]+(\(\*[ \t]*)?[A-Za-z_][A-Za-z0-9_]*[ \t]*\)?[ \t]*\(/)) {
      name = substr(rest, RSTART, RLENGTH)
      sub(/^.*THandOn[ \t]+(\(\*[ \t]*)?/, "", name); sub(/[ \t]*\)?[ \t]*\($/, "", name)
      if (name != "operator") print name
      rest = substr(rest, RSTART + RLENGTH)
    }
    if (line ~ /std::function<THandOn[ \t]*\(/) {
      if (match(line, /\)>[ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*;/)) {
        name = substr(line, RSTART, RLENGTH); gsub(/[)> \t;]/, "", name); print name
      } else pending = 2
    }
  }' "${files[@]}" | sort -u | paste -sd'|' -)
[ -z "$names" ] && names='THandOn'
awk -v calls="($names)" '
  BEGIN {
    call = "(::)?([A-Za-z_][A-Za-z0-9_]*(\\(\\))?(::|\\.|->))*" calls "[ \t]*\\("
    asBool = "(\\.Taken\\(\\)|static_cast<bool>[ \t]*\\(|(^|[^A-Za-z0-9_])bool[ \t]*\\(|!![ \t]*)"
  }
  FNR == 1 { answers = "" }
  {
    line = $0
    if (line ~ /^[ \t]*(\/\/|\/\*|\*( |\/|$))/) next
    marked = line ~ /\/\/.*settled by: *[^ ]/
    sub(/[ \t]\/\/.*$/, "", line)
    # The answer type of the function being read: its definition starts at
    # the line start (a lambda inside it keeps its own, below).
    if (line ~ /^[A-Za-z_]/ && line ~ /^(static[ \t]+|inline[ \t]+|constexpr[ \t]+|\[\[nodiscard\]\][ \t]+)*[A-Za-z_][A-Za-z0-9_:<>,*& \t]*[ \t*&]+[A-Za-z_][A-Za-z0-9_:]*[ \t]*\(/) {
      answers = line
      sub(/^(static[ \t]+|inline[ \t]+|constexpr[ \t]+|\[\[nodiscard\]\][ \t]+)*/, "", answers)
      answers = (answers ~ /^bool[ \t]/) ? "bool" : "other"
    }
    lambda = ""
    if (match(line, /\][ \t]*\([^()]*\)[^{;]*\{/)) {
      head = substr(line, RSTART, RLENGTH)
      lambda = (head ~ /->[ \t]*bool/) ? "bool" : (head ~ /->/ ? "other" : "deduced")
    }
    if (!marked && line ~ ("(\\(void\\)|static_cast<void>\\(|std::ignore[ \t]*=)[ \t(]*" call)) {
      printf "door violation: %s:%d: a hand-on whose answer is dropped (settle what it did not take, or say \"settled by:\" who does)\n", FILENAME, FNR
      bad = 1
    } else if (!marked && line ~ ("(^|[^A-Za-z0-9_])return[ \t(]" ".*" call) &&
               (line ~ ("return[ \t(]*" asBool ".*" call) || line ~ (call ".*\\)[ \t]*\\.Taken\\(\\)") ||
                (lambda == "" && answers == "bool") || lambda == "bool" ||
                (lambda == "deduced" && line !~ ("return[ \t(]*" call "[^;]*\\)[ \t;]*(\\}|$)")))) {
      printf "door violation: %s:%d: a hand-on answer passed on as bool (answer THandOn so the next caller cannot drop it)\n", FILENAME, FNR
      bad = 1
    } else if (FILENAME != "delivery/queue/SettleStep.cpp" && FILENAME != "delivery/queue/FailureReport.cpp" &&
               line ~ /(^|[^A-Za-z0-9_])DeliverMessage[ \t]*\(/ &&
               line !~ /^[ \t]*(\[\[nodiscard\]\][ \t]*)?(extern[ \t]+)?(bool|THandOn)[ \t]+DeliverMessage[ \t]*\(/) {
      printf "door violation: %s:%d: a made message handed to the walk outside DeliverMadeMessage (its recipients not reached would have no owner)\n", FILENAME, FNR
      bad = 1
    }
  }
  END { exit bad }' "${files[@]}"
