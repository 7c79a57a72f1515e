/*
 * Exercises the ranked global locks and the counting pool semaphores, both for keeping threads out
 * and for reporting locks taken in the wrong order. Violations go to one process-wide handler: a
 * global test environment installs one that fails the running test, and tests that invert the
 * order on purpose swap in a recorder for their own scope. Blocking is observed by running a
 * contender through std::async and waiting on its future, where a timeout means blocked and ready
 * means it got through. The lock table and numbered pools outlive a test, so state changed there
 * must be put back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"

namespace {

// In this test program every lock order inversion fails the running test,
// whichever unit's code caused it.
class LockOrderEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    SetLockOrderViolationHandler([](const std::string& message) {
      ADD_FAILURE() << "lock order violation: " << message;
    });
  }
};
// Namespace-scope initialisation registers the environment before RUN_ALL_TESTS, as gtest
// requires. Gtest owns the object and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const kLockOrderEnvironment =
    ::testing::AddGlobalTestEnvironment(new LockOrderEnvironment);

// Collects violations instead of failing, for the tests that cause them on
// purpose; puts the failing handler back afterwards.
class RecordedViolations {
public:
  // The handler captures this, so the object must stay in place until the destructor has swapped
  // the handler out.
  RecordedViolations() {
    previous_ = SetLockOrderViolationHandler([this](const std::string& m) {
      std::lock_guard<std::mutex> g(mu_);
      messages_.push_back(m);
    });
  }
  ~RecordedViolations() { SetLockOrderViolationHandler(previous_); }
  // Empties the list as well, so the next count covers only violations since this call.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(messages_, {});
  }

private:
  // Guards messages_, since the handler may run on whichever thread takes a lock.
  std::mutex mu_;
  std::vector<std::string> messages_;
  TLockOrderViolationHandler previous_;
};

// Used where a timeout is the expected result, so it is normally spent in full and is kept short.
constexpr auto kShortWait = std::chrono::milliseconds(50);
// Only an upper bound for waits that should succeed; wait_for returns as soon as the future is
// ready.
constexpr auto kLongWait = std::chrono::seconds(10);

TEST(GlobalLocksTest, OrderRanksFiveFirstAndSevenLast) {
  // The position in the array is the expected rank: lock 5 has rank 0, lock 0 has rank 1 and lock
  // 4 has rank 5.
  const uint8_t order[] = {5, 0, 1, 2, 3, 4, 6, 7};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(GlobalLockRank(order[i]), i);
  // An index outside the table gets 255, above every real rank.
  EXPECT_EQ(GlobalLockRank(8), 255);
}

TEST(GlobalLocksTest, DocumentedNestingsAreAccepted) {
  RecordedViolations v;
  // The settings loader inside Init: 5, then 0, then 0 again.
  EnterGlobalLock(5);
  EnterGlobalLock(0);
  EnterGlobalLock(0);
  // Logging from inside, and the database pool under lock 7.
  EnterGlobalLock(7);
  UseDatabasePool(true);
  UseDatabasePool(false);
  LeaveGlobalLock(7);
  // A table lock before a pool.
  UseDatabasePool(true);
  UseDatabasePool(false);
  // Re-entering a held lock is fine whatever else is held.
  EnterGlobalLock(4);
  // Lock 0 ranks below the held lock 4, yet this is accepted because the thread already holds lock
  // 0 twice.
  EnterGlobalLock(0);
  LeaveGlobalLock(0);
  LeaveGlobalLock(4);
  LeaveGlobalLock(0);
  LeaveGlobalLock(0);
  LeaveGlobalLock(5);
  EXPECT_TRUE(v.Take().empty());
}

TEST(GlobalLocksTest, InversionsAreReported) {
  RecordedViolations v;
  EnterGlobalLock(0);
  EnterGlobalLock(5);  // 5 while holding 0
  LeaveGlobalLock(5);
  LeaveGlobalLock(0);
  auto m = v.Take();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_NE(m[0].find("entering lock 5 while holding lock 0"), std::string::npos) << m[0];

  EnterGlobalLock(7);
  EnterGlobalLock(3);  // only logging runs under 7
  LeaveGlobalLock(3);
  UsePoolSemaphore(1, true);  // only the database pool may be taken under 7
  UsePoolSemaphore(1, false);
  LeaveGlobalLock(7);
  // One report for lock 3 and one for pool 1; the earlier Take removed the first inversion.
  EXPECT_EQ(v.Take().size(), 2u);

  UseDatabasePool(true);
  EnterGlobalLock(0);  // a table lock after the database pool
  LeaveGlobalLock(0);
  UseDatabasePool(false);
  m = v.Take();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_NE(m[0].find("database pool"), std::string::npos) << m[0];
}

TEST(GlobalLocksTest, DefaultHandlerWritesOneLineToStandardError) {
  // A null handler selects the default one, and the returned handler is kept so the failing one
  // can be restored.
  auto previous = SetLockOrderViolationHandler(nullptr);
  testing::internal::CaptureStderr();
  EnterGlobalLock(2);
  EnterGlobalLock(1);
  LeaveGlobalLock(1);
  LeaveGlobalLock(2);
  std::string err = testing::internal::GetCapturedStderr();
  SetLockOrderViolationHandler(previous);
  EXPECT_EQ(err, "lock order violation: entering lock 1 while holding lock 2\n");
}

TEST(GlobalLocksTest, LocksExcludeOtherThreadsAndAreRecursive) {
  EnterGlobalLock(2);
  EnterGlobalLock(2);
  // The async policy forces a real second thread; a deferred task would never start during
  // wait_for.
  auto other = std::async(std::launch::async, [] {
    EnterGlobalLock(2);
    LeaveGlobalLock(2);
  });
  LeaveGlobalLock(2);
  EXPECT_EQ(other.wait_for(kShortWait), std::future_status::timeout);  // still held once
  LeaveGlobalLock(2);
  EXPECT_EQ(other.wait_for(kLongWait), std::future_status::ready);
}

TEST(GlobalLocksTest, NothingHappensWhileTheTableDoesNotExist) {
  CreateGlobalLocks(false);
  EnterGlobalLock(3);  // skipped
  auto other = std::async(std::launch::async, [] {
    EnterGlobalLock(3);
    LeaveGlobalLock(3);
  });
  // Ready although this thread entered lock 3 and has not left it, which shows that the entry took
  // nothing.
  EXPECT_EQ(other.wait_for(kLongWait), std::future_status::ready);
  LeaveGlobalLock(3);  // nothing to leave
  CreateGlobalLocks(true);
  // Unbalanced leaves and bad indexes are ignored.
  LeaveGlobalLock(3);
  EnterGlobalLock(200);
  LeaveGlobalLock(200);
  auto again = std::async(std::launch::async, [] {
    EnterGlobalLock(3);
    LeaveGlobalLock(3);
  });
  EXPECT_EQ(again.wait_for(kLongWait), std::future_status::ready);
}

TEST(PoolSemaphoreTest, LimitOneSerialisesAndUnlimitedNeverWaits) {
  TPoolSemaphore pool;
  EXPECT_FALSE(pool.SetLimit(0));
  std::atomic<int> inside{0}, most{0};
  auto work = [&] {
    for (int i = 0; i < 200; ++i) {
      pool.Acquire();
      int now = ++inside;
      int seen = most.load();
      // A failed exchange reloads seen. With now 2 and seen 1, if another thread stores 3 first,
      // seen becomes 3 and the loop ends without lowering the maximum.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Must come before Release, or the next holder could count 2 while only one thread holds the
      // pool.
      --inside;
      pool.Release();
    }
  };
  EXPECT_TRUE(pool.SetLimit(1));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(pool.InUse(), 0);

  EXPECT_FALSE(pool.SetLimit(-3));
  for (int i = 0; i < 10; ++i) pool.Acquire();  // never waits; a thread re-enters its own count
  for (int i = 0; i < 10; ++i) pool.Release();
  EXPECT_EQ(pool.InUse(), 0);
}

TEST(PoolSemaphoreTest, RaisingOrRemovingTheLimitWakesWaiters) {
  for (int newLimit : {2, 0}) {
    TPoolSemaphore pool;
    pool.SetLimit(1);
    pool.Acquire();
    auto waiter = std::async(std::launch::async, [&] {
      pool.Acquire();
      pool.Release();
    });
    EXPECT_EQ(waiter.wait_for(kShortWait), std::future_status::timeout) << newLimit;
    // This thread still holds its slot, so only the change of limit can let the waiter in.
    pool.SetLimit(newLimit);
    EXPECT_EQ(waiter.wait_for(kLongWait), std::future_status::ready) << newLimit;
    pool.Release();
    EXPECT_EQ(pool.InUse(), 0);
  }
}

TEST(PoolSemaphoreTest, LoweringTheLimitLetsHoldersFinish) {
  TPoolSemaphore pool;
  pool.SetLimit(3);
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::vector<std::future<void>> holders;
  std::atomic<int> holding{0};
  for (int i = 0; i < 3; ++i)
    holders.push_back(std::async(std::launch::async, [&] {
      pool.Acquire();
      // Counted after Acquire, so the loop below ends only once all three slots are taken.
      ++holding;
      go.wait();
      pool.Release();
    }));
  while (holding.load() < 3) std::this_thread::yield();
  // Three are in use against a limit of 1, so the late thread must wait until the count falls to
  // 0, not merely to 2.
  pool.SetLimit(1);
  auto late = std::async(std::launch::async, [&] {
    pool.Acquire();
    int n = pool.InUse();
    pool.Release();
    return n;
  });
  EXPECT_EQ(late.wait_for(kShortWait), std::future_status::timeout);
  release.set_value();
  for (auto& h : holders) h.get();
  ASSERT_EQ(late.wait_for(kLongWait), std::future_status::ready);
  EXPECT_EQ(late.get(), 1);  // it ran alone under the new limit
}

TEST(PoolSemaphoreTest, ReleaseBeyondWhatIsHeldIsIgnored) {
  TPoolSemaphore pool;
  pool.SetLimit(1);
  // If these stray releases counted, use would drop to -2 and the second thread below would get in
  // beside the first.
  pool.Release();
  pool.Release();
  EXPECT_EQ(pool.InUse(), 0);
  pool.Acquire();
  auto second = std::async(std::launch::async, [&] {
    pool.Acquire();
    pool.Release();
  });
  EXPECT_EQ(second.wait_for(kShortWait), std::future_status::timeout);  // still a limit of 1
  pool.Release();
  EXPECT_EQ(second.wait_for(kLongWait), std::future_status::ready);
}

TEST(PoolSemaphoreTest, ProcessPoolsAreNumberedOneToFive) {
  CreateGlobalLocks(true);
  for (int p = 1; p <= 5; ++p) EXPECT_EQ(GetPoolSemaphore(p).Limit(), 0) << p;
  EXPECT_NE(&GetPoolSemaphore(1), &GetPoolSemaphore(5));
  // Numbers outside 1 to 5 share one fallback object.
  EXPECT_EQ(&GetPoolSemaphore(0), &GetPoolSemaphore(6));  // the pool of no one
  GetPoolSemaphore(5).SetLimit(1);
  {
    TPoolGuard hold(kDatabasePool);
    UseDatabasePool(true);  // the same thread enters again without waiting
    UseDatabasePool(false);
    EXPECT_TRUE(GetPoolSemaphore(5).HeldByCurrentThread());
    auto other = std::async(std::launch::async, [] { TPoolGuard g(5); });
    EXPECT_EQ(other.wait_for(kShortWait), std::future_status::timeout);
    // Lifting the limit admits the other thread while hold is still in scope.
    GetPoolSemaphore(5).SetLimit(0);
    EXPECT_EQ(other.wait_for(kLongWait), std::future_status::ready);
  }
  EXPECT_EQ(GetPoolSemaphore(5).InUse(), 0);
  UsePoolSemaphore(0, true);  // no such pool: nothing happens
  UsePoolSemaphore(9, false);
  // Creating the table again makes every pool unlimited.
  GetPoolSemaphore(2).SetLimit(4);
  CreateGlobalLocks(true);
  EXPECT_EQ(GetPoolSemaphore(2).Limit(), 0);
}

TEST(PoolSemaphoreTest, PoolFiveUsesLockFive) {
  // Pool lock 5 and global lock 5 exclude each other: the other thread enters by the global call
  // and waits for LeavePoolLock.
  EnterPoolLock(5);
  auto other = std::async(std::launch::async, [] {
    EnterGlobalLock(5);
    LeaveGlobalLock(5);
  });
  EXPECT_EQ(other.wait_for(kShortWait), std::future_status::timeout);
  LeavePoolLock(5);
  EXPECT_EQ(other.wait_for(kLongWait), std::future_status::ready);
}

}  // namespace
