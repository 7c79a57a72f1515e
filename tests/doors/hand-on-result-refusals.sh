#!/usr/bin/env bash
# The hand-on answer door check on a small tree whose header declares a few
# routines, a hook entry and a seam answering THandOn (the check finds the
# hand-ons by that type, not by a list of names): an answer dropped by a
# cast (or std::ignore) without saying who settles it, an answer passed on
# as bool (returned from a function or lambda answering bool, or turned to
# bool in a return), and a message handed to DeliverMessage outside the one
# helper for made messages, are named; a cast that says who settles it,
# answers that are used or passed on as THandOn, routines of other types,
# comments, tests and benchmarks pass. Each case is a file of its own.
set -u
check=$1/scripts/doors/hand-on-result.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/core" "$tmp/delivery/sub" "$tmp/delivery/hooks" "$tmp/filtering" "$tmp/api" "$tmp/tests/delivery" "$tmp/bench"
# The hand-ons of the tree, found by their answer type; a routine named
# like one that answers bool is none.
cat > "$tmp/core/HandOns.h" <<'EOF'
// What the small tree hands on with.
THandOn StoreCopyNow(TSMTPConnection& context, const std::string& folder);
static THandOn RelayAway(TSMTPConnection& c, const std::string& address);
struct THooks {
  THandOn (*KeepRuleCopy)(uint8_t* context, const std::string& recipients);
  std::function<THandOn(TSMTPConnection& context, const std::string& alias)> unknownTaker;
  std::function<THandOn(TSMTPConnection& context, bool resetAfter)>
      spoolStandIn;
};
bool WriteSMTPData(platform::File& out, const SMTPData& data);
EOF
n=0
plant() {  # plant bad|good FOLDER LINE [EXT]: a file holding a comment, then LINE
  n=$((n + 1))
  local file=$2/$1$n.${4:-cpp}
  printf '%s\n' "// what the file is" "$3" > "$tmp/$file"
  printf '%s\t%s\t%s\n' "$1" "$file" "$3" >> "$tmp/cases"
}
# Bypasses: an answer dropped.
plant bad delivery '  (void)StoreCopyNow(n, folder);'
plant bad delivery/sub '  static_cast<void>(RelayAway(c, a));'
plant bad api '  (void) ::StoreCopyNow(c, folder);'
plant bad delivery '  std::ignore = NeighbourHooks().KeepRuleCopy(image, list);'
plant bad filtering '  static_cast<void>(calls.unknownTaker(c, alias));  // the walk may fail'
plant bad delivery '  (void)routing->spoolStandIn(c, true);'
plant bad delivery '(void)DeliverMessage(n, list, true, false);'
# Bypasses: an answer passed on as bool, where the next caller can drop it.
plant bad delivery 'bool Relay(TSMTPConnection& c) { return RelayAway(c, a) && c.ok; }'
plant bad delivery/hooks 'static bool Keep(uint8_t* i, const std::string& r) { return NeighbourHooks().KeepRuleCopy(i, r) || false; }'
plant bad delivery/hooks '  hooks.Keep = [](uint8_t* i, const std::string& r) { return StoreCopyNow(*At(i), r).Taken(); };'
plant bad delivery/hooks '  hooks.Keep = [](uint8_t* i, const std::string& r) -> bool { return !!StoreCopyNow(*At(i), r); };'
plant bad filtering '  hooks.Keep = [](uint8_t* i, const std::string& r) { return StoreCopyNow(*At(i), r) && true; };'
plant bad delivery '    return static_cast<bool>(calls.unknownTaker(c, alias));'
plant bad delivery '  return bool(RelayAway(c, a));'
# Bypasses: a made message handed to the walk outside its helper.
plant bad delivery/hooks '  const THandOn done = DeliverMessage(copy, recipients, false, direct);'
plant bad filtering '  return ok && DeliverMessage(c, to, true, false);'
# Answers used or passed on as THandOn, a cast that says who settles, other
# routines, comments, tests and benchmarks.
plant good delivery '  static_cast<void>(StoreCopyNow(c, folder));  // settled by: the walk'
plant good delivery '  if (!RelayAway(n, own)) notTaken.push_back(own);'
plant good delivery '  const THandOn taken = StoreCopyNow(c, folder);'
plant good delivery '  routing.result &= calls.unknownTaker(c, alias);'
plant good delivery 'THandOn Relay(TSMTPConnection& c) { return RelayAway(c, a); }'
plant good delivery/hooks '  hooks.Keep = [](uint8_t* i, const std::string& r) { return StoreCopyNow(*At(i), r); };'
plant good delivery/hooks '  hooks.Keep = [](uint8_t* i, const std::string& r) -> THandOn { return StoreCopyNow(*At(i), r) && true; };'
plant good delivery 'bool Written(platform::File& out) { return WriteSMTPData(out, data) && out.ok; }'
plant good delivery '  (void)WriteSMTPData(out, data);'
plant good delivery '// (void)StoreCopyNow(n, folder) would drop the answer'
plant good delivery '  const THandOn done = DeliverMadeMessage(copy, recipients, false, direct, maker, "Copy");'
plant good delivery '  return BuiltInDeliverMessage(c, to, true, false);'
plant good delivery 'THandOn DeliverMessage(TSMTPConnection& context, const std::string& recipients, bool deleteAfter, bool direct);' h
plant good tests/delivery '  (void)StoreCopyNow(n, folder);'
plant good bench '  static_cast<void>(RelayAway(c, a));'
judge_cases "$check" "$tmp"
# With only the door's own use, the check passes.
find "$tmp" -name 'bad*' -delete
judge_clean "$check" "$tmp"
exit $fail
