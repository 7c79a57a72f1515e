#!/usr/bin/env bash
# Door: opening a file that an account holder's text names (the autoreply
# text, setting 46: a name the holder writes through a front end that
# passes their text to SetUserSetting or the account object). The one open
# is ReadFileBelow (core/FileBelow.cpp), given a TFileBelow, which only
# FileBelow makes from the folder the file must lie in and the name as it
# will be opened: the name judged is the name opened (below its folder, no
# link on the way, a plain file, its size capped). The rules' list files,
# the other name an account holder writes, are read through the same read
# (their own door: list-file.sh). What the compiler cannot refuse is a file
# opened some other way next to the holder's text. So this check reads
# every source file outside the tests that reads that text (a Get of the
# field kResponderText) and names, outside comments, every call there that
# opens or reads a file (the whole-file readers, the side-file reader and
# writer, a File, FolderHandle or stream open, an XML file load, the file
# layer's copy, move, size, date and existence calls by name), unless
# the line or the line before it says "not a holder's file:" and why (a
# fixed name in the account's folder). Keyed on the text, not on who calls:
# a new reader of the text is checked wherever it stands.
# Prints "door violation: FILE:LINE: WHY" for each and exits 1, else 0.
set -u
root=${1:-.}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/tree-sources.sh"
cd "$root" || exit 2
files=()
while IFS= read -r file; do
  [ "$file" = core/FileBelow.cpp ] && continue
  # Only a file that reads the holder's text outside comments.
  sed 's|//.*$||' "$file" | grep -qE 'kResponderText[ \t]*\.[ \t]*Get[ \t]*\(' && files+=("$file")
done < <(tree_sources)
[ ${#files[@]} -eq 0 ] && exit 0
awk '
  FNR == 1 { previous = "" }
  {
    raw = $0
    line = $0
    marked = raw ~ /not a holder.s file: *[^ ]/ || previous ~ /not a holder.s file: *[^ ]/
    previous = raw
    if (line ~ /^[ \t]*\/\//) next
    sub(/[ \t]*\/\/.*$/, "", line)
    if (marked) next
    opens = "(^|[^A-Za-z0-9_])(Try)?Load(File|Files)?(ToString|Lines|FromXMLFile)[ \t]*\\("
    opens = opens "|(^|[^A-Za-z0-9_])(Load|Save)SideFile[ \t]*\\("
    opens = opens "|(^|[^A-Za-z0-9_])(ReadFileLines|LoadFileToString|ReadWholeFile|ReadFile|ReadListFile|OpenFileBelow|OpenFile|OpenRoot|OpenNoFollow|OpenRead|fopen|open|openat)[ \t]*\\("
    opens = opens "|[.>]Open[ \t]*\\(|(^|[^A-Za-z0-9_])std::(i|o)?fstream([^A-Za-z0-9_]|$)"
    # The calls of the file layer by name: a copy, move, size, date or existence
    # of the named file tells or carries as much as a read of it.
    opens = opens "|(^|[^A-Za-z0-9_])[A-Za-z]*(File|Dir|Directories|Folder)[A-Za-z]*ByName(Wide)?[ \t]*\\("
    opens = opens "|(^|[^A-Za-z0-9_])(CopyDirTree(Wide)?|SaveStringToFile|GetFileInfo|GetFileStamp|FindFirst(Wide)?)[ \t]*\\("
    if (line ~ opens) {
      printf "door violation: %s:%d: a file opened beside the account holder'"'"'s text outside ReadFileBelow\n", FILENAME, FNR
      bad = 1
    }
  }
  END { exit bad }' "${files[@]}"
