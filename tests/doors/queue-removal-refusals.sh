#!/usr/bin/env bash
# The queue-removal door check on a small tree: a queued or spooled message
# removed directly (a context's message file, a queue claim's files or held
# paths, a name in a queue folder) is named; the settle step's own removals, other
# removals, the settle calls and comments pass. Each case is a file of its
# own, so one run of the check shows them all.
set -u
check=$1/scripts/doors/queue-removal.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/delivery/queue" "$tmp/delivery/lists" "$tmp/api" "$tmp/mailer"
n=0
plant() {  # plant bad|good FOLDER LINE: a file holding a comment, then LINE
  n=$((n + 1))
  local file=$2/$1$n.cpp
  printf '%s\n' "// what the file is" "$3" > "$tmp/$file"
  printf '%s\t%s\t%s\n' "$1" "$file" "$3" >> "$tmp/cases"
}
# Bypasses.
plant bad delivery/queue '  if (go) DeleteFileTracked(c.Get(L::kMessageFile));'
plant bad delivery/lists '  DeleteFileByName(batch.Get(TL::kMessageFile), false);'
plant bad delivery/queue '  platform::DeleteFile(platform::LinuxPath(claim.linuxEnvelope));'
plant bad delivery/queue '  DeleteFileTracked(claim.message);'
plant bad api '  unlink((GetIncomingQueueDir() + name).c_str());'
plant bad delivery/queue '  std::filesystem::remove(LinuxForm(GetIncomingQueueDir()) + n);'
plant bad delivery/queue '  platform::DeleteFile(platform::LinuxPath(platform::JoinLinuxPath(folderLx, stem + ".dat")));'
plant bad delivery/queue '  platform::DeleteFile(inQueue(stem + ".dat"));'
plant bad delivery/queue '  ::unlink((claim.linuxStem + ".tm$").c_str());'
plant bad delivery/queue '  platform::DeleteFile(entry.EnvelopePath());'
plant bad mailer '  DeleteFileTracked(GetOutgoingQueueDir() + item);'
plant bad delivery/queue '  remove((GetRetryQueueDir() + item).c_str());'
# Settle calls, other files, reading and comments.
plant good delivery/queue '  SettleMessage(c, outcome, c.Get(L::kMessageFile));'
plant good delivery/queue '  SettleQueueEntry(claim.files);'
plant good delivery/queue '  SettleEnvelopeWithoutMessage(entry);'
plant good delivery/queue '  entry.HoldEnvelope(platform::LinuxPath(platform::JoinLinuxPath(folderLx, stem + ".dat")));'
plant good delivery/lists '  DeleteFileByName(snapshot, false);'
plant good delivery/queue '// DeleteFileTracked(c.Get(L::kMessageFile));'
plant good api '  const std::string file = c.Get(L::kMessageFile);  // DeleteFile(file) later'
plant good delivery/queue '  if (FileExistsByName(c.Get(L::kMessageFile), false)) return;'
judge_cases "$check" "$tmp"
# The settle step itself removes them: the check passes it.
printf '%s\n' '// the settle step' '  if (!file.empty()) DeleteFileTracked(c.Get(L::kMessageFile));' \
  > "$tmp/delivery/queue/SettleStep.cpp"
find "$tmp" -name 'bad*' -delete
judge_clean "$check" "$tmp"
exit $fail
