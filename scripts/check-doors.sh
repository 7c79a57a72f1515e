#!/usr/bin/env bash
# Runs every door check (scripts/doors/*.sh) on a source tree. A door is the
# one place an effect may happen (removing a queued message, writing message
# data into a queue, writing a header line, naming a file for a message part,
# keeping bytes from a remote peer, reading back a state file after a crash,
# reading a message's structure, starting a thread, the answer of a hand-on,
# a lock, a hand-on that leaves no message in a mailbox or a queue, a
# conversion through the zone rules, an automatic answer and its mark).
# Where the compiler cannot refuse a site that skips its door, a check here
# does: each prints "door violation: FILE:LINE: WHY" for such a site and
# exits 1. Exits 1 when any check failed.
set -u
# The checks match source bytes against ASCII patterns: the C locale names
# the same lines several times faster than a UTF-8 one.
export LC_ALL=C
root=${1:-.}
here=$(cd "$(dirname "$0")" && pwd)
shopt -s nullglob
bad=0
for check in "$here"/doors/*.sh; do
  bash "$check" "$root" || bad=1
done
exit $bad
