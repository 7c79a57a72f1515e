#!/usr/bin/env bash
# The list-file door check on a small tree: a file opened or read in the
# rules or the content filters other than through ReadListFile is named; a
# site that says why it opens no list file, the door's own file, comments
# and code outside those folders pass. Each case is a file of its own, so
# one run of the check shows them all.
set -u
check=$1/scripts/doors/list-file.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/filtering/rules" "$tmp/filtering/content" "$tmp/filtering/antivirus"
n=0
# Bypasses: a list file read by name after its expansion.
plant_alternating bad filtering/rules '  if (TryLoadFileToString(expanded, content)) Parse(content);'
plant_alternating bad filtering/content '  const std::string text = LoadFileToString(GetConfigDir() + name);'
plant_alternating bad filtering/rules '  TryLoadFileLines(path, lines);'
plant_alternating bad filtering/content '  if (f.Open(listPath, false, platform::FileAccess::Read, mode) == 0) {'
plant_alternating bad filtering/rules '  rc = file.OpenNoFollow(path, false, platform::FileAccess::Read, create);'
plant_alternating bad filtering/content '  std::ifstream in(platform::ToLinuxPath(name));'
plant_alternating bad filtering/rules '  FILE* f = fopen(path.c_str(), "rb");'
plant_alternating bad filtering/content '  folder.OpenFileBelow(below, file);'
plant_alternating bad filtering/rules '  const int fd = ::open(path.c_str(), O_RDONLY);'
# Sites that say why, the door's own use, reading a name, comments.
plant_alternating good filtering/rules '  opened = TryLoadFileToString(path, text);  // not a list file: the rules file the stage was given'
plant_alternating good filtering/content '  if (ReadListFile(*file, content) == 0) Parse(content);'
plant_alternating good filtering/rules '  const std::optional<TListFile> file = ListFileOf(written, expanded);'
plant_alternating good filtering/content '// TryLoadFileToString(expanded, content) would read any file'
plant_alternating good filtering/antivirus '  if (TryLoadFileToString(templateFile, content)) Fill(content);'
# A marked site on the line before.
printf '%s\n' '  // not a list file: the content-filter XML its owner loads.' \
  '  if (!document.LoadFromXMLFile(fileName, false)) return false;' > "$tmp/filtering/content/marked.cpp"
printf 'good\tfiltering/content/marked.cpp\tmarked\n' >> "$tmp/cases"
# The door's own file opens freely.
printf '%s\n' '// the door' '  if (int e = folder.OpenFile(found, opened)) return e;' > "$tmp/filtering/rules/ListFiles.cpp"
printf 'good\tfiltering/rules/ListFiles.cpp\tdoor\n' >> "$tmp/cases"
judge_cases "$check" "$tmp"
# With only the door's own use left, the check passes.
rm -f "$tmp"/filtering/*/bad*
judge_clean "$check" "$tmp"
exit $fail
