#!/usr/bin/env bash
# The check of message data in generated messages on a small tree: in a
# file that composes a generated message, a raw write (a Write method,
# FileRecWrite, fwrite, write) is named; WriteSMTPData, the Base64
# encoders, a write marked as not message data, comments, and raw writes in
# a file that composes no generated message pass. Each case is a file of its
# own, so one run of the check shows them all.
set -u
check=$1/scripts/doors/smtp-data.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/delivery/sub" "$tmp/filtering" "$tmp/core" "$tmp/api"
n=0
folders=(delivery delivery/sub filtering core api)
plant() {  # plant bad|good LINE [COMPOSER]: a file that composes a message, then LINE
  n=$((n + 1))
  local file=${folders[$((n % ${#folders[@]}))]}/$1$n.cpp
  local composer=${3-  ok = WriteSystemMessageHeaders(out, from, to, subject, nullptr, false, false, true);}
  printf '%s\n' "// what the file is" "$2" "$composer" > "$tmp/$file"
  printf '%s\t%s\t%s\n' "$1" "$file" "$2" >> "$tmp/cases"
}
# Bypasses.
plant bad '  ok = out.Write(body.data(), body.size()) == 0;'
plant bad '  ok = ok && file->Write(text.data(), text.size()) == 0;'
plant bad '  FileRecWrite(f, text.data(), int64_t(text.size()));'
plant bad '  fwrite(text.data(), 1, text.size(), stream);'
plant bad '  ::write(fd, text.data(), text.size());'
plant bad '  out.Write(head.data(), head.size());  // not message' '  const std::string h = SystemMessageHeaders(a, b, c, nullptr, false, false, true);'
plant bad '  out.Write(rest.data(), rest.size());' '  return hooks.SendGeneratedMessage(s, f, t, subject, rest, t, 0);'
plant bad '  out.Write(t.data(), t.size());' '  text = NeighbourHooks().SystemMessageHeaderText(sender, to);'
plant bad '  out.Write(t.data(), t.size());' '  ok = WriteTemplateMessage(m, body, c, out, f, t, s, nullptr, false, false);'
# The door's own use, the encoders, marked writes, comments, other files.
plant good '  ok = WriteSMTPData(out, SMTPDataText(body, true).EndLine());'
plant good '  Base64EncodeOpenFileToRec(out, in, file);'
plant good '  file.Write(line.data(), line.size());  // not message data: an index line'
plant good '// out.Write(body.data(), body.size());'
plant good '  out.Write(body.data(), body.size());' '  const std::string h = ReportHeaders(a);  // not SystemMessageHeaders(a)'
printf '%s\n' "  // not message data: the list of names beside the message" \
  "  index.Write(line.data(), line.size());" "  ok = WriteSystemMessageHeaders(out, a, b, c, nullptr, false, false, true);" \
  > "$tmp/delivery/marked.cpp"
judge_cases "$check" "$tmp"
if grep -q "delivery/marked.cpp" <<<"$out"; then
  echo "FAIL: a write marked on the line above named: $out"
  fail=1
fi
# With only the door's own use, the check passes.
find "$tmp" -name 'bad*' -delete
judge_clean "$check" "$tmp"
exit $fail
