#!/usr/bin/env bash
# Door: a thread start. Every thread of the library and its programs is
# started through the thread owner (platform::OwnedThread, or a
# platform::ThreadGroup of them, in platform/OwnedThread.h), which joins a
# thread only in the process that started it and never drops a handle whose
# thread may still run. The owner's type holds that for its own threads;
# what the compiler cannot refuse is a thread started some other way. So
# this check names, outside comments and outside the owner's own file
# (platform/OwnedThread.cpp) and the tests and benchmarks:
#  - std::thread or std::jthread named (its members, as std::thread::id,
#    pass);
#  - a call of pthread_create, or of std::async.
# Prints "door violation: FILE:LINE: WHY" for each and exits 1, else 0.
set -u
root=${1:-.}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/tree-sources.sh"
cd "$root" || exit 2
files=()
while IFS= read -r file; do files+=("$file"); done < <(tree_sources | grep -v '^platform/OwnedThread\.cpp$')
[ ${#files[@]} -eq 0 ] && exit 0
awk '
  {
    line = $0
    # Comments: a whole-line comment, else what follows " //".
    if (line ~ /^[ \t]*(\/\/|\/\*|\*( |\/|$))/) next
    sub(/[ \t]\/\/.*$/, "", line)
    if (line ~ /(^|[^A-Za-z0-9_:])std::j?thread([^A-Za-z0-9_:]|$)/) {
      printf "door violation: %s:%d: a thread of its own (start it through platform::OwnedThread or ThreadGroup)\n", FILENAME, FNR
      bad = 1
    } else if (line ~ /(^|[^A-Za-z0-9_:])(pthread_create|std::async)[ \t]*\(/) {
      printf "door violation: %s:%d: a thread started by hand (start it through platform::OwnedThread or ThreadGroup)\n", FILENAME, FNR
      bad = 1
    }
  }
  END { exit bad }' "${files[@]}"
