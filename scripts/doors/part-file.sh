#!/usr/bin/env bash
# Door: a file made for a part of a message. In the antivirus folder such a
# file is made only by the scan folder (filtering/antivirus/PartScanFolder.cpp):
# inside a folder of its own made by mkdtemp, named by the folder's counter,
# never by the name the message gives the part. TPartFile's private
# constructor holds that for the part files the walk writes; what the
# compiler cannot refuse is a file created another way. So this check names,
# outside comments and outside the door's own file, every call that creates,
# copies or moves a file (a File opened with a creating mode, the unique-name
# and copy helpers, mkstemp, mkdtemp, fopen, open, ofstream, ...), unless the
# line or the line before it says "not a part file:" and why (a rewritten
# message, a report, a quarantined copy).
# Prints "door violation: FILE:LINE: WHY" for each and exits 1, else 0.
set -u
root=${1:-.}
cd "$root" || exit 2
folders=(filtering/antivirus)
door=filtering/antivirus/PartScanFolder.cpp
files=()
while IFS= read -r file; do [ "$file" != "$door" ] && files+=("$file"); done < <(
  for f in "${folders[@]}"; do [ -d "$f" ] && find "$f" -type f \( -name '*.cpp' -o -name '*.h' \); done | sort)
[ ${#files[@]} -eq 0 ] && exit 0
awk '
  FNR == 1 { previous = "" }
  {
    raw = $0
    line = $0
    marked = raw ~ /not a part file: *[^ ]/ || previous ~ /not a part file: *[^ ]/
    previous = raw
    if (line ~ /^[ \t]*\/\//) next
    sub(/[ \t]*\/\/.*$/, "", line)
    creates = line ~ /FileCreate::(CreateNew|CreateOrTruncate|OpenOrCreate)/
    calls = "(^|[^A-Za-z0-9_.>])(CreateFileWithUniqueName|MakeUniqueFileName|CopyFileByName|CopyFile" \
            "|CopyFileUnflushed|MoveFile|MoveFileNoReplace|ReplaceFile|ReplaceFileNoFollow" \
            "|RewriteSmallFileNoFollow|UpdateSmallFileNoFollow|CreateUniqueFile|SaveStringToFile" \
            "|mkstemp|mkdtemp|fopen|open|creat)[ \t]*\\("
    if (!creates && line !~ calls && line !~ /ofstream/) next
    if (marked) next
    printf "door violation: %s:%d: a file created outside the scan folder (a part file comes from " \
           "TPartScanFolder; anything else says \"not a part file:\" and why)\n", FILENAME, FNR
    bad = 1
  }
  END { exit bad }' "${files[@]}"
