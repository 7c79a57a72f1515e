#!/usr/bin/env bash
# The part-file door check on a small tree: a file created, copied or moved
# in the antivirus folder outside the scan folder's own file is named unless
# it says why it is not a part file; reading, names that only look alike,
# comments and the door's own file pass. Each case is a file of its own, so
# one run of the check shows them all.
set -u
check=$1/scripts/doors/part-file.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/filtering/antivirus/sub"
n=0
plant() {  # plant bad|good LINE: a file holding a comment, then LINE
  n=$((n + 1))
  local file=filtering/antivirus/$1$n.cpp
  [ "$1" = bad ] && [ $((n % 2)) = 0 ] && file=filtering/antivirus/sub/$1$n.h
  printf '%s\n' "// what the file is" "$2" > "$tmp/$file"
  printf '%s\t%s\t%s\n' "$1" "$file" "$2" >> "$tmp/cases"
}
# Bypasses.
plant bad '  part.OpenNoFollow(folder + name, false, platform::FileAccess::Write, platform::FileCreate::CreateNew);'
plant bad '  f.Open(target, false, platform::FileAccess::Write, platform::FileCreate::CreateOrTruncate);'
plant bad '  f.Open(target, false, platform::FileAccess::ReadWrite, platform::FileCreate::OpenOrCreate);'
plant bad '  const std::string file = MakeUniqueFileName(temp, ".tmp", false);'
plant bad '  CreateFileWithUniqueName(folder, ".bin", out, name);'
plant bad '  CopyFileByName(p.file, folder + p.name, false, false);'
plant bad '  platform::CopyFile(in, platform::LinuxPath(target), true);'
plant bad '  platform::MoveFile(from, folder + name, false);'
plant bad '  SaveStringToFile(body, folder + name);'
plant bad '  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);'
plant bad '  FILE* f = fopen(path.c_str(), "wb");'
plant bad '  std::ofstream(folder + name) << body;'
plant bad '  mkstemp(pattern.data());'
plant bad '  if (!mkdtemp(buffer.data())) return;'
plant bad '  f.Open(name, false, FileAccess::Write, FileCreate::CreateNew);  // a comment after it'
# Reading, look-alikes, comments and a reason given.
plant good '  in.Open(file, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting);'
plant good '  const std::optional<TPartFile> file = folder.NewPartFile(out);'
plant good '// CopyFileByName(p.file, folder + p.name, false, false);'
plant good '  name = MakeUniqueFileStem(".tmp");  // a recorded name, no file'
plant good '  f.Open(report, false, FileAccess::Write, FileCreate::CreateOrTruncate);  // not a part file: the report'
plant good '  reader.ReopenFile(x);'
judge_cases "$check" "$tmp"
# A reason on the line before passes too; the door's own file is not read.
printf '%s\n' '// what the file is' '  // not a part file: the rewritten message.' \
  '  CreateFileWithUniqueName(folder, ".tmp", out, name);' > "$tmp/filtering/antivirus/reasoned.cpp"
printf '%s\n' '// the door' '  mkdtemp(buffer.data());' \
  '  f.OpenNoFollow(p, FileAccess::Write, FileCreate::CreateNew);' > "$tmp/filtering/antivirus/PartScanFolder.cpp"
rm -f "$tmp"/filtering/antivirus/bad* "$tmp"/filtering/antivirus/sub/bad*
judge_clean "$check" "$tmp"
exit $fail
