#!/usr/bin/env bash
# Door: message data written into a generated message (a system message, a
# reply, a report, a notice) before it is queued or spooled. Such data is
# an SMTPData, which only SMTPDataText makes (foundation/MimeUnit.h), and
# it is written by WriteSMTPData; the type refuses raw bytes at that
# writer. What the compiler cannot refuse is a raw write on the same file
# next to it. So in the folders below, in a file that composes a generated
# message (it calls one of its header writers: WriteSystemMessageHeaders,
# SystemMessageHeaders, SystemMessageHeaderText, WriteTemplateMessage, or
# hands data to SendGeneratedMessage), this check names, outside comments,
# every raw write: a Write method, FileRecWrite, fwrite or write. The
# Base64 file encoders pass (their lines hold no "." and end in CR LF). A
# write of something that is not message data (an index beside the
# message) passes when its line, or the line above, says
# "not message data:" and why.
# Prints "door violation: FILE:LINE: WHY" for each and exits 1, else 0.
set -u
root=${1:-.}
cd "$root" || exit 2
folders=(delivery filtering core api)
files=()
while IFS= read -r file; do files+=("$file"); done < <(
  for f in "${folders[@]}"; do [ -d "$f" ] && find "$f" -type f \( -name '*.cpp' -o -name '*.h' \); done | sort)
[ ${#files[@]} -eq 0 ] && exit 0
composers=()
for f in "${files[@]}"; do
  if sed -e 's|^[ \t]*//.*$||' -e 's|[ \t]//.*$||' "$f" |
    grep -qE '(^|[^A-Za-z0-9_])(WriteSystemMessageHeaders|SystemMessageHeaders|SystemMessageHeaderText|WriteTemplateMessage|SendGeneratedMessage)[ \t]*\('; then
    composers+=("$f")
  fi
done
[ ${#composers[@]} -eq 0 ] && exit 0
awk '
  FNR == 1 { marked = 0 }
  {
    line = $0
    mark = line ~ /not message data:/
    if (line ~ /^[ \t]*\/\//) { marked = mark; next }
    sub(/[ \t]\/\/.*$/, "", line)
    if ((line ~ /(\.|->)Write[ \t]*\(/ || line ~ /(^|[^A-Za-z0-9_])(FileRecWrite|fwrite|write)[ \t]*\(/) &&
        !mark && !marked) {
      printf "door violation: %s:%d: raw bytes written into a generated message (use WriteSMTPData with SMTPDataText)\n", FILENAME, FNR
      bad = 1
    }
    marked = 0
  }
  END { exit bad }' "${composers[@]}"
