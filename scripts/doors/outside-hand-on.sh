#!/usr/bin/env bash
# Door: a hand-on that leaves no message in a mailbox or a queue, made while
# a queue entry is delivered: an executable account's program run, an
# instant message, a text message, an archive copy. Each is made in one
# place, which asks the entry's journal first and records it after, so a
# later try of the entry does not make it again:
#  - a program run: RunAccountExecutable (delivery/accounts/ExecutableAccounts.cpp);
#  - an instant or text message: SendIMNotificationToService and
#    SendSMSNotificationToService (delivery/accounts/NotificationAccounts.cpp);
#  - an archive copy: ArchiveMessageCopy (delivery/storage/MailboxStorage.cpp),
#    the one reader of the archive root (setting 154);
#  - a content filter action's program, library or URL call:
#    RunExternalFilterAction (filtering/content/ContentFilters.cpp), through
#    the RunOnceForEntry hook; the same file runs a filter condition's
#    program, whose exit code is the condition's value on every try.
# Callers reach them through those routines. What the compiler cannot refuse
# is a delivery or filtering file that makes such a hand-on itself, so this
# check names, in delivery/ and filtering/ outside comments and outside the
# file of each door:
#  - a call of RunProgramAndWait (in filtering/, outside ContentFilters.cpp);
#  - in filtering/, a call of ExecuteExternalFilter, the external call that
#    answers a condition, outside ContentFilters.cpp (an action calls
#    RunExternalFilterAction; its declaration passes);
#  - a call of SendInstantMessage, or the text-message request ("SMSHTTP");
#  - the archive root read: a constant of 154, or 154 given to a setting
#    reader.
# Prints "door violation: FILE:LINE: WHY" for each and exits 1, else 0.
set -u
root=${1:-.}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/tree-sources.sh"
cd "$root" || exit 2
files=()
while IFS= read -r file; do files+=("$file"); done < <(tree_sources | grep -E '^(delivery|filtering)/')
[ ${#files[@]} -eq 0 ] && exit 0
awk '
  {
    line = $0
    # Comments: a whole-line comment, else what follows " //".
    if (line ~ /^[ \t]*(\/\/|\/\*|\*( |\/|$))/) next
    sub(/[ \t]\/\/.*$/, "", line)
    why = ""
    filtering = FILENAME ~ /^filtering\//
    filterDoor = FILENAME == "filtering/content/ContentFilters.cpp"
    if (line ~ /(^|[^A-Za-z0-9_])RunProgramAndWait[ \t]*\(/ && FILENAME != "delivery/accounts/ExecutableAccounts.cpp" &&
        !filterDoor)
      why = filtering ? "a program run by hand (a filter action runs it through RunExternalFilterAction, which asks the queue entry'"'"'s journal)" \
                      : "a program run by hand (run it through RunAccountExecutable, which asks the queue entry'"'"'s journal)"
    else if (filtering && !filterDoor && line ~ /(^|[^A-Za-z0-9_])ExecuteExternalFilter[ \t]*\(/ &&
             line !~ /^[ \t]*bool[ \t]+ExecuteExternalFilter[ \t]*\(/)
      why = "a filter'"'"'s external call by hand (an action makes it through RunExternalFilterAction, which asks the queue entry'"'"'s journal)"
    else if ((line ~ /(^|[^A-Za-z0-9_])SendInstantMessage[ \t]*\(/ || line ~ /"SMSHTTP"/) &&
             FILENAME != "delivery/accounts/NotificationAccounts.cpp")
      why = "an instant or text message sent by hand (send it through SendIMNotification or SendSMSNotification, which ask the queue entry'"'"'s journal)"
    else if ((line ~ /(=|\{)[ \t]*154[ \t]*[;,)}]/ || line ~ /Config[A-Za-z]*[ \t]*\([ \t]*154[ \t]*\)/) &&
             FILENAME != "delivery/storage/MailboxStorage.cpp")
      why = "the archive root read outside the archive copy (copy through ArchiveMessageCopy, which asks the queue entry'"'"'s journal)"
    if (why != "") {
      printf "door violation: %s:%d: %s\n", FILENAME, FNR, why
      bad = 1
    }
  }
  END { exit bad }' "${files[@]}"
