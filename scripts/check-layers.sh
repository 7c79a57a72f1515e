#!/usr/bin/env bash
# Fails when a folder includes a header of a folder above it, when a
# sub-folder of delivery/ or filtering/ includes a header of a sub-folder
# not below it, or when code outside platform/ includes a POSIX system
# header directly.
set -u
root=${1:-.}
cd "$root" || exit 2
# db/ is the database back end (db.so), a module the server loads at run time:
# it builds on core/ and nothing includes it.
declare -A rank=([platform]=0 [foundation]=1 [core]=2 [api]=3 [delivery]=3 [filtering]=3 [mailer]=3 [db]=3)
# Which folders each folder may include (besides itself). Delivery and
# filtering reach each other only through core's hook table.
declare -A allowed=(
  [platform]="platform"
  [foundation]="platform foundation"
  [core]="platform foundation core"
  [api]="platform foundation core api delivery filtering"
  [delivery]="platform foundation core delivery"
  [filtering]="platform foundation core filtering"
  [mailer]="platform foundation core mailer"
  [db]="platform foundation core db"
)
# The floors of the sub-folders of delivery/ and filtering/ (delivery/README.md,
# filtering/README.md): a file includes the headers of its own sub-folder and
# of sub-folders on lower floors only. Every source of these two folders lives
# in one of them.
declare -A floor=(
  [delivery/context]=0 [delivery/statistics]=0
  [delivery/storage]=1
  [delivery/queue]=2
  [delivery/accounts]=3
  [delivery/lists]=4 [delivery/collection]=4 [delivery/hooks]=4
  [filtering/auth]=0 [filtering/settings]=0 [filtering/antivirus]=0
  [filtering/bayes]=1 [filtering/challenge]=1 [filtering/classifiers]=1
  [filtering/record]=2 [filtering/spamrules]=2
  [filtering/antispam]=3
  [filtering/content]=4
  [filtering/rules]=5
)
# The includes that run up a floor all the same, each with its reason.
declare -A upward=(
  # A directive in a text writes the header block of a system message.
  ["delivery/context/SystemVariables.cpp delivery/queue/SystemMessages.h"]=1
  # The delivery entry hands each recipient to the account dispatcher and to
  # forwarding: a generated message reaches accounts as any other does.
  ["delivery/queue/MessageDelivery.cpp delivery/accounts/AccountHandlers.h"]=1
  ["delivery/queue/MessageDelivery.cpp delivery/accounts/Forwarding.h"]=1
  # System messages to "xmpp:" and "sms:" targets go out as notifications.
  ["delivery/queue/SystemMessageSender.cpp delivery/accounts/NotificationAccounts.h"]=1
  # The queue's workers wait for the list threads before they stop.
  ["delivery/queue/IncomingQueue.cpp delivery/lists/ListThread.h"]=1
  # A forward that fails adds the address to its list's removal file.
  ["delivery/accounts/Forwarding.cpp delivery/lists/ListRemoval.h"]=1
  # A mailbox store asks the queue entry's journal whether its recipient
  # was done on an earlier try, and records that it is done now.
  ["delivery/storage/MailboxStorage.cpp delivery/queue/EntryJournal.h"]=1
  # A list-file comparison is matched on the list file made from the text as
  # written and as expanded, so the file that is opened is the one judged.
  ["filtering/content/ContentFilters.cpp filtering/rules/PatternLists.h"]=1
  # The body scan charges each pattern's match to the message's one budget.
  ["filtering/record/ContentFilterRecord.cpp filtering/spamrules/RegEx.h"]=1
)
shopt -s globstar nullglob
bad=0
for dir in "${!allowed[@]}"; do
  [ -d "$dir" ] || continue
  files=("$dir"/**/*.h "$dir"/**/*.cpp)
  [ ${#files[@]} -gt 0 ] || continue
  while IFS= read -r line; do
    file=${line%%:*}
    [[ $line =~ \#include[[:space:]]*\"([^/\"]+)/ ]] || continue
    inc=${BASH_REMATCH[1]}
    [ -n "${rank[$inc]+x}" ] || continue
    case " ${allowed[$dir]} " in *" $inc "*) ;; *) echo "layer violation: $line"; bad=1; continue ;; esac
    [ "$inc" = "$dir" ] || continue
    case $dir in delivery | filtering) ;; *) continue ;; esac
    # Within delivery/ and filtering/: the sub-folders' floors.
    from=${file%/*}
    [ -n "${floor[$from]+x}" ] || continue  # named below
    [[ $line =~ \#include[[:space:]]*\"([^\"]+)\" ]] || continue
    header=${BASH_REMATCH[1]}
    to=${header%/*}
    [ "$to" = "$from" ] && continue
    if [ -z "${floor[$to]+x}" ]; then
      echo "layer violation: $line (no sub-folder of $dir/)"; bad=1; continue
    fi
    [ "${floor[$to]}" -lt "${floor[$from]}" ] && continue
    [ -n "${upward["$file $header"]+x}" ] && continue
    echo "layer violation: $line (floor ${floor[$to]} from floor ${floor[$from]})"; bad=1
  done < <(grep -HnE '#include[[:space:]]*"[a-z]+/' "${files[@]}")
done
# Every source of delivery/ and filtering/ is in one of their sub-folders.
for file in {delivery,filtering}/**/*.{h,cpp}; do
  [ -n "${floor[${file%/*}]+x}" ] && continue
  echo "layer violation: $file is outside the sub-folders of ${file%%/*}/"; bad=1
done
# POSIX calls live in platform/ only.
sources=({foundation,core,db,api,delivery,filtering,mailer}/**/*.{h,cpp})
shopt -u globstar nullglob
if [ ${#sources[@]} -gt 0 ] && grep -nE '#include[[:space:]]*<(unistd|fcntl|dirent|sys/[a-z]+|dlfcn|spawn|pwd|grp|security/[a-z_]+)\.h>' \
     "${sources[@]}"; then
  echo "system header outside platform/"; bad=1
fi
[ $bad = 0 ] && echo "layering ok"
exit $bad
