#!/usr/bin/env bash
# The lock-type door check on a small tree: a lock, condition or semaphore
# of any type but the library's own is named, in library code and in
# programs, however it is spelled (qualified, brought in by a using, behind
# an alias, a POSIX or C11 one); the lock type itself, the guards over it,
# the standard headers, members named "mutex", comments, strings, tests,
# benchmarks and the lock type's own files pass; the libraries built apart
# (the database back end, the regular-expression library) are the
# project's own code and are read like the rest. Each case is a file of its own, so one run shows them all.
set -u
check=$1/scripts/doors/lock-type.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/delivery/queue" "$tmp/core" "$tmp/tools" "$tmp/platform/regex" "$tmp/db" "$tmp/tests/core" "$tmp/bench"
n=0
plant() { plant_alternating "$@"; }  # plant bad|good FOLDER LINE
# Bypasses.
plant bad delivery/queue 'std::mutex g_queueMutex;'
plant bad core '  std::array<std::recursive_mutex, kGlobalLockCount> locks;'
plant bad core 'std::shared_mutex gListMu;'
plant bad core '  mutable std::timed_mutex mu_;'
plant bad delivery/queue '  std::condition_variable_any cv_;'
plant bad delivery/queue '  std::condition_variable done;'
plant bad core '  std::lock_guard<std::mutex> hold(mu);'
plant bad core 'typedef std::recursive_mutex TLock;'
plant bad core 'using TLock = std::mutex;'
plant bad core 'using std::mutex;'
plant bad core '  static mutex m;'
plant bad core '  std::unique_lock<mutex> hold(m);'
plant bad core '  recursive_mutex turn;'
plant bad core '  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;'
plant bad core '  pthread_mutex_lock(&mu);'
plant bad core 'typedef pthread_rwlock_t TListLock;'
plant bad core '  pthread_spinlock_t spin;'
plant bad core '  pthread_cond_t ready;'
plant bad core '  static mtx_t lock;'
plant bad core '  sem_t slots;'
plant bad core '  std::counting_semaphore<8> slots{8};'
plant bad tools 'std::mutex g_logMutex;'
plant bad platform '  static auto* mu = new std::mutex;'
plant bad platform/regex '  std::shared_mutex mu;'
plant bad platform/regex '  pthread_rwlock_t tableLock = PTHREAD_RWLOCK_INITIALIZER;'
plant bad db '  std::mutex connectionMu;'
plant bad core 'std::atomic<std::shared_ptr<TNotificationSockets>> g_sockets;'
plant bad core '  static std::atomic< std::weak_ptr<const TSettings> > current;'
# The lock type, guards over it, headers, names and the exempt places.
plant good core 'platform::Mutex g_queueMutex;'
plant good core '  std::array<platform::RecursiveMutex, kGlobalLockCount> locks;'
plant good core '  std::lock_guard<platform::Mutex> hold(mu);'
plant good core '  std::shared_lock<platform::SharedMutex> read(gListMu);'
plant good core '  platform::Condition done;'
plant good core 'platform::SharedSlot<const TAntispamSettings> current;'
plant good core 'std::atomic<std::uint64_t> counter{0};'
plant good core '#include <mutex>'
plant good core '#include <shared_mutex>'
plant good core '  std::lock_guard lock(t.mutex);'
plant good core '  platform::Mutex mutex;'
plant good core '  std::call_once(once, Load);'
plant good core '// a std::mutex would not do here'
plant good core '  Run();  // not std::mutex'
plant good core '  Log("std::mutex held");'
plant good tests/core '  std::mutex mu_;'
plant good bench '  std::condition_variable ready;'
plant good platform/regex '  platform::SharedMutex mu{0, "the pattern table"};'
plant good db '  std::lock_guard<platform::Mutex> g(gPoolMu);'
# The lock type's own files.
printf '%s\n' '// the lock type' '  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;' > "$tmp/platform/Mutex.cpp"
printf '%s\t%s\t%s\n' good platform/Mutex.cpp 'the lock type' >> "$tmp/cases"
printf '%s\n' '// the lock type' '  pthread_mutex_t mutex_;' > "$tmp/platform/Mutex.h"
printf '%s\t%s\t%s\n' good platform/Mutex.h 'the lock type' >> "$tmp/cases"
judge_cases "$check" "$tmp"
# With only the lock type and its uses, the check passes.
find "$tmp" -name 'bad*' -delete
judge_clean "$check" "$tmp"
exit $fail
