#!/usr/bin/env bash
# The copy-folder door as a type: CopyMessageToFolder writes only into a
# TCopyFolder, which HolderCopyFolder (a holder's folder, judged) and
# AdministratorCopyFolder (named as the administrator's) alone make. Every
# bypass below is compiled against the project's own headers and the
# compiler must refuse each: a folder given as text, a TCopyFolder made
# from text or from braces, the maybe-folder of the judge used unopened. A
# control that copies through both makers must compile, so a broken include
# path cannot pass for a refusal. One source holds the control and the
# bypasses, each in a namespace of its own: one compile; each bypass's
# lines must hold an error that names the folder's type or the copy, the
# control's lines none.
set -u
root=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
src=$tmp/doors.cpp
cat >"$src" <<'HEAD'
#include <optional>
#include <string>
#include <vector>
#include "core/FileBelow.h"
#include "delivery/storage/MailboxStorage.h"
HEAD
lines() { wc -l <"$src"; }

control_first=$(($(lines) + 1))
cat >>"$src" <<'GOOD'
namespace control {
bool Control(const TMessageFilePath& file, const std::string& item, const std::string& own,
             const std::vector<std::string>& server) {
  const std::optional<TCopyFolder> folder = HolderCopyFolder(item, own, "/mail/", server);
  if (folder && !CopyMessageToFolder(file, *folder, "", true, ".tmp", false)) return false;
  const TCopyFolder archive = AdministratorCopyFolder("/archive/");
  return CopyMessageToFolder(file, archive, "", true, ".tmp", false) && !archive.Name().empty();
}
}  // namespace control
GOOD
control_last=$(lines)

n=0
: >"$tmp/cases"
refused() {  # refused WHAT BODY: BODY must be refused for the folder's type
  n=$((n + 1))
  local first=$(($(lines) + 1))
  printf 'namespace bypass%d {\n%s\n}\n' "$n" "$2" >>"$src"
  printf '%s\t%s\t%s\n' "$first" "$(lines)" "$1" >>"$tmp/cases"
}

refused "a holder's folder item given as text" '
void F(const TMessageFilePath& file, const std::string& item) { CopyMessageToFolder(file, item, "", true, ".tmp", false); }'
refused "a folder given as a literal" '
void F(const std::string& file) { CopyMessageToFolder(file, "/mail/other/", "", true, ".tmp", false); }'
refused "a copy folder made from text" '
TCopyFolder F(const std::string& item) { return TCopyFolder(item); }'
refused "a copy folder made from braces" '
TCopyFolder F(const std::string& item) { return TCopyFolder{item}; }'
refused "a copy folder converted from text" '
void F(const TMessageFilePath& file, const std::string& item) {
  const TCopyFolder folder = item;
  CopyMessageToFolder(file, folder, "", true, ".tmp", false);
}'
refused "the judge's answer used without looking at it" '
void F(const TMessageFilePath& file, const std::string& item, const std::vector<std::string>& server) {
  CopyMessageToFolder(file, HolderCopyFolder(item, "/mail/me/", "/mail/", server), "", true, ".tmp", false);
}'

c++ -std=c++20 -fsyntax-only -I"$root" -I"$root/include" "$src" >"$tmp/log" 2>&1
# The diagnostics on the source's own lines: LINE<TAB>TEXT.
sed -n "s|^$src:\([0-9]*\):[0-9]*: \(.*\)|\1\t\2|p" "$tmp/log" >"$tmp/at"
within() { awk -F'\t' -v a="$1" -v b="$2" '$1 >= a && $1 <= b' "$tmp/at"; }
if grep -q "fatal error" "$tmp/log" || within "$control_first" "$control_last" | grep -q "error:"; then
  echo "FAIL: the control did not compile: $(grep -m5 "error" "$tmp/log")"
  exit 1
fi
while IFS=$'\t' read -r first last what; do
  if ! within "$first" "$last" | grep -Eq "error: .*(TCopyFolder|CopyMessageToFolder)"; then
    echo "FAIL: not refused for the folder's type: $what: $(within "$first" "$last" | head -3)"
    fail=1
  fi
done <"$tmp/cases"
[ $fail = 0 ] || exit 1
exit 0
