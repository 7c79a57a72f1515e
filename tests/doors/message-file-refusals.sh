#!/usr/bin/env bash
# The message-file door check on a small tree: a file created, opened for
# writing, renamed, linked, copied or appended to in a queue folder, as a
# queue claim's message or as a context's message file is named, also
# through a name made from such a place or made a message file in the same
# function, and through a function that writes its parameter; the writer's
# own routines, reads, writes elsewhere, marked copies and comments pass;
# and the door's friends kept in their places. Each case is a file of its
# own, so one run of the check shows them all.
set -u
check=$1/scripts/doors/message-file.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/delivery/queue" "$tmp/delivery/lists" "$tmp/filtering" "$tmp/core" "$tmp/api" "$tmp/mailer"
folders=(delivery/queue delivery/lists filtering core api mailer)
n=0
plant() {  # plant bad|good LINE [FIRST [THIRD]]: FIRST (a comment unless given), LINE, THIRD
  n=$((n + 1))
  local file=${folders[$((n % ${#folders[@]}))]}/$1$n.cpp
  printf '%s\n' "${3-// what the file is}" "$2" "${4-}" > "$tmp/$file"
  printf '%s\t%s\t%s\n' "$1" "$file" "$2" >> "$tmp/cases"
}
# Bypasses: the destination on the line ...
plant bad '  file.Open(GetOutgoingQueueDir() + n, false, platform::FileAccess::ReadWrite, platform::FileCreate::CreateNew);'
plant bad '  if (!CreateFileWithUniqueName(GetIncomingQueueDir(), ".tmp", out, name)) return;'
plant bad '  platform::MoveFileNoReplace(platform::LinuxPath(claim.linuxMessage), target);'
plant bad '  CopyFileByName(source, c.Get(L::kMessageFile), false, false);'
plant bad '  ::link(from.c_str(), (GetRetryQueueDir() + n).c_str());'
plant bad '  ok = AppendFileToFile(name, c_.Get(L::kMessageFile));'
plant bad '  std::filesystem::copy_file(src, LinuxForm(GetIncomingQueueDir()) + n);'
plant bad '  const int fd = open((GetIncomingQueueDir() + n).c_str(), O_WRONLY | O_CREAT, 0600);'
plant bad '  FILE* f = fopen(claim.message.c_str(), "ab");'
plant bad '  platform::MoveFile(tmp, TMessageFileDoor::Text(part.messageFile), false);'
# ... or a queue folder's text built again from the settings.
plant bad '  SaveStringToFile(text, MailDir() + "_incoming\\" + path.FileName(), false);'
plant bad '  CopyFileByName(src, GetPathOverrides().retryDir + n, false, false);'
# ... or a name made from it, or made a message file, in the same function.
plant bad '  rename(tmp.c_str(), (folder + n).c_str());' '  const std::string folder = GetOutgoingQueueDir();'
plant bad '  if (platform::CopyFile(from, inQueue(name), true) != 0) return e;' \
  '  auto inQueue = [&folderLx](const std::string& n) { return folderLx + n; }' \
  '  const std::string folderLx = MakePrivateFolder(GetIncomingQueueDir());'
plant bad '  SaveStringToFile(text, name, false);' '  const std::string name = MakeUniqueFileName(dir, ".tmp", false);' \
  '  batch.Set(TL::kMessageFile, name);'
plant bad '  if (!CreateFileWithUniqueName(temp, ".tmp", file, name)) return false;' '  std::string name;' \
  '  c.Set(L::kMessageFile, name);'
plant bad '  SaveStringToFile(text, target, false);' '  const std::string& target = TMessageFileDoor::Text(path);'
# The writer's routines, reads, other places, marked lines and comments.
plant good '  TMessageFileWriter::MoveNoReplace(platform::LinuxPath(claim.linuxMessage), target);'
plant good '  if (!out.CreateUnique(GetIncomingQueueDir(), ".tmp")) return false;'
plant good '  file.Open(c.Get(L::kMessageFile), false, platform::FileAccess::Read, platform::FileCreate::OpenExisting);'
plant good '  CopyFileByName(c.Get(L::kMessageFile), archive, false, false);  // not into a queue: an archive copy'
plant good '  CopyFileByName(c.Get(L::kMessageFile), archive, false, false);' '  // not into a queue: an archive copy'
plant good '// CopyFileByName(a, c.Get(L::kMessageFile), false, false);'
plant good '  CopyFileByName(TMessageFileDoor::Text(path), archive, false, false);  // not into a queue: an archive copy'
plant good '  const std::string subject = GetHeaderFromFile(TMessageFileDoor::Text(path), "Subject: ");'
plant good '  SaveStringToFile(text, GetConfigDir() + "x.cfg", false);'
plant good '  if (!CreateFileWithUniqueName(temp, ".tmp", file, name)) return false;' '}' \
  '  c.Set(L::kMessageFile, other);'
# One step across functions: helpers (names of their own, so the check is
# shown to work by shape) whose parameter, or a name made from it, reaches a
# write; a call that hands one of them a destination in that position is
# named. A helper that only reads, joins a name, or writes another of its
# parameters passes it; so does the writer's own routine.
cat > "$tmp/delivery/queue/helpers.cpp" <<'HELPERS'
// helpers that write where their caller says
bool StashBytes(const std::string& where, const std::string& text) {
  return SaveStringToFile(text, where, false);
}

int ShiftInto(const std::string& from, const std::string& spot) {
  const std::string full = spot + ".x";
  return platform::MoveFileNoReplace(from, full, false);
}

void PourCopy(int mode, const std::string& src,
              const std::string& dst) {
  CopyFileByName(src, dst, mode != 0, false);
}

int TStasher::Put(const platform::LinuxPath& target) { return platform::MoveFileNoReplace(held_, target); }

void Mixed(const std::string& label, const std::string& target) {
  Note(label);
  SaveStringToFile("x", target, false);
}

bool PeekAt(const std::string& path) {
  platform::File f;
  return f.Open(path, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) == 0;
}

std::string Joined(const std::string& dir, const std::string& n) { return dir + n; }
HELPERS
printf '%s\n' '// the writer' \
  'int TMessageFileWriter::Place(const std::string& target) { return platform::MoveFile(name_, target, false); }' \
  > "$tmp/core/MessageFileWriter.cpp"
plant bad '  StashBytes(GetIncomingQueueDir() + n, text);'
plant bad '  if (ShiftInto(tmp, GetOutgoingQueueDir() + n) != 0) return false;'
plant bad '  PourCopy(1, src, c.Get(L::kMessageFile));'
plant bad '  stasher.Put(platform::LinuxPath(claim.linuxStem + ".tmp"));'
plant bad '  if (!StashBytes(spot, text)) return false;' '  const std::string spot = GetRetryQueueDir() + n;'
plant bad '  PourCopy(0, src, GetIncomingQueueDir() +' '// a call cut at the line end' '      n);'
plant bad '  ShiftInto(name, made);' '  std::string made;' '  c.Set(L::kMessageFile, made);'
plant good '  StashBytes(GetConfigDir() + "x.cfg", text);'
plant good '  PourCopy(1, c.Get(L::kMessageFile), archive);  // not into a queue: an archive copy'
plant good '  ShiftInto(c.Get(L::kMessageFile), kept);' '  // not into a queue: kept beside the mailbox'
plant good '  Mixed(GetIncomingQueueDir(), other);'
plant good '  PeekAt(c.Get(L::kMessageFile));'
plant good '  const std::string at = Joined(GetIncomingQueueDir(), n);'
plant good '  writer.Place(GetIncomingQueueDir() + n);'
# The door's friends in their places: the queue's text helper in the
# queue's units only, the tests' names in none of these folders, no
# friend's class defined again, no editor route of one's own.
plant_alternating bad delivery/lists '  const std::string& name = TQueuePathText::Text(c.Get(L::kMessageFile));'
plant_alternating good delivery/queue '  const std::string& folder = TQueuePathText::Text(GetIncomingQueueDir());'
plant_alternating bad filtering '  return TMessageFileTestNames::Text(path);'
plant_alternating bad filtering 'class TQueuePathText {'
plant_alternating bad delivery/lists 'struct TMessageFileField : platform::ShortStringField {'
plant_alternating bad filtering 'template <> bool EditMessageFileCopy<TLeak>(TMessageFilePath& path, TLeak&& leak) {'
# The named hand-offs and the writer's Adopt only where they are listed.
plant_alternating bad delivery/lists '  const std::string name = MessageFileForProgram(c.Get(L::kMessageFile));'
plant_alternating bad filtering '  part.file = MessageFileAsPartFile(path);'
plant_alternating bad delivery/lists '  c.Set(L::kMessageFile, TMessageFileWriter::Adopt(name));'
plant_alternating bad filtering '  const std::string copy = out.EditCopyName();'
mkdir -p "$tmp/filtering/content"
printf '%s\n' '// a listed hand-off' '  words.push_back(MessageFileForProgram(MessageFileOf(context)));' \
  > "$tmp/filtering/content/ContentFilters.cpp"
printf 'good\tfiltering/content/ContentFilters.cpp\ta listed hand-off\n' >> "$tmp/cases"
# The editor route hands its editor the text of the message file: called
# only where it is listed, and there a raw write into the editor's argument
# is named, the editor's own edit through the writer passes.
plant_alternating bad filtering '  EditMessageFileCopy(path, [&](std::string& file) { return SaveStringToFile("x", file, false); });'
printf '%s\n' '  EditMessageFileCopy(path_, [&](std::string& file) {' '    return SaveStringToFile(text, file, false);' '  });' \
  > "$tmp/delivery/lists/ListDistribution.cpp"
printf 'bad\tdelivery/lists/ListDistribution.cpp\ta raw write into the editor route s argument\n' >> "$tmp/cases"
mkdir -p "$tmp/delivery/hooks"
printf '%s\n' '  return EditMessageFileCopy(path, [&](std::string& file) {' '    return SetMessageHeader(file, name, value, true, true);' '  });' \
  > "$tmp/delivery/hooks/SpamVerdictEntries.cpp"
printf 'good\tdelivery/hooks/SpamVerdictEntries.cpp\tan edit through the writer on the editor route\n' >> "$tmp/cases"
judge_cases "$check" "$tmp"
# The writer itself creates and moves such files: the check passes it.
printf '%s\n' '// the writer' \
  '  return file_.Open(GetIncomingQueueDir() + n, false, platform::FileAccess::ReadWrite, platform::FileCreate::CreateNew);' \
  > "$tmp/core/MessageFileWriter.cpp"
find "$tmp" -name 'bad*' -delete
rm "$tmp/delivery/lists/ListDistribution.cpp"
judge_clean "$check" "$tmp"
exit $fail
