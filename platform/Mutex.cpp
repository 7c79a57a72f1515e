// The library's lock type, its registry and the process's one fork handler.
#include "platform/Mutex.h"

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <system_error>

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

// Set on the forking thread between the handler's work before a fork and
// its work after it: the handler may be registered more than once, and
// only its first run of each phase acts.
thread_local bool tPreparedForFork = false;

void ThrowLockError(int rc) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "lock");
}

}  // namespace

// The registry: every lock and condition alive, the ranked locks first by
// rank, then the others in the order they were made. Its own mutex is the
// one native lock outside the lock type.
struct LockRegistry {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  LockBase* first = nullptr;
  LockBase* last = nullptr;
  Condition* conditions = nullptr;

  static void Prepare();
  static void Parent();
  static void Child();

  void Add(LockBase* lock);
  void Remove(LockBase* lock);
  void Add(Condition* cond);
  void Remove(Condition* cond);
};

namespace {

// Never destroyed: a lock of a finaliser may still leave the registry.
LockRegistry& Registry() {
  static LockRegistry* registry = [] {
    auto* r = new LockRegistry;
    pthread_atfork(&LockRegistry::Prepare, &LockRegistry::Parent, &LockRegistry::Child);
    return r;
  }();
  return *registry;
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

// Takes every lock in the registry's order, except those the forking thread
// holds itself. It never waits for a lock while it holds another: when one
// is busy it lets all go and tries again, so no nesting of locks by another
// thread, whatever its order, can deadlock with it. The fork then waits
// until no other thread is inside any of the library's locks.
void LockRegistry::Prepare() {
  if (tPreparedForFork) return;
  LockRegistry& r = Registry();
  for (unsigned attempt = 0;; ++attempt) {
    pthread_mutex_lock(&r.mu);
    LockBase* busy = nullptr;
    for (LockBase* l = r.first; l; l = l->next_) {
      if (FindHeldLock(l)) continue;
      if (!l->TryForFork()) {
        busy = l;
        break;
      }
    }
    if (!busy) {
      tPreparedForFork = true;
      return;  // the registry and the locks stay held over the fork
    }
    for (LockBase* l = r.first; l != busy; l = l->next_) l->ReleaseAfterFork();
    pthread_mutex_unlock(&r.mu);
    PauseBeforeNextAttempt(attempt);
  }
}

void LockRegistry::Parent() {
  if (!tPreparedForFork) return;
  tPreparedForFork = false;
  LockRegistry& r = Registry();
  for (LockBase* l = r.first; l; l = l->next_) l->ReleaseAfterFork();
  pthread_mutex_unlock(&r.mu);
}

// In the child only the forking thread runs: every lock and condition is
// made new, and what that thread held it holds again. Native locks are not
// unlocked here, since a recursive or shared one checks its owner's thread
// id, which the child's thread does not have.
void LockRegistry::Child() {
  if (!tPreparedForFork) return;
  tPreparedForFork = false;
  gForksSeen.fetch_add(1);
  LockRegistry& r = Registry();
  for (LockBase* l = r.first; l; l = l->next_) l->RenewInChild();
  for (Condition* c = r.conditions; c; c = c->next_) c->cond_ = kFreshCondition;
  for (uint32_t i = 0; i < tHeldLocks.used; ++i) {
    const HeldLockSlot& s = tHeldLocks.slots[i];
    for (uint32_t n = 0; n < s.count; ++n) s.lock->TakeAgainInChild(s.shared);
  }
  r.mu = kFreshPlainMutex;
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
  CheckOrder();
  ThrowLockError(pthread_mutex_lock(&mutex_));
  Held(false);
}

bool Mutex::try_lock() {
  if (pthread_mutex_trylock(&mutex_) != 0) return false;
  Held(false);
  return true;
}

void Mutex::unlock() {
  Left();
  pthread_mutex_unlock(&mutex_);
}

void RecursiveMutex::lock() {
  CheckOrder();
  ThrowLockError(pthread_mutex_lock(&mutex_));
  Held(false);
}

bool RecursiveMutex::try_lock() {
  if (pthread_mutex_trylock(&mutex_) != 0) return false;
  Held(false);
  return true;
}

void RecursiveMutex::unlock() {
  Left();
  pthread_mutex_unlock(&mutex_);
}

void SharedMutex::lock() {
  CheckOrder();
  ThrowLockError(pthread_rwlock_wrlock(&rwlock_));
  Held(false);
}

bool SharedMutex::try_lock() {
  if (pthread_rwlock_trywrlock(&rwlock_) != 0) return false;
  Held(false);
  return true;
}

void SharedMutex::unlock() {
  Left();
  pthread_rwlock_unlock(&rwlock_);
}

void SharedMutex::lock_shared() {
  CheckOrder();
  int rc;
  while ((rc = pthread_rwlock_rdlock(&rwlock_)) == EAGAIN) sched_yield();
  ThrowLockError(rc);
  Held(true);
}

bool SharedMutex::try_lock_shared() {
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
  Registry();
  pthread_atfork(&LockRegistry::Prepare, &LockRegistry::Parent, &LockRegistry::Child);
}

uint64_t ForksSeen() {
  Registry();
  return gForksSeen.load();
}

}  // namespace platform
