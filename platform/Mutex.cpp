// The library's lock type, its registry and the process's one fork handler.
#include "platform/Mutex.h"

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <system_error>
#include <utility>

namespace platform {

namespace {

const pthread_mutex_t kFreshPlainMutex = PTHREAD_MUTEX_INITIALIZER;
const pthread_mutex_t kFreshRecursiveMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
const pthread_rwlock_t kFreshRwlock = PTHREAD_RWLOCK_INITIALIZER;
const pthread_cond_t kFreshCondition = PTHREAD_COND_INITIALIZER;

// What the calling thread holds: trivially destructible, so a finaliser
// that runs after the thread's own objects are gone may still lock. A
// thread that holds more distinct locks at once than there are slots keeps
// the rest untracked (no order check and no hold taken again in a child).
struct HeldLockSlot {
  LockBase* lock;
  uint32_t count;
  bool shared;
};
struct HeldLockTable {
  HeldLockSlot slots[48];
  uint32_t used;
};
thread_local HeldLockTable tHeldLocks{};

HeldLockSlot* FindHeldLock(const LockBase* lock) {
  for (uint32_t i = 0; i < tHeldLocks.used; ++i)
    if (tHeldLocks.slots[i].lock == lock) return &tHeldLocks.slots[i];
  return nullptr;
}

void WriteLockOrderLine(const std::string& message) {
  const std::string line = "lock order violation: " + message + "\n";
  std::fputs(line.c_str(), stderr);
}

std::atomic<LockOrderHandler> gLockOrderHandler{&WriteLockOrderLine};
std::atomic<uint64_t> gForksSeen{0};

// Set on the forking thread between the own handler's work before a fork
// and its work after it: the handler may be registered more than once, and
// only its first run of each phase acts.
thread_local bool tPreparedForFork = false;

// How often the forking thread has been asked to take this registry's locks
// for the current fork: by the own handler and by each host that joined it
// (a library joined by two hosts, or one it loaded itself that joined back,
// is asked more than once). The first asking takes them, the last letting
// go releases or renews them.
thread_local unsigned tForkDepth = 0;

// Set when a host asked for the locks the own handler had already taken for
// this fork (the host joined this registry while the fork began): the host
// then owns them, may let them go while it tries again, and lets them go
// after the fork; the own handler leaves them alone.
thread_local bool tTakenOverByHost = false;

// Set once this copy needs no more checks before a lock is taken: its own
// fork handler is registered, or a host has joined it.
std::atomic<bool> gForkHandlerSettled{false};

void ThrowLockError(int rc) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "lock");
}

}  // namespace

// The registry: every lock and condition alive, the ranked locks first by
// rank, then the others in the order they were made. Its own mutex is the
// one native lock outside the lock type.
// The registries of libraries built apart that joined this one, with the
// number of loads each is joined for.
struct JoinedRegistry {
  const LockRegistryEntry* entry;
  unsigned loads;
  JoinedRegistry* next;
};

struct LockRegistry {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  LockBase* first = nullptr;
  LockBase* last = nullptr;
  Condition* conditions = nullptr;
  JoinedRegistry* joined = nullptr;
  // The hosts this registry is joined to; while there is one, the own
  // handler (if registered at all) leaves the work to theirs.
  std::atomic<unsigned> hosts{0};
  std::atomic<bool> ownHandler{false};

  // The own fork handler.
  static void Prepare();
  static void Parent();
  static void Child();
  void RegisterOwnHandler();

  // One attempt to take every lock (each joined registry's, then this
  // one's) for a fork, waiting for none; on failure none stays taken.
  // forHost: asked by a host that joined this registry.
  bool TryTakeForFork(bool forHost);
  void ReleaseForFork();
  void RenewForFork();

  void Add(LockBase* lock);
  void Remove(LockBase* lock);
  void Add(Condition* cond);
  void Remove(Condition* cond);
};

