#!/usr/bin/env bash
# The message-file door check on the editors of a queued message: in them a
# raw write is named whatever it writes to (a file opened for writing, a
# Write on a platform::File declared anywhere in the file or handed in, a
# header rewriter or the signing that writes a file itself, a stream, a
# rename); the writer's appends, reads, a marked working copy and comments
# pass. Each editor holds one case (its line 2), so two trees show them all.
set -u
check=$1/scripts/doors/message-file.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
plant_editor() {  # plant_editor TREE bad|good FILE LINE [FIRST [THIRD]]
  mkdir -p "$1/$(dirname "$3")"
  printf '%s\n' "${5-// what the file is}" "$4" "${6-}" > "$1/$3"
  printf '%s\t%s\t%s\n' "$2" "$3" "$4" >> "$1/cases"
}
a=$tmp/a
plant_editor "$a" bad delivery/context/MessageTextEdits.cpp \
  '    const bool ok = out_.Write(buffer_.data(), buffer_.size()) == 0;' '// a member declared after its use' \
  '  platform::File& out_;'
plant_editor "$a" bad delivery/context/MessageHeaderEdits.cpp \
  '    SetHeaderInMessageFile(source, name, value, true, target, false, false, result);'
plant_editor "$a" bad delivery/context/MessageFormatChecks.cpp \
  '  if (out.Open(target, false, platform::FileAccess::Write, platform::FileCreate::CreateNew) != 0) return false;'
plant_editor "$a" bad delivery/context/SystemVariables.cpp '  std::ofstream out(name, std::ios::binary);'
plant_editor "$a" bad filtering/auth/DomainKeysUnit.cpp \
  '  BuildDKIMSignatureOfMessage(source, message, selector, domain, signedFile, true, {}, -1, 0, 1, key);'
plant_editor "$a" bad filtering/spamrules/SpamRuleRun.cpp '  if (platform::ReplaceFile(name, false, out) != 0) return;'
plant_editor "$a" bad filtering/antivirus/InfectedPartRemoval.cpp '  platform::MoveFile(temp, messageFile, false);'
judge_cases "$check" "$a"
[ $fail = 0 ] || status=1
b=$tmp/b
plant_editor "$b" good delivery/context/MessageTextEdits.cpp \
  '    const bool ok = out_.AppendAsStored(buffer_.data(), buffer_.size());' '// the writer' \
  '  TMessageFileWriter& out_;'
plant_editor "$b" good delivery/context/MessageHeaderEdits.cpp \
  '    SetHeaderInMessageFile(source, name, value, true, target, false, false, result);' \
  '    // not into a queue: the working copy in the temporary folder'
plant_editor "$b" good delivery/context/MessageFormatChecks.cpp \
  '  if (in.Open(name, false, platform::FileAccess::Read, platform::FileCreate::OpenExisting) != 0) return false;'
plant_editor "$b" good delivery/context/SystemVariables.cpp '// platform::ReplaceFile(name, false, text);'
plant_editor "$b" good filtering/antivirus/InfectedPartRemoval.cpp \
  '  ok = TMessageFileWriter::MoveOver(s.out.file.Name(), messageFile) == 0;'
plant_editor "$b" bad filtering/auth/DomainKeysUnit.cpp '  return sink.Write(text.data(), text.size()) == 0;' \
  'bool Sign(platform::File& sink, const std::string& text) {' '}'
plant_editor "$b" bad filtering/spamrules/SpamRuleRun.cpp '  FILE* f = fopen(name.c_str(), "wb");'
judge_cases "$check" "$b"
[ $fail = 0 ] || status=1
# The editors with their writer, reads and marked copies only: the check
# passes.
rm "$b/filtering/auth/DomainKeysUnit.cpp" "$b/filtering/spamrules/SpamRuleRun.cpp"
fail=0
judge_clean "$check" "$b"
[ $fail = 0 ] || status=1
exit $status
