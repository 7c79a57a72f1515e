#!/usr/bin/env bash
# Door: removing a spooled or queued message. Only the settle step
# (delivery/queue/SettleStep.cpp) removes one, once every recipient took the
# message, was queued again or is covered by a failure report; an incoming
# queue entry's files go only through the type that holds them locked
# (TQueueEntryFiles, whose removal is private to the settle step), as the
# very files held, never by a name. What the compiler cannot refuse is a
# direct file removal elsewhere, so this check names, outside comments and
# outside the settle step, a call of a file removal (DeleteFileTracked,
# DeleteFileByName, DeleteFile, unlink, remove, remove_all) on a line whose
# target is
#  - a delivery context's message file (kMessageFile),
#  - anything of a queue claim (claim.), an entry's held paths (MessagePath,
#    EnvelopePath) or its stem (linuxStem),
#  - a name in a queue folder: the incoming, outgoing or retry queue folder
#    (GetIncomingQueueDir, GetOutgoingQueueDir, GetRetryQueueDir), the queue
#    folder's Linux path (folderLx) or a name joined to it (inQueue(), or a
#    queue entry's ending ".dat" or ".tm$").
# Prints "door violation: FILE:LINE: WHY" for each and exits 1, else 0.
set -u
root=${1:-.}
cd "$root" || exit 2
folders=(api core db delivery filtering mailer)
door=delivery/queue/SettleStep.cpp
files=()
while IFS= read -r file; do
  [ "$file" = "$door" ] || files+=("$file")
done < <(for f in "${folders[@]}"; do [ -d "$f" ] && find "$f" -type f \( -name '*.cpp' -o -name '*.h' \); done | sort)
[ ${#files[@]} -eq 0 ] && exit 0
awk '
  {
    line = $0
    if (line ~ /^[ \t]*\/\//) next
    sub(/[ \t]\/\/.*$/, "", line)
    if (line !~ /(^|[^A-Za-z0-9_])(DeleteFileTracked|DeleteFileByName|DeleteFile|unlink|remove|remove_all)[ \t]*\(/) next
    if (line ~ /kMessageFile|claim\.|MessagePath|EnvelopePath|linuxStem|Get(Incoming|Outgoing|Retry)QueueDir|folderLx|inQueue[ \t]*\(|"\.(dat|tm\$)"/) {
      printf "door violation: %s:%d: a queued or spooled message removed outside the settle step (use SettleMessage, or SettleQueueEntry on the held files)\n", FILENAME, FNR
      bad = 1
    }
  }
  END { exit bad }' "${files[@]}"
