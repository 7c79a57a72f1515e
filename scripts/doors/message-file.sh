#!/usr/bin/env bash
# Door: a message file bound for the spool or a queue (the incoming queue,
# the outgoing queue, the retry queue, or a file that becomes a context's
# message file and is spooled or queued from there). Only TMessageFileWriter
# (core/MessageFileWriter.cpp) creates, opens for writing, renames, links or
# copies one, and its appends take only SMTP data. The check keys on the
# destination, whatever else the file calls: outside comments and outside
# the writer, it names a call that creates, opens for writing, renames,
# links, copies or appends to a file, on a line that names such a place:
#  - a queue folder (GetIncomingQueueDir, GetOutgoingQueueDir,
#    GetRetryQueueDir),
#  - a context's message file (kMessageFile), or a queue claim's files
#    (claim.message, claim.linuxMessage, claim.linuxStem),
#  - or a name that, within the same function, was made from one of these
#    (assigned from a line that names one), or that the function makes a
#    context's message file (Set(..kMessageFile, name)).
# A call that only reads such a file, or writes elsewhere (its target is
# not one of these places), passes when its line, or the line above, says
# "not into a queue:" and why.
# Prints "door violation: FILE:LINE: WHY" for each and exits 1, else 0.
set -u
root=${1:-.}
cd "$root" || exit 2
folders=(api core db delivery filtering mailer)
door=core/MessageFileWriter.cpp
files=()
while IFS= read -r file; do
  [ "$file" = "$door" ] || files+=("$file")
done < <(for f in "${folders[@]}"; do [ -d "$f" ] && find "$f" -type f \( -name '*.cpp' -o -name '*.h' \); done | sort)
[ ${#files[@]} -eq 0 ] && exit 0
awk '
  function flush(   i, changed, pass, line, id) {
    # Names made from a destination, or made a message file, in this
    # function: a few passes reach names made from names.
    delete tainted
    for (pass = 0; pass < 4; ++pass) {
      changed = 0
      for (i = 1; i <= count; ++i) {
        line = body[i]
        if (line ~ /kMessageFile[^,]*,[ \t]*[A-Za-z_][A-Za-z0-9_.]*[ \t]*\)/) {
          id = line
          sub(/.*kMessageFile[^,]*,[ \t]*/, "", id)
          sub(/[ \t]*\).*$/, "", id)
          if (id != "" && !(id in tainted)) { tainted[id] = 1; changed = 1 }
        }
        if (!names(line)) continue
        # The name assigned on the line, or declared with its value in
        # parentheses.
        id = ""
        if (match(line, /[A-Za-z_][A-Za-z0-9_]*[ \t]*(\+)?=[^=]/)) {
          id = substr(line, RSTART, RLENGTH)
          sub(/[ \t]*(\+)?=.*$/, "", id)
        } else if (match(line, /^[ \t]*(const[ \t]+)?[A-Za-z_][A-Za-z0-9_:<>]*[ \t&*]+[A-Za-z_][A-Za-z0-9_]*[ \t]*[({]/)) {
          id = substr(line, RSTART, RLENGTH)
          sub(/[ \t]*[({]$/, "", id)
          sub(/^.*[^A-Za-z0-9_]/, "", id)
        }
        if (id != "" && id != "return" && !(id in tainted)) { tainted[id] = 1; changed = 1 }
      }
      if (!changed) break
    }
    for (i = 1; i <= count; ++i) {
      line = body[i]
      if (line !~ writes) continue
      if (line ~ /not into a queue:/ || prevmark[i]) continue
      if (!names(line)) continue
      printf "door violation: %s:%d: a spool or queue message file written, moved or copied outside TMessageFileWriter\n", file, at[i]
      bad = 1
    }
    count = 0
  }
  # Whether line names a destination or a name made from one.
  function names(line,   n, ids, k) {
    if (line ~ dest) return 1
    n = split(line, ids, /[^A-Za-z0-9_]+/)
    for (k = 1; k <= n; ++k) if (ids[k] in tainted) return 1
    return 0
  }
  BEGIN {
    dest = "GetIncomingQueueDir|GetOutgoingQueueDir|GetRetryQueueDir|kMessageFile|claim\\.(message|linuxMessage|linuxStem)"
    writes = "(^|[^A-Za-z0-9_])(CreateFileWithUniqueName|CreateUniqueFile|MoveFileByName|MoveFileNoReplace|MoveFile|CopyFileByName|CopyFile|CopyFileUnflushed|AppendFileToFile|SaveStringToFile|RewriteFileByName|OpenFileRecWide|link|linkat|rename|renameat|renameat2|fopen|creat)[ \t]*\\(|\\.(Open|OpenNoFollow)[ \t]*\\(.*(FileAccess::(Write|ReadWrite)|FileCreate::Create)|(^|[^A-Za-z0-9_])open[ \t]*\\(.*O_(WRONLY|RDWR|CREAT)|filesystem::(copy|copy_file|rename)[ \t]*\\("
  }
  FNR == 1 { if (count) flush(); file = FILENAME; count = 0; mark = 0 }
  {
    line = $0
    thismark = line ~ /not into a queue:/
    if (line ~ /^[ \t]*\/\//) { mark = thismark; next }
    sub(/[ \t]\/\/.*$/, "", line)
    if (thismark) line = line " // not into a queue:"
    ++count
    body[count] = line
    at[count] = FNR
    prevmark[count] = mark
    mark = 0
    # A function ends at a closing brace in the first column.
    if ($0 ~ /^}/) flush()
  }
  END { if (count) flush(); exit bad }' "${files[@]}"
