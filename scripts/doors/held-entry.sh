#!/usr/bin/env bash
# Door: a file moved into the incoming queue's folder of held entries. No
# drain looks there, so every file that goes in is named in the log first:
# only THeldFolder (delivery/queue/HeldFolder.cpp) knows the folder's name,
# and its MoveIn writes the line before it moves (MoveBeside moves a file
# only beside one already held and named). What the compiler cannot refuse
# is a site that spells the folder itself or moves a file to a name the
# folder hands out to look at, so this check names, outside comments and
# outside the door,
#  - a string literal naming a folder "held" ("held", ".../held", "held/...",
#    with either separator),
#  - a move, copy, link or rename whose target (after its first argument)
#    is a held name (THeldFolder::Named),
# and in the door itself a MoveIn whose move comes before its log line.
# Prints "door violation: FILE:LINE: WHY" for each and exits 1, else 0.
set -u
root=${1:-.}
cd "$root" || exit 2
folders=(api core db delivery filtering mailer)
door=delivery/queue/HeldFolder.cpp
files=()
while IFS= read -r file; do
  [ "$file" = "$door" ] || files+=("$file")
done < <(for f in "${folders[@]}"; do [ -d "$f" ] && find "$f" -type f \( -name '*.cpp' -o -name '*.h' \); done | sort)
bad=0
if [ ${#files[@]} -gt 0 ]; then
  awk '
    {
      line = $0
      if (line ~ /^[ \t]*\/\//) next
      sub(/[ \t]\/\/.*$/, "", line)
      if (line ~ /"([^"]*[\/\\])?held([\/\\][^"]*)?"/) {
        printf "door violation: %s:%d: the held folder spelt outside its door (use THeldFolder)\n", FILENAME, FNR
        bad = 1
        next
      }
      if (match(line, /(^|[^A-Za-z0-9_])(MoveNoReplace|MoveFileNoReplace|MoveFile|MoveMessage|MoveOver|MoveOutNoReplace|CopyNoReplace|CopyOutNoReplace|CopyFile|CopyOut|CopyAside|RenameOver|RenameFile|renameat2|renameat|rename|linkat|link|symlink)[ \t]*\(/)) {
        call = substr(line, RSTART, RLENGTH)
        rest = substr(line, RSTART + RLENGTH)
        # MoveMessage takes its target alone; the others a source first.
        comma = call ~ /MoveMessage/ ? 1 : index(rest, ",")
        if (comma > 0 && substr(rest, comma) ~ /Named[ \t]*\(/) {
          printf "door violation: %s:%d: a file moved into the held folder outside THeldFolder::MoveIn (its log line first)\n", FILENAME, FNR
          bad = 1
        }
      }
    }
    END { exit bad }' "${files[@]}" || bad=1
fi
if [ -f "$door" ]; then
  awk '
    /^int THeldFolder::MoveIn\(/ { inside = 1; logged = 0; next }
    inside && /^}/ { inside = 0 }
    /^[ \t]*\/\// { next }
    inside && /WriteServiceLog[ \t]*\(/ { logged = 1 }
    inside && /(^|[^A-Za-z0-9_])move[ \t]*\(/ && !logged {
      printf "door violation: %s:%d: MoveIn moves before its log line\n", FILENAME, FNR
      bad = 1
    }
    END { exit bad }' "$door" || bad=1
fi
exit $bad
