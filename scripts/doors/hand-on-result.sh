#!/usr/bin/env bash
# Door: the answer of a hand-on. A call that hands a message to a recipient
# or a store (the recipient walk, DeliverMessage, the outgoing queue, a
# mailbox store, an account's handler, the unknown-recipient routing, a
# list's digest and its distribution) answers whether the copy was taken;
# one not taken must reach the settle step (queued again, or reported),
# never be dropped. These calls are declared [[nodiscard]], so with warnings
# as errors a call whose answer is dropped does not compile. What the
# compiler cannot refuse this check names, outside comments, tests and
# benchmarks:
#  - such a call cast to void (or given to std::ignore) on a line that does
#    not say who settles it ("settled by: ...");
#  - a declaration of one of them in a header without [[nodiscard]];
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
awk '
  BEGIN {
    calls = "(ProcessRecipients|DeliverMessage|PlaceInOutgoingQueue|StoreMessageInMailbox|DispatchToAccount|" \
            "DeliverToUnknownLocalUser|AddMessageToListDigest|StartListDistribution)"
  }
  {
    line = $0
    if (line ~ /^[ \t]*(\/\/|\/\*|\*( |\/|$))/) next
    marked = line ~ /\/\/.*settled by: *[^ ]/
    sub(/[ \t]\/\/.*$/, "", line)
    if (!marked && line ~ ("(\\(void\\)|static_cast<void>\\(|std::ignore[ \t]*=)[ \t(]*(::)?([A-Za-z_][A-Za-z0-9_]*(::|\\.|->))*" calls "[ \t]*\\(")) {
      printf "door violation: %s:%d: a hand-on whose answer is dropped (settle what it did not take, or say \"settled by:\" who does)\n", FILENAME, FNR
      bad = 1
    } else if (FILENAME != "delivery/queue/SettleStep.cpp" && FILENAME != "delivery/queue/FailureReport.cpp" &&
               line ~ /(^|[^A-Za-z0-9_])DeliverMessage[ \t]*\(/ &&
               line !~ /^[ \t]*(\[\[nodiscard\]\][ \t]*)?(extern[ \t]+)?bool[ \t]+DeliverMessage[ \t]*\(/) {
      printf "door violation: %s:%d: a made message handed to the walk outside DeliverMadeMessage (its recipients not reached would have no owner)\n", FILENAME, FNR
      bad = 1
    } else if (FILENAME ~ /\.(h|hpp)$/ && line ~ ("^[ \t]*(extern[ \t]+)?bool[ \t]+" calls "[ \t]*\\(")) {
      printf "door violation: %s:%d: a hand-on declared without [[nodiscard]]\n", FILENAME, FNR
      bad = 1
    }
  }
  END { exit bad }' "${files[@]}"
