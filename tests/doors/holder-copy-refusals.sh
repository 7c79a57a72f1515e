#!/usr/bin/env bash
# The holder-copy door check on a small tree: an account holder's copy list
# (kCopyTo, kSentCopyTo) handed to the administrator's forms is named,
# wherever the file stands; the holder's own routine, the judged folder, a
# site that says why the list is the administrator's, comments, and files
# that never read the list pass. Each case is a file of its own, so one run
# of the check shows them all.
set -u
check=$1/scripts/doors/holder-copy.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/delivery/accounts" "$tmp/delivery/queue" "$tmp/api" "$tmp/core"
n=0
# plant KIND FOLDER LINE READ: a file holding a comment, LINE, then READ (a
# .cpp and a .h in turn); the case is line 2.
plant() {
  n=$((n + 1))
  local file=$2/$1$n.cpp
  [ $((n % 2)) = 0 ] && file=$2/$1$n.h
  printf '%s\n' "// what the file is" "$3" "$4" > "$tmp/$file"
  printf '%s\t%s\t%s\n' "$1" "$file" "$3" >> "$tmp/cases"
}
copy='  const std::string list = U::kCopyTo.Get(account);'
sent='  const std::string list = AU::kSentCopyTo.Get(account);'
# Bypasses: the holder's list copied as the administrator's.
plant bad delivery/queue '  CopyOrForwardMessage(&c, c.Get(L::kMessageFile), list, 0, false);' "$sent"
plant bad delivery/accounts '  CopyOrForwardMessage(&c, file, ExpandAccountCopyList(c, account, list), type, spam);' "$copy"
plant bad api '  NeighbourHooks().CopyOrForwardMessage(nullptr, file, list, 0, false);' "$copy"
plant bad delivery/accounts '  calls.copyOrForwardMessage = CopyOrForwardMessage;' "$copy"
plant bad core '  CopyMessageToFolder(file, AdministratorCopyFolder(GetMailboxPath(item, false, "")), "", true, ext, false);' "$sent"
plant bad delivery/accounts '  const TCopyFolder folder = AdministratorCopyFolder(item);' "$copy"
plant bad delivery/queue '  CopyOrForwardMessage (&c, file, list, 0, false);  // copied as written' "$sent"
# The holder's routine, the judged folder, a marked administrator's list,
# a comment.
plant good delivery/queue '  CopyOrForwardAccountList(c, account, sender, file, ExpandAccountCopyList(c, account, list), 0, false);' "$sent"
plant good delivery/accounts '  const std::optional<TCopyFolder> folder = HolderCopyFolder(item, own, MailRoot(), ServerOwnedFolders());' "$copy"
plant good delivery/accounts '  if (folder) CopyMessageToFolder(file, *folder, "", true, ext, false);' "$copy"
plant good delivery/accounts '  CopyOrForwardMessage(&c, file, list, 0, false);  // an administrator'"'"'s list: a route account'"'"'s' "$copy"
plant good core '// CopyOrForwardMessage(&c, file, list, 0, false) would take any folder' "$copy"
# A file that never reads a holder's copy list is not this door's: the
# spam lists, a route account's list, the moderator flag.
printf '%s\n' '// spam' '  CopyOrForwardMessage(nullptr, file, list, 0, true);' \
  '  const std::string list = RA::kCopyToSpam.Get(rec);' '  if (LS::kCopyToModerator.Get(list)) Send();' \
  > "$tmp/delivery/accounts/other.cpp"
printf 'good\tdelivery/accounts/other.cpp\tno holder list\n' >> "$tmp/cases"
# The list named only in a comment does not make a file the door's.
printf '%s\n' '// reads U::kCopyTo.Get(account) elsewhere' '  CopyOrForwardMessage(&c, file, list, 0, false);' \
  > "$tmp/core/comment.cpp"
printf 'good\tcore/comment.cpp\tcomment only\n' >> "$tmp/cases"
# A marked site on the line before.
printf '%s\n' '  if (!list.empty())  // an administrator'"'"'s list: setting 198, a route account'"'"'s' \
  '    CopyOrForwardMessage(&c, file, list, 0, false);' '  const std::string list = RA::kCopyTo.Get(account);' \
  > "$tmp/delivery/accounts/marked.cpp"
printf 'good\tdelivery/accounts/marked.cpp\tmarked\n' >> "$tmp/cases"
judge_cases "$check" "$tmp"
[ $fail = 0 ] || exit 1
# With only the door's own uses left, the check passes.
rm -f "$tmp"/delivery/*/bad* "$tmp"/api/bad* "$tmp"/core/bad*
judge_clean "$check" "$tmp"
exit $fail
