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
. "$(dirname "$0")/lib/compile-refusals.sh"
refusals_start "$1"
cat >"$src" <<'HEAD'
#include <optional>
#include <string>
#include <vector>
#include "core/FileBelow.h"
#include "delivery/storage/MailboxStorage.h"
HEAD

control <<'GOOD'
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

refusals_finish 'TCopyFolder|CopyMessageToFolder' "for the folder's type"
