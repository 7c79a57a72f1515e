#!/usr/bin/env bash
# The held-entry door check on a small tree: a site that spells the held
# folder or moves a file to a held name outside THeldFolder is named, and a
# MoveIn that moves before its log line; looking at held names, moving out
# of the folder, log texts and comments pass. Each case is a file of its
# own, so one run of the check shows them all.
set -u
check=$1/scripts/doors/held-entry.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/delivery/queue" "$tmp/api" "$tmp/core"
n=0
# Bypasses.
plant_alternating bad delivery/queue '  const std::string held = platform::JoinLinuxPath(folderLx, "held");'
plant_alternating bad api '  MoveFile(folder + "\\held\\" + name + ".tmp", from);'
plant_alternating bad core '  const std::string h = incoming + "/held";'
plant_alternating bad delivery/queue '  e = TMessageFileWriter::MoveNoReplace(staged, held.Named(name + ".tmp"));'
plant_alternating bad delivery/queue '  if (claim.files.MoveMessage(THeldFolder(folderLx).Named(stem + ".tmp")) != 0) return false;'
plant_alternating bad delivery/queue '  platform::CopyFile(platform::LinuxPath(src), held.Named(stem + ".dat"), true, true);'
# Looking, moving out, log texts and comments.
plant_alternating good delivery/queue '  heldAlready = platform::GetEntryInfo(THeldFolder(folderLx).Named(stem + ".dat"), info) == 0;'
plant_alternating good delivery/queue '  if (TMessageFileWriter::MoveNoReplace(held.Named(stem + ".tmp"), queuedMessage) != 0) continue;'
plant_alternating good delivery/queue '  LogSMTP("MDA Message " + name + " is held: its envelope is missing; held in " + held.ForLog(), 1);'
plant_alternating good delivery/queue '// MoveNoReplace(staged, held.Named(name)) would skip the line'
plant_alternating good delivery/queue '  const int e = held.MoveIn(name + ".tmp", line, [&](const platform::LinuxPath& to) { return Move(staged, to); });'
judge_cases "$check" "$tmp"
# The door moves after its line; one that moves first is refused.
find "$tmp" -name 'bad*' -delete
printf '%s\n' '// the door' 'int THeldFolder::MoveIn(const std::string& name, const std::string& line, M move) const {' \
  '  WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM", line, 1);' '  return move(Named(name));' '}' \
  > "$tmp/delivery/queue/HeldFolder.cpp"
judge_clean "$check" "$tmp"
printf '%s\n' '// the door' 'int THeldFolder::MoveIn(const std::string& name, const std::string& line, M move) const {' \
  '  const int e = move(Named(name));' '  WriteServiceLog(CurrentThreadId(), lkSMTP, "SYSTEM", line, 1);' '  return e;' '}' \
  > "$tmp/delivery/queue/HeldFolder.cpp"
if out=$(bash "$check" "$tmp" 2>&1) || [[ $out != *"door violation: delivery/queue/HeldFolder.cpp:3:"* ]]; then
  echo "FAIL: a MoveIn that moves before its line passed: $out"
  fail=1
fi
exit $fail
