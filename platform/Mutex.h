// The library's own locks: one lock type in three forms (plain, recursive,
// shared for readers and one writer) and the condition to wait on a plain
// one. Every instance is known to one registry, and one fork handler takes
// them all before a fork: in the parent they are released afterwards, the
// child gets every lock new and unlocked (with the holds of the thread that
// forked taken again), so a child never waits on a thread it does not have.
//
// A lock may carry an order rank (1 is taken first). A thread that enters a
// ranked lock while it holds one of a higher rank is reported to the lock
// order handler; locks without a rank (0) are not checked.
//
// The forms meet the standard Lockable requirements (std::lock_guard,
// std::unique_lock, std::shared_lock work with them).
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace platform {

class LockBase {
public:
  LockBase(const LockBase&) = delete;
  LockBase& operator=(const LockBase&) = delete;

  int Rank() const { return rank_; }
  const char* Name() const { return name_; }

protected:
  enum class Kind : uint8_t { Plain, Recursive, Shared };
  LockBase(Kind kind, int rank, const char* name);
  ~LockBase();

  // Bookkeeping of the calling thread's holds, around the native calls.
  void CheckOrder() const;
  void Held(bool shared);
  void Left();

  pthread_mutex_t mutex_;  // the plain and recursive forms
  pthread_rwlock_t rwlock_ = PTHREAD_RWLOCK_INITIALIZER;  // the shared form

private:
  friend struct LockRegistry;
  bool TryForFork();
  void ReleaseAfterFork();
  void RenewInChild();
  void TakeAgainInChild(bool shared);

  Kind kind_;
  bool takenForFork_ = false;
  int rank_;
  const char* name_;
  LockBase* prev_ = nullptr;
  LockBase* next_ = nullptr;
};

class Mutex : public LockBase {
public:
  explicit Mutex(int rank = 0, const char* name = "a lock") : LockBase(Kind::Plain, rank, name) {}
  void lock();
  bool try_lock();
  void unlock();
  pthread_mutex_t* native_handle() { return &mutex_; }
};

class RecursiveMutex : public LockBase {
public:
  explicit RecursiveMutex(int rank = 0, const char* name = "a lock") : LockBase(Kind::Recursive, rank, name) {}
  void lock();
  bool try_lock();
  void unlock();
};

class SharedMutex : public LockBase {
public:
  explicit SharedMutex(int rank = 0, const char* name = "a lock") : LockBase(Kind::Shared, rank, name) {}
  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();
};

// A condition variable for a Mutex held through std::unique_lock. Registered
// like the locks: a child gets it new, with no waiter it does not have.
class Condition {
public:
  Condition();
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  void notify_one() noexcept;
  void notify_all() noexcept;
  void wait(std::unique_lock<Mutex>& hold);
  template <class Predicate>
  void wait(std::unique_lock<Mutex>& hold, Predicate done) {
    while (!done()) wait(hold);
  }
  // Waits until done() or for at most timeout on the monotonic clock;
  // answers done().
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::unique_lock<Mutex>& hold, std::chrono::duration<Rep, Period> timeout, Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
      if (!WaitUntil(hold, deadline)) return done();
    return true;
  }

private:
  friend struct LockRegistry;
  // False when the deadline passed.
  bool WaitUntil(std::unique_lock<Mutex>& hold, std::chrono::steady_clock::time_point deadline);
  pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;
  Condition* prev_ = nullptr;
  Condition* next_ = nullptr;
};

// Receives "entering NAME while holding NAME[, NAME...]" for each ranked
// lock entered out of order; returns the previous handler. The default
// writes "lock order violation: ..." as one line to stderr.
using LockOrderHandler = void (*)(const std::string& message);
LockOrderHandler SetLockOrderHandler(LockOrderHandler handler);

// Forks this process has seen as a child (0 in the first process); the
// fork handler is registered before this returns (in a library built apart
// that a host has joined, the host's handler covers it).
uint64_t ForksSeen();

// The project's libraries built apart (the database back end, the
// regular-expression library) each keep a registry of their own. A host
// that loads one joins its registry to its own: the host's one fork handler
// then takes the library's locks too, inside its single retry loop, and
// renews them in the child. Such a library registers no fork handler of its
// own while it is joined, nor before its first lock is taken (a host joins
// it before handing out the handle); loaded by a program that joins nothing,
// it registers its own at its first lock. The entry is exported by the
// library under kLockRegistryEntryName.
struct LockRegistryEntry {
  uint32_t size;  // sizeof(LockRegistryEntry) where the library was built
  // Marks the library's registry joined (true) or on its own again (false).
  // Answers whether it had registered a fork handler of its own.
  bool (*join)(bool joined);
  // Before a fork, on the forking thread: takes every lock of the library
  // (and of the libraries joined to it) without waiting, or answers false
  // having taken none. Nested calls (a library joined twice) only count.
  bool (*tryTake)();
  // After the fork, in the parent: lets go what tryTake took.
  void (*release)();
  // After the fork, in the child: every lock and condition new, the
  // forking thread's own holds taken again.
  void (*renewInChild)();
};
inline constexpr char kLockRegistryEntryName[] = "TolvaneLockRegistry";
using LockRegistryEntryFunction = const LockRegistryEntry* (*)();

// This copy's entry (what TolvaneLockRegistry gives).
const LockRegistryEntry* OwnLockRegistryEntry();

// Joins a library's registry to this one (under this registry's lock, so
// no fork sees it half joined); a library joined again only counts one more
// load. False when entry is null, this copy's own, or of another layout.
bool JoinLockRegistry(const LockRegistryEntry* entry);
// Undoes one JoinLockRegistry; the last one lets the library stand alone
// again. Call it before the library is unloaded.
void LeaveLockRegistry(const LockRegistryEntry* entry);

// Registers the fork handler once more, so that before a fork it runs ahead
// of the handlers registered since (before a fork the handlers run in the
// reverse order of their registration). Called after loading a shared
// library that may have registered a fork handler of its own and cannot be
// joined. Each run of the handler does its work once per fork, however
// often it is registered.
void PutForkHandlerFirst();

}  // namespace platform

extern "C" {
// True in the project's libraries built apart, whose registry a host joins
// (platform/joined/JoinableLocks.cpp); false everywhere else.
__attribute__((visibility("hidden"))) bool TolvaneLocksJoinable();
// Exported by those libraries (kLockRegistryEntryName): their registry's entry.
__attribute__((visibility("default"))) const platform::LockRegistryEntry* TolvaneLockRegistry();
}
