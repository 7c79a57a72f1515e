#!/usr/bin/env bash
# The automatic-answer door check on a small tree: a site that reads
# Auto-Submitted, Precedence or a List- field by hand, or writes the mark by
# hand, is named, in any folder and however the name is spelled; the judge's
# own file, the calls of the judge and the door, log texts that mention a
# field, other names that start with "list-", comments, tests and
# benchmarks pass. Each case is a file of its own, so one run shows them all.
set -u
check=$1/scripts/doors/automatic-answer.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/delivery/accounts" "$tmp/delivery/lists" "$tmp/filtering/content" "$tmp/core" "$tmp/tests/core" \
  "$tmp/bench"
n=0
plant() { plant_alternating "$@"; }  # plant bad|good FOLDER LINE
# Bypasses: the fields read by hand, the mark written by hand.
plant bad delivery/accounts '  return SameText(Trim(GetHeaderFromFile(messageFile, "Precedence: ")), "bulk");'
plant bad delivery/lists '  std::string marker = LowerCase(GetHeaderFromFile(messageFile, "Auto-Submitted: "));'
plant bad delivery/lists '  head.Add(HeaderFieldLine("Auto-Submitted", "auto-replied"));'
plant bad filtering/content '  if (FindHeaderLineValue(head, "\r\nauto-submitted:").empty()) Respond(c);'
plant bad core '  const bool bulk = SameText(name, "PRECEDENCE");'
plant bad filtering/content '  if (GetHeaderFromFile(file, "List-Id: ").empty()) Respond(c);'
plant bad delivery/accounts '  if (name.starts_with("list-")) return false;'
plant bad delivery/accounts '  if (SameText(name, "List-Unsubscribe")) return false;'
plant bad core '  if (!ReadHeaderField(file, "list-post:", found, hfmFirst, {}, {}).empty()) return false;'
plant bad core '  const char* kMark = "Auto-Submitted";'
# The door's own use, log texts, other names, comments.
plant good delivery/accounts '  if (!AutomaticAnswerRefusal(file, sender).empty()) return false;'
plant good delivery/accounts '  DeliverMadeMessage(n, TMadeMark::AnswerTo(c), to, true, false, nullptr, "Autoresponse");'
plant good delivery/lists '  Log(what, recipients, "the Auto-Submitted mark could not be written");'
plant good delivery/lists '  ReportAccountHandlerCall("list-server", listServer, recipient);'
plant good core '// GetHeaderFromFile(messageFile, "Precedence: ")'
plant good core '  head.Add(AutoSubmittedField(TAutoSubmitted::Replied));  // "Auto-Submitted: auto-replied"'
judge_cases "$check" "$tmp"
# The judge's own file, tests and benchmarks may name the fields.
printf '%s\n' '// the judge' '  if (SameText(name, "Auto-Submitted")) return true;' > "$tmp/core/AutomaticAnswer.cpp"
printf '%s\n' '// a test' '  Put("m.eml", "Precedence: bulk\r\n\r\n");' > "$tmp/tests/core/JudgeTest.cpp"
printf '%s\n' '// a benchmark' '  Put("m.eml", "List-Id: <x>\r\n\r\n");' > "$tmp/bench/Judge.cpp"
out=$(bash "$check" "$tmp" 2>&1)
for exempt in core/AutomaticAnswer.cpp tests/core/JudgeTest.cpp bench/Judge.cpp; do
  if [[ $out == *"$exempt"* ]]; then
    echo "FAIL: $exempt named: $out"
    fail=1
  fi
done
# With only the door's own use, the check passes.
find "$tmp" -name 'bad*' -delete
judge_clean "$check" "$tmp"
exit $fail
