#!/usr/bin/env bash
# The outside-hand-on door check on a small tree: a program run, an instant
# or text message, or an archive root read in a delivery file other than
# its door's, and a program run or an external filter call in a filtering
# file other than the content filters' own, is named; each door's own file, comments, other folders,
# tests and other numbers pass. Each case is a file of its own, so one run
# of the check shows them all.
set -u
check=$1/scripts/doors/outside-hand-on.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/delivery/accounts" "$tmp/delivery/lists" "$tmp/delivery/queue" "$tmp/delivery/storage" \
  "$tmp/filtering/content" "$tmp/filtering/rules" "$tmp/tests/delivery"
n=0
plant() { plant_alternating "$@"; }  # plant bad|good FOLDER LINE
door() {  # door bad|good PATH LINE: LINE in a file of the given name
  printf '%s\n' "// a door's file" "$3" > "$tmp/$2"
  printf '%s\t%s\t%s\n' "$1" "$2" "$3" >> "$tmp/cases"
}
# Bypasses.
plant bad delivery/lists '  RunProgramAndWait(argv, nullptr, code, 1000);'
plant bad delivery/accounts '  const bool ran = RunProgramAndWait({program}, nullptr, exitCode, wait);'
plant bad delivery/queue '  SendInstantMessage(from, to, "", text, "", "", "", {});'
plant bad delivery/lists '  if (!SendInstantMessage (from, member, "", body, "", "", "", {})) return;'
plant bad delivery/queue '  CallControlServiceFunction(reply, "SMSHTTP", request);'
plant bad delivery/storage 'constexpr int32_t kListArchiveRoot = 154;'
plant bad delivery/lists 'constexpr int32_t kRoot{154};'
plant bad delivery/accounts '  const std::string root = ConfigText(154) + domain;'
plant bad filtering/content '    ran = RunProgramAndWait(words, nullptr, exitCode, g_externalWaitMs.load());'
plant bad filtering/rules '  if (a.execute) ExecuteExternalFilter(context, a.externalFilterType, a.executeTarget);'
door bad filtering/content/ContentFilterStage.cpp '  if (a.execute) ExecuteExternalFilter(context, a.externalFilterType, a.executeTarget);'
door good filtering/content/ContentFilters.cpp '      case 4: return ExecuteExternalFilter(context, uint8_t(c.size & 0xFF), c.contain);'
# The hand-ons in another door's file.
door bad delivery/accounts/NotificationAccounts.cpp '  RunProgramAndWait(argv, nullptr, code, 1000);'
door bad delivery/accounts/ExecutableAccounts.cpp '  SendInstantMessage(from, to, "", text, "", "", "", {});'
# The doors (the other two below, in place of the lines above), callers,
# comments, other folders and numbers.
door good delivery/storage/MailboxStorage.cpp 'constexpr int32_t kSettingArchiveRoot = 154;'
plant good delivery/queue '      if (imMode == 1 || imMode == 2) SendIMNotification(*message, to, from, false);'
plant good delivery/accounts '    ForwardSendSMS(c, a);'
plant good delivery/lists '  ArchiveMessageCopy(file, ListFolderOf(list, domain), false, "");'
plant good delivery/queue '// an "SMSHTTP" request, made by SendSMSNotification'
plant good delivery/queue '  Deliver();  // not SendInstantMessage(...) here'
plant good delivery/lists 'constexpr int32_t kListLimit = 1540;'
plant good delivery/lists '  const int32_t n = 15 + 154 * k;'
plant good filtering/content '  if (a.execute) RunExternalFilterAction(context, a.externalFilterType, a.executeTarget);'
plant good filtering/content 'bool ExecuteExternalFilter(uint8_t* context, uint8_t externalFilterType, const std::string& target);'
plant good filtering/content '  hooks.ExecuteExternalFilter = ExecuteExternalFilter;'
plant good delivery/accounts '      return NeighbourHooks().ExecuteExternalFilter(c.bytes.data(), kind, text);'
plant good tests/delivery '  SendInstantMessage(from, to, "", text, "", "", "", {});'
judge_cases "$check" "$tmp"
# With only the doors' own use, the check passes.
find "$tmp" -name 'bad*' -delete
door good delivery/accounts/ExecutableAccounts.cpp '  return RunProgramAndWait(argv, credentials, exitCode, g_waitMs.load());'
door good delivery/accounts/NotificationAccounts.cpp '  if (SendInstantMessage(from, to, "", text, "", "", "", {})) step.Record(TTargetOutcome::Taken);'
door good filtering/content/ContentFilters.cpp '    ran = RunProgramAndWait(words, nullptr, exitCode, g_externalWaitMs.load());'
door good filtering/content/ContentFilterStage.cpp '  if (a.execute) RunExternalFilterAction(context, a.externalFilterType, a.executeTarget);'
judge_clean "$check" "$tmp"
exit $fail
