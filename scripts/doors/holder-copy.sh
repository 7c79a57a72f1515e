#!/usr/bin/env bash
# Door: writing a copy into a folder an account holder's copy list names
# (user settings 47 and 48, kCopyTo and kSentCopyTo: folder items the holder
# writes). CopyMessageToFolder takes a TCopyFolder (core/FileBelow.h), which
# only HolderCopyFolder makes for such a folder, after HolderMayWriteInto
# judged it; CopyOrForwardAccountList does that for each item. What the
# compiler cannot refuse is the holder's list handed to the administrator's
# forms: CopyOrForwardMessage (the list copied as the administrator wrote
# it) or AdministratorCopyFolder (a folder taken as it stands). So this
# check reads every source file outside the tests that reads a copy list
# (a Get of kCopyTo or kSentCopyTo) and names, outside comments, every call
# there of either form, unless the line or the line before it says "an
# administrator's list:" and why (a route account's list, setting 198).
# Keyed on the list, not on who calls: a new reader of it is checked
# wherever it stands.
# Prints "door violation: FILE:LINE: WHY" for each and exits 1, else 0.
set -u
root=${1:-.}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/tree-sources.sh"
cd "$root" || exit 2
files=()
while IFS= read -r file; do
  [ "$file" = core/FileBelow.cpp ] && continue
  sed 's|//.*$||' "$file" | grep -qE '(^|[^A-Za-z0-9_])k(Sent)?CopyTo[ \t]*\.[ \t]*Get[ \t]*\(' && files+=("$file")
done < <(tree_sources)
[ ${#files[@]} -eq 0 ] && exit 0
awk '
  FNR == 1 { previous = "" }
  {
    raw = $0
    line = $0
    marked = raw ~ /an administrator.s list: *[^ ]/ || previous ~ /an administrator.s list: *[^ ]/
    previous = raw
    if (line ~ /^[ \t]*\/\//) next
    sub(/[ \t]*\/\/.*$/, "", line)
    if (marked) next
    if (line ~ /(^|[^A-Za-z0-9_])(CopyOrForwardMessage|AdministratorCopyFolder)[ \t]*(\(|[;,)])/) {
      printf "door violation: %s:%d: a copy beside an account holder'"'"'s copy list through the administrator'"'"'s form, not CopyOrForwardAccountList or HolderCopyFolder\n", FILENAME, FNR
      bad = 1
    }
  }
  END { exit bad }' "${files[@]}"
