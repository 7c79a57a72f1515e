#!/usr/bin/env bash
# The hand-on answer door check on a small tree: a hand-on's answer dropped
# by a cast (or std::ignore) without saying who settles it, a hand-on
# declared without [[nodiscard]], and a message handed to DeliverMessage
# outside the one helper for made messages, are named; a cast that says who
# settles it, answers that are used, other functions, comments, tests and
# benchmarks pass. Each case is a file of its own.
set -u
check=$1/scripts/doors/hand-on-result.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/delivery/sub" "$tmp/delivery/hooks" "$tmp/filtering" "$tmp/api" "$tmp/tests/delivery" "$tmp/bench"
n=0
plant() {  # plant bad|good FOLDER LINE [EXT]: a file holding a comment, then LINE
  n=$((n + 1))
  local file=$2/$1$n.${4:-cpp}
  printf '%s\n' "// what the file is" "$3" > "$tmp/$file"
  printf '%s\t%s\t%s\n' "$1" "$file" "$3" >> "$tmp/cases"
}
# Bypasses.
plant bad delivery '  (void)DeliverMessage(n, list, true, false);'
plant bad delivery/sub '  static_cast<void>(ProcessRecipients(c, false, true, "", false));'
plant bad api '  (void) PlaceInOutgoingQueue(c, own, "");'
plant bad delivery '  static_cast<void>(::StoreMessageInMailbox(c, a, list, false, "", 0, false));'
plant bad delivery '  std::ignore = DispatchToAccount(n, found.bytes, address, -1);'
plant bad delivery '  (void)AddMessageToListDigest(c, list, domain);  // the digest may fail'
plant bad delivery '  static_cast<void>(StartListDistribution(c, list, domain));'
plant bad delivery '(void)DeliverToUnknownLocalUser(n, alias, domain);'
plant bad delivery 'bool DeliverMessage(TSMTPConnection& context, const std::string& recipients, bool deleteAfter, bool direct);' h
plant bad delivery/sub 'bool PlaceInOutgoingQueue(TSMTPConnection& context, const std::string& recipients,' h
plant bad delivery/hooks '  const bool done = DeliverMessage(copy, recipients, false, direct);'
plant bad filtering '  return ok && DeliverMessage(c, to, true, false);'
# Uses of the answer, a cast that says who settles, other calls, comments.
plant good delivery '  static_cast<void>(ProcessRecipients(c, false, true, "", false));  // settled by: the walk'
plant good delivery '  if (!PlaceInOutgoingQueue(n, own, "")) notTaken.push_back(own);'
plant good delivery '  const bool taken = DispatchToAccount(c, account, a, -1);'
plant good delivery '  (void)WriteSMTPData(out, data);'
plant good delivery '// (void)DeliverMessage(n, list, true, false) would drop the answer'
plant good delivery '[[nodiscard]] bool DeliverMessage(TSMTPConnection& context, const std::string& recipients, bool deleteAfter, bool direct);' h
plant good delivery 'bool DeliverMessageToAll(TSMTPConnection& context);' h
plant good delivery '  const bool done = DeliverMadeMessage(copy, recipients, false, direct, maker, "Copy");'
plant good delivery '  return BuiltInDeliverMessage(c, to, true, false);'
plant good delivery 'bool DeliverMessage(TSMTPConnection& context, const std::string& recipients, bool deleteAfter, bool direct) {'
plant good tests/delivery '  (void)DeliverMessage(n, list, true, false);'
plant good bench '  static_cast<void>(ProcessRecipients(c, false, true, "", false));'
judge_cases "$check" "$tmp"
# With only the door's own use, the check passes.
find "$tmp" -name 'bad*' -delete
judge_clean "$check" "$tmp"
exit $fail
