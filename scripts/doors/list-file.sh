#!/usr/bin/env bash
# Door: opening a list file of the rules or the content filters (a file a
# "&" comparison names, a file a list includes, groups.dat). The one open is
# ReadListFile (filtering/rules/ListFiles.cpp), given a TListFile, which only
# ListFileOf makes from the reference as written and as expanded: it judges
# the name that is opened (below the folder the written text fixes, no link
# on the way, a plain file, its size capped). What the compiler cannot
# refuse is a file opened some other way in the code of the rules and the
# filters. So this check names, in filtering/rules and filtering/content
# outside ListFiles.cpp and outside comments, every call that opens or reads
# a file (the whole-file readers, a File, FolderHandle or stream open, an XML
# file load), unless the line or the line before it says "not a list file:"
# and why (the rules file the stage was given, an action's own file).
# Prints "door violation: FILE:LINE: WHY" for each and exits 1, else 0.
set -u
root=${1:-.}
cd "$root" || exit 2
files=()
while IFS= read -r file; do
  [ "$file" != filtering/rules/ListFiles.cpp ] && files+=("$file")
done < <(for f in filtering/rules filtering/content; do
  [ -d "$f" ] && find "$f" -type f \( -name '*.cpp' -o -name '*.h' \); done | sort)
[ ${#files[@]} -eq 0 ] && exit 0
awk '
  FNR == 1 { previous = "" }
  {
    raw = $0
    line = $0
    marked = raw ~ /not a list file: *[^ ]/ || previous ~ /not a list file: *[^ ]/
    previous = raw
    if (line ~ /^[ \t]*\/\//) next
    sub(/[ \t]*\/\/.*$/, "", line)
    if (marked) next
    opens = "(^|[^A-Za-z0-9_])(Try)?Load(File|Files)?(ToString|Lines|FromXMLFile)[ \t]*\\("
    opens = opens "|(^|[^A-Za-z0-9_])(ReadFileLines|LoadFileToString|ReadWholeFile|ReadFile|OpenFileBelow|OpenFile|OpenRoot|OpenNoFollow|fopen|open|openat)[ \t]*\\("
    opens = opens "|[.>]Open[ \t]*\\(|(^|[^A-Za-z0-9_])std::(i|o)?fstream([^A-Za-z0-9_]|$)"
    if (line ~ opens) {
      printf "door violation: %s:%d: a file opened outside ReadListFile (list files only through it)\n", FILENAME, FNR
      bad = 1
    }
  }
  END { exit bad }' "${files[@]}"
