#!/usr/bin/env bash
# Door: removing a spooled or queued message. Only the settle step
# (delivery/queue/SettleStep.cpp) removes one, once every recipient took the
# message, was queued again or is covered by a failure report. What the
# compiler cannot refuse is a direct file removal elsewhere, so this check
# names, outside comments and outside the settle step, a call of a file
# removal (DeleteFileTracked, DeleteFileByName, DeleteFile, unlink, remove,
# remove_all) on a line that names
#  - a delivery context's message file (kMessageFile),
#  - a queue claim's message or envelope (claim.message, claim.linuxMessage,
#    claim.linuxEnvelope), or
#  - the incoming queue folder (GetIncomingQueueDir).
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
    if (line ~ /kMessageFile|claim\.(message|linuxMessage|linuxEnvelope)|GetIncomingQueueDir/) {
      printf "door violation: %s:%d: a queued or spooled message removed outside the settle step (use SettleMessage)\n", FILENAME, FNR
      bad = 1
    }
  }
  END { exit bad }' "${files[@]}"
