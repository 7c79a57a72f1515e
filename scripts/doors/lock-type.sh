#!/usr/bin/env bash
# Door: a lock. The library's own locks are one lock type (platform::Mutex,
# RecursiveMutex and SharedMutex, with platform::Condition to wait on one,
# in platform/Mutex.h): every instance is registered, and the one fork
# handler takes them all before a fork and gives the child new ones. A lock
# of another type escapes that handler, so a forked child may wait for
# ever on a thread it does not have. So this check names, outside comments,
# outside the lock type's own files, the tests and the benchmarks (the
# libraries built apart, the database back end and the regular-expression
# library, are the project's own code and are read like the rest):
#  - a standard mutex, shared mutex, timed mutex, condition variable or
#    semaphore type (std::mutex, std::recursive_mutex, std::shared_mutex,
#    std::condition_variable, ...), qualified or not;
#  - a POSIX or C11 one (pthread_mutex_t, pthread_rwlock_t, pthread_spinlock_t,
#    pthread_cond_t and their calls and initialisers, mtx_t, cnd_t, sem_t);
#  - an atomic shared_ptr or weak_ptr, which holds a spin lock of its own
#    (platform::SharedSlot, platform/SharedSlot.h, is the lock type's form).
# Keyed on the type, so an alias of one is named where it is made.
# Prints "door violation: FILE:LINE: WHY" for each and exits 1, else 0.
set -u
root=${1:-.}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/tree-sources.sh"
cd "$root" || exit 2
files=()
while IFS= read -r file; do files+=("$file"); done < <(
  tree_sources | grep -vE '^platform/Mutex\.(cpp|h)$')
[ ${#files[@]} -eq 0 ] && exit 0
awk '
  BEGIN {
    std = "(recursive_|timed_|recursive_timed_|shared_|shared_timed_)?mutex|condition_variable(_any)?" \
          "|counting_semaphore|binary_semaphore"
    posix = "(pthread_(mutex|rwlock|spin|cond)[A-Za-z0-9_]*|PTHREAD_[A-Z_]*(MUTEX|RWLOCK|COND)_INITIALIZER[A-Z_]*" \
            "|mtx_[a-z]+|cnd_[a-z]+|sem_t|sem_(init|wait|post|timedwait|trywait|destroy))"
  }
  /^[ \t]*#[ \t]*include/ { next }
  {
    line = $0
    # Comments: a whole-line comment, else what follows " //".
    if (line ~ /^[ \t]*(\/\/|\/\*|\*( |\/|$))/) next
    sub(/[ \t]\/\/.*$/, "", line)
    # String literals say nothing about a type.
    gsub(/"([^"\\]|\\.)*"/, "\"\"", line)
    why = ""
    if (line ~ ("(^|[^A-Za-z0-9_])std::(" std ")([^A-Za-z0-9_]|$)"))
      why = "a standard lock or condition type"
    else if (line ~ ("(^|[^A-Za-z0-9_:.>])(recursive_mutex|timed_mutex|recursive_timed_mutex|shared_mutex" \
                     "|shared_timed_mutex|condition_variable|condition_variable_any|counting_semaphore" \
                     "|binary_semaphore)([^A-Za-z0-9_]|$)") ||
             line ~ /(^|[^A-Za-z0-9_:.>])mutex[ \t&*]+[A-Za-z_]/ ||
             line ~ /(lock_guard|unique_lock|scoped_lock|shared_lock)[ \t]*<[ \t]*mutex[ \t]*>/)
      why = "a standard lock or condition type named without std::"
    else if (line ~ ("(^|[^A-Za-z0-9_])" posix "([^A-Za-z0-9_]|$)"))
      why = "a POSIX or C11 lock, condition or semaphore"
    else if (line ~ /(^|[^A-Za-z0-9_])atomic[ \t]*<[ \t]*(std::)?(shared_ptr|weak_ptr)[ \t]*</)
      why = "an atomic shared_ptr, a spin lock of its own"
    if (why != "") {
      printf "door violation: %s:%d: %s (use platform::Mutex, RecursiveMutex, SharedMutex, Condition or SharedSlot)\n", \
             FILENAME, FNR, why
      bad = 1
    }
  }
  END { exit bad }' "${files[@]}"
