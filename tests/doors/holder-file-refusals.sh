#!/usr/bin/env bash
# The holder-file door check on a small tree: a file opened or read beside
# the account holder's autoreply text other than through ReadFileBelow is
# named, wherever the file stands; a site that says why it opens no file the
# holder names, the door's own file, comments, and files that never read
# the text pass. Each case is a file of its own, so one run of the check
# shows them all.
set -u
check=$1/scripts/doors/holder-file.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/delivery/accounts" "$tmp/api" "$tmp/core" "$tmp/filtering/rules"
n=0
reads='  const std::string text = U::kResponderText.Get(account);'
# plant KIND FOLDER LINE: a file holding a comment, LINE, then a read of the
# holder's text (a .cpp and a .h in turn); the case is line 2.
plant() {
  n=$((n + 1))
  local file=$2/$1$n.cpp
  [ $((n % 2)) = 0 ] && file=$2/$1$n.h
  printf '%s\n' "// what the file is" "$3" "$reads" > "$tmp/$file"
  printf '%s\t%s\t%s\n' "$1" "$file" "$3" >> "$tmp/cases"
}
# Bypasses: the name the holder wrote opened as it stands.
plant bad delivery/accounts '  if (!TryLoadFileToString(messagePart, text)) text.clear();'
plant bad api '  const std::string body = LoadFileToString(GetConfigDir() + part);'
plant bad delivery/accounts '  LoadSideFile(part, text);'
plant bad core '  if (f.Open(part, false, platform::FileAccess::Read, mode) == 0) {'
plant bad filtering/rules '  rc = file.OpenNoFollow(part, false, platform::FileAccess::Read, create);'
plant bad delivery/accounts '  std::ifstream in(platform::ToLinuxPath(part));'
plant bad api '  FILE* f = fopen(part.c_str(), "rb");'
plant bad delivery/accounts '  folder.OpenFileBelow(part, file);'
plant bad core '  const int fd = ::open(part.c_str(), O_RDONLY);'
plant bad delivery/accounts '  TryLoadFileLines(part, lines);'
plant bad delivery/accounts '  CopyFileByName(part, folder + "copy.txt", false, false);'
plant bad api '  const int64_t size = GetFileSizeByName(part, false);'
plant bad delivery/accounts '  if (FileExistsByName(part, false)) found = part;'
plant bad core '  MoveFileByName(part, folder + "x", false);'
plant bad delivery/accounts '  platform::GetFileInfo(part, false, info);'
# Sites that say why, the door's own use, comments.
plant good delivery/accounts '  LoadSideFile(folder + kNoRespondFile, content);  // not a holder'"'"'s file: a fixed name in its folder'
plant good delivery/accounts '  if (ReadFileBelow(file, text, kMax) == 0) return text;'
plant good api '  const std::optional<TFileBelow> file = FileBelow(folder, part);'
plant good delivery/accounts '  if (!LoadDomainByName(domain, record.bytes)) return std::string();'
plant good delivery/accounts '// TryLoadFileToString(part, text) would read any file'
# A file that never reads the holder's text is not this door's.
printf '%s\n' '// a template' '  if (TryLoadFileToString(templateFile, content)) Fill(content);' > "$tmp/delivery/accounts/other.cpp"
printf 'good\tdelivery/accounts/other.cpp\tno text\n' >> "$tmp/cases"
# The text named only in a comment does not make a file the door's.
printf '%s\n' '// reads U::kResponderText.Get(account) elsewhere' '  TryLoadFileToString(name, content);' > "$tmp/core/comment.cpp"
printf 'good\tcore/comment.cpp\tcomment only\n' >> "$tmp/cases"
# A marked site on the line before.
printf '%s\n' '  // not a holder'"'"'s file: respond.dat, a fixed name in the account'"'"'s folder.' \
  '  int err = file.OpenNoFollow(name, false, access, create);' "$reads" > "$tmp/delivery/accounts/marked.cpp"
printf 'good\tdelivery/accounts/marked.cpp\tmarked\n' >> "$tmp/cases"
# The door's own file opens freely.
printf '%s\n' '// the door' '  if (int e = folder.OpenFile(found, opened)) return e;' "$reads" > "$tmp/core/FileBelow.cpp"
printf 'good\tcore/FileBelow.cpp\tdoor\n' >> "$tmp/cases"
judge_cases "$check" "$tmp"
# With only the door's own use left, the check passes.
rm -f "$tmp"/*/bad* "$tmp"/*/*/bad*
judge_clean "$check" "$tmp"
exit $fail