namespace {

// Never destroyed: a lock of a finaliser may still leave the registry. A
// library built apart that a host joins registers no handler as it is
// made: the host joins it before anyone else may take one of its locks, and
// the first lock taken while nothing joined it registers its own handler.
LockRegistry& Registry() {
  static LockRegistry* registry = [] {
    auto* r = new LockRegistry;
    if (!TolvaneLocksJoinable()) r->RegisterOwnHandler();
    return r;
  }();
  return *registry;
}

// Before a lock is taken: a copy that nothing joined registers its own
// handler (once).
void SettleForkHandler() {
  LockRegistry& r = Registry();
  if (r.hosts.load() == 0) r.RegisterOwnHandler();
  gForkHandlerSettled.store(true);
}

inline void BeforeTakingALock() {
  if (!gForkHandlerSettled.load(std::memory_order_acquire)) SettleForkHandler();
}

// A short pause between two attempts of the fork handler.
void PauseBeforeNextAttempt(unsigned attempt) {
  if (attempt < 64) {
    sched_yield();
    return;
  }
  const timespec pause{0, 100'000};
  nanosleep(&pause, nullptr);
}

}  // namespace

void LockRegistry::Add(LockBase* lock) {
  pthread_mutex_lock(&mu);
  if (lock->rank_ == 0) {
    lock->prev_ = last;
    if (last)
      last->next_ = lock;
    else
      first = lock;
    last = lock;
  } else {
    // Before the first unranked lock or the first of a higher rank.
    LockBase* after = nullptr;
    LockBase* before = first;
    while (before && before->rank_ != 0 && before->rank_ <= lock->rank_) {
      after = before;
      before = before->next_;
    }
    lock->prev_ = after;
    lock->next_ = before;
    if (after)
      after->next_ = lock;
    else
      first = lock;
    if (before)
      before->prev_ = lock;
    else
      last = lock;
  }
  pthread_mutex_unlock(&mu);
}

void LockRegistry::Remove(LockBase* lock) {
  pthread_mutex_lock(&mu);
  if (lock->prev_)
    lock->prev_->next_ = lock->next_;
  else
    first = lock->next_;
  if (lock->next_)
    lock->next_->prev_ = lock->prev_;
  else
    last = lock->prev_;
  pthread_mutex_unlock(&mu);
}

void LockRegistry::Add(Condition* cond) {
  pthread_mutex_lock(&mu);
  cond->next_ = conditions;
  if (conditions) conditions->prev_ = cond;
  conditions = cond;
  pthread_mutex_unlock(&mu);
}

void LockRegistry::Remove(Condition* cond) {
  pthread_mutex_lock(&mu);
  if (cond->prev_)
    cond->prev_->next_ = cond->next_;
  else
    conditions = cond->next_;
  if (cond->next_) cond->next_->prev_ = cond->prev_;
  pthread_mutex_unlock(&mu);
}

void LockRegistry::RegisterOwnHandler() {
  static const bool registered = [this] {
    pthread_atfork(&LockRegistry::Prepare, &LockRegistry::Parent, &LockRegistry::Child);
    ownHandler.store(true);
    return true;
  }();
  (void)registered;
}

// Takes the locks of each joined registry, then every lock of this one in
// the registry's order, except those the forking thread holds itself. It
// never waits for a lock while it holds another: when one is busy it lets
// all go and answers false, so no nesting of locks by another thread,
// whatever its order or whichever registry each lock is in, can deadlock
// the retry loop.
//
// The joined registries come first: one whose own handler had taken its
// locks before it was joined (the join came while the fork began) gives
// them over here, and a refusal among ours then lets them go too, so a
// thread that holds one of ours while it waits for one of the library's
// gets it and moves on.
bool LockRegistry::TryTakeForFork(bool forHost) {
  if (tForkDepth > 0) {
    if (forHost && tPreparedForFork && !tTakenOverByHost)
      tTakenOverByHost = true;
    else
      ++tForkDepth;
    return true;
  }
  if (pthread_mutex_trylock(&mu) != 0) return false;
  JoinedRegistry* refused = nullptr;
  for (JoinedRegistry* j = joined; j; j = j->next)
    if (!j->entry->tryTake()) {
      refused = j;
      break;
    }
  LockBase* busy = nullptr;
  if (!refused) {
    for (LockBase* l = first; l; l = l->next_) {
      if (FindHeldLock(l)) continue;
      if (!l->TryForFork()) {
        busy = l;
        break;
      }
    }
    if (!busy) {
      tForkDepth = 1;
      return true;  // the registry and the locks stay held over the fork
    }
    for (LockBase* l = first; l != busy; l = l->next_) l->ReleaseAfterFork();
  }
  for (JoinedRegistry* j = joined; j != refused; j = j->next) j->entry->release();
  pthread_mutex_unlock(&mu);
  return false;
}

void LockRegistry::ReleaseForFork() {
  if (tForkDepth == 0 || --tForkDepth > 0) return;
  for (JoinedRegistry* j = joined; j; j = j->next) j->entry->release();
  for (LockBase* l = first; l; l = l->next_) l->ReleaseAfterFork();
  pthread_mutex_unlock(&mu);
}

// In the child only the forking thread runs: every lock and condition is
// made new, and what that thread held it holds again. Native locks are not
// unlocked here, since a recursive or shared one checks its owner's thread
// id, which the child's thread does not have.
void LockRegistry::RenewForFork() {
  if (tForkDepth == 0 || --tForkDepth > 0) return;
  gForksSeen.fetch_add(1);
  for (LockBase* l = first; l; l = l->next_) l->RenewInChild();
  for (Condition* c = conditions; c; c = c->next_) c->cond_ = kFreshCondition;
  for (uint32_t i = 0; i < tHeldLocks.used; ++i) {
    const HeldLockSlot& s = tHeldLocks.slots[i];
    for (uint32_t n = 0; n < s.count; ++n) s.lock->TakeAgainInChild(s.shared);
  }
  for (JoinedRegistry* j = joined; j; j = j->next) j->entry->renewInChild();
  mu = kFreshPlainMutex;
}

// The own handler: one retry loop over every lock of the process's project
// code this registry reaches. A registry joined to a host leaves it to the
// host's handler. The fork then waits until no other thread is inside any
// of those locks.
void LockRegistry::Prepare() {
  if (tPreparedForFork) return;
  LockRegistry& r = Registry();
  if (r.hosts.load() > 0) return;
  for (unsigned attempt = 0;; ++attempt) {
    if (r.TryTakeForFork(false)) {
      tPreparedForFork = true;
      return;
    }
    PauseBeforeNextAttempt(attempt);
  }
}

void LockRegistry::Parent() {
  if (!tPreparedForFork) return;
  tPreparedForFork = false;
  if (std::exchange(tTakenOverByHost, false)) return;
  Registry().ReleaseForFork();
}

void LockRegistry::Child() {
  if (!tPreparedForFork) return;
  tPreparedForFork = false;
  if (std::exchange(tTakenOverByHost, false)) return;
  Registry().RenewForFork();
}

namespace {

// What this copy gives a host that joins it.
bool JoinEntry(bool join) {
  LockRegistry& r = Registry();
  if (join) {
    r.hosts.fetch_add(1);
    gForkHandlerSettled.store(true);
  } else if (r.hosts.fetch_sub(1) == 1 && !r.ownHandler.load()) {
    gForkHandlerSettled.store(false);
  }
  return r.ownHandler.load();
}
bool TryTakeEntry() { return Registry().TryTakeForFork(true); }
void ReleaseEntry() { Registry().ReleaseForFork(); }
void RenewEntry() { Registry().RenewForFork(); }

const LockRegistryEntry kOwnEntry{sizeof(LockRegistryEntry), &JoinEntry, &TryTakeEntry, &ReleaseEntry, &RenewEntry};

}  // namespace

const LockRegistryEntry* OwnLockRegistryEntry() { return &kOwnEntry; }

bool JoinLockRegistry(const LockRegistryEntry* entry) {
  if (!entry || entry == &kOwnEntry || entry->size != sizeof(LockRegistryEntry)) return false;
  auto* node = new JoinedRegistry{entry, 1, nullptr};
  LockRegistry& r = Registry();
  pthread_mutex_lock(&r.mu);
  for (JoinedRegistry* j = r.joined; j; j = j->next)
    if (j->entry == entry) {
      ++j->loads;
      pthread_mutex_unlock(&r.mu);
      delete node;
      return true;
    }
  entry->join(true);
  node->next = r.joined;
  r.joined = node;
  pthread_mutex_unlock(&r.mu);
  return true;
}

void LeaveLockRegistry(const LockRegistryEntry* entry) {
  if (!entry) return;
  LockRegistry& r = Registry();
  JoinedRegistry* gone = nullptr;
  pthread_mutex_lock(&r.mu);
  for (JoinedRegistry** at = &r.joined; *at; at = &(*at)->next) {
    if ((*at)->entry != entry) continue;
    if (--(*at)->loads == 0) {
      gone = *at;
      *at = gone->next;
      entry->join(false);
    }
    break;
  }
  pthread_mutex_unlock(&r.mu);
  delete gone;
}

// ---- The lock type

LockBase::LockBase(Kind kind, int rank, const char* name)
    : mutex_(kind == Kind::Recursive ? kFreshRecursiveMutex : kFreshPlainMutex),
      kind_(kind),
      rank_(rank),
      name_(name) {
  Registry().Add(this);
}

LockBase::~LockBase() { Registry().Remove(this); }

void LockBase::CheckOrder() const {
  if (rank_ == 0 || FindHeldLock(this)) return;
  std::string held;
  for (uint32_t i = 0; i < tHeldLocks.used; ++i) {
    const LockBase* other = tHeldLocks.slots[i].lock;
    if (other->rank_ > rank_) held += (held.empty() ? "" : ", ") + std::string(other->name_);
  }
  if (held.empty()) return;
  if (LockOrderHandler handler = gLockOrderHandler.load()) handler("entering " + std::string(name_) + " while holding " + held);
}

void LockBase::Held(bool shared) {
  if (HeldLockSlot* s = FindHeldLock(this)) {
    ++s->count;
    return;
  }
  if (tHeldLocks.used < sizeof tHeldLocks.slots / sizeof tHeldLocks.slots[0])
    tHeldLocks.slots[tHeldLocks.used++] = {this, 1, shared};
}

void LockBase::Left() {
  HeldLockSlot* s = FindHeldLock(this);
  if (!s || --s->count > 0) return;
  *s = tHeldLocks.slots[--tHeldLocks.used];
}

bool LockBase::TryForFork() {
  takenForFork_ = (kind_ == Kind::Shared ? pthread_rwlock_trywrlock(&rwlock_) : pthread_mutex_trylock(&mutex_)) == 0;
  return takenForFork_;
}

void LockBase::ReleaseAfterFork() {
  if (!takenForFork_) return;
  takenForFork_ = false;
  if (kind_ == Kind::Shared)
    pthread_rwlock_unlock(&rwlock_);
  else
    pthread_mutex_unlock(&mutex_);
}

void LockBase::RenewInChild() {
  takenForFork_ = false;
  if (kind_ == Kind::Shared)
    rwlock_ = kFreshRwlock;
  else
    mutex_ = kind_ == Kind::Recursive ? kFreshRecursiveMutex : kFreshPlainMutex;
}

void LockBase::TakeAgainInChild(bool shared) {
  if (kind_ != Kind::Shared)
    pthread_mutex_lock(&mutex_);
  else if (shared)
    pthread_rwlock_rdlock(&rwlock_);
  else
    pthread_rwlock_wrlock(&rwlock_);
}

void Mutex::lock() {
  BeforeTakingALock();
  CheckOrder();
  ThrowLockError(pthread_mutex_lock(&mutex_));
  Held(false);
}

bool Mutex::try_lock() {
  BeforeTakingALock();
  if (pthread_mutex_trylock(&mutex_) != 0) return false;
  Held(false);
  return true;
}

void Mutex::unlock() {
  Left();
  pthread_mutex_unlock(&mutex_);
}

void RecursiveMutex::lock() {
  BeforeTakingALock();
  CheckOrder();
  ThrowLockError(pthread_mutex_lock(&mutex_));
  Held(false);
}

bool RecursiveMutex::try_lock() {
  BeforeTakingALock();
  if (pthread_mutex_trylock(&mutex_) != 0) return false;
  Held(false);
  return true;
}

void RecursiveMutex::unlock() {
  Left();
  pthread_mutex_unlock(&mutex_);
}

void SharedMutex::lock() {
  BeforeTakingALock();
  CheckOrder();
  ThrowLockError(pthread_rwlock_wrlock(&rwlock_));
  Held(false);
}

bool SharedMutex::try_lock() {
  BeforeTakingALock();
  if (pthread_rwlock_trywrlock(&rwlock_) != 0) return false;
  Held(false);
  return true;
}

void SharedMutex::unlock() {
  Left();
  pthread_rwlock_unlock(&rwlock_);
}

void SharedMutex::lock_shared() {
  BeforeTakingALock();
  CheckOrder();
  int rc;
  while ((rc = pthread_rwlock_rdlock(&rwlock_)) == EAGAIN) sched_yield();
  ThrowLockError(rc);
  Held(true);
}

bool SharedMutex::try_lock_shared() {
  BeforeTakingALock();
  if (pthread_rwlock_tryrdlock(&rwlock_) != 0) return false;
  Held(true);
  return true;
}

void SharedMutex::unlock_shared() {
  Left();
  pthread_rwlock_unlock(&rwlock_);
}

// ---- Conditions

Condition::Condition() { Registry().Add(this); }

Condition::~Condition() { Registry().Remove(this); }

void Condition::notify_one() noexcept { pthread_cond_signal(&cond_); }

void Condition::notify_all() noexcept { pthread_cond_broadcast(&cond_); }

void Condition::wait(std::unique_lock<Mutex>& hold) { pthread_cond_wait(&cond_, hold.mutex()->native_handle()); }

bool Condition::WaitUntil(std::unique_lock<Mutex>& hold, std::chrono::steady_clock::time_point deadline) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  timespec at{};
  at.tv_sec = static_cast<time_t>(since / 1'000'000'000);
  at.tv_nsec = static_cast<long>(since % 1'000'000'000);
  return pthread_cond_clockwait(&cond_, hold.mutex()->native_handle(), CLOCK_MONOTONIC, &at) != ETIMEDOUT;
}

// ---- Order handler and forks

LockOrderHandler SetLockOrderHandler(LockOrderHandler handler) {
  return gLockOrderHandler.exchange(handler ? handler : &WriteLockOrderLine);
}

void PutForkHandlerFirst() {
  LockRegistry& r = Registry();
  // A copy that a host joined keeps the work in the host's handler.
  if (!r.ownHandler.load()) return;
  pthread_atfork(&LockRegistry::Prepare, &LockRegistry::Parent, &LockRegistry::Child);
}

uint64_t ForksSeen() {
  BeforeTakingALock();
  Registry();
  return gForksSeen.load();
}

}  // namespace platform

// Everywhere but in the libraries built apart (platform/joined/JoinableLocks.cpp).
extern "C" __attribute__((weak)) bool TolvaneLocksJoinable() { return false; }
