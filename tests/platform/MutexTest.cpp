// The library's lock type: a fork waits until no other thread holds one of
// its locks and the child gets them free (every form, a lock held shared);
// the forking thread's own holds stay its own in
// the child; a thread that nests locks against the registry's order does
// not deadlock a fork; the order check names an inversion of ranked locks;
// a project library built apart is joined to the one fork handler, also
// when a fork comes between its load and its join.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Library.h"
#include "platform/Mutex.h"
#include "support/TestSupport.h"

namespace {

// Waits for a child; its exit code, or 100 + the signal that ended it.
int MutexChildCode(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return 100 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Forks; the child arms an alarm (a child that waits for ever ends by
// SIGALRM: code 114), runs body and exits with its answer.
template <class Body>
int ForkAndRun(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGALRM, SIG_DFL);
    ::alarm(20);
    std::_Exit(body());
  }
  return pid < 0 ? -1 : MutexChildCode(pid);
}

// The forking thread's own prepare step runs before the lock type's (fork
// handlers prepare in the reverse order of registration): it tells a
// holder that a fork has begun.
std::atomic<bool> gForkBegun{false};
void NoteForkBegun() { gForkBegun.store(true); }
void RegisterForkNote() {
  static const bool once = (platform::ForksSeen(), ::pthread_atfork(&NoteForkBegun, nullptr, nullptr) == 0);
  ASSERT_TRUE(once);
}

enum class Hold { Plain, Recursive, Writer, Reader };

struct HoldCase {
  Hold hold;
  const char* name;
};

// A thread holds a lock of each form when the fork begins and lets it go
// only once the fork has begun: the fork returns in the parent after the
// release, and in the child the lock is free (a new thread takes it at
// once).
TEST(LockType, ForkWaitsForAHeldLockAndTheChildGetsItFree) {
  RegisterForkNote();
  const HoldCase cases[] = {
      {Hold::Plain, "plain"}, {Hold::Recursive, "recursive, held twice"}, {Hold::Writer, "shared, by a writer"},
      {Hold::Reader, "shared, by a reader"}};
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Mutex plain;
    platform::RecursiveMutex recursive;
    platform::SharedMutex shared;
    std::atomic<bool> held{false}, released{false};
    gForkBegun.store(false);
    std::thread holder([&] {
      switch (c.hold) {
        case Hold::Plain: plain.lock(); break;
        case Hold::Recursive: recursive.lock(); recursive.lock(); break;
        case Hold::Writer: shared.lock(); break;
        case Hold::Reader: shared.lock_shared(); break;
      }
      held.store(true);
      while (!gForkBegun.load()) std::this_thread::yield();
      // Most runs let go while the fork waits for this lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      released.store(true);
      switch (c.hold) {
        case Hold::Plain: plain.unlock(); break;
        case Hold::Recursive: recursive.unlock(); recursive.unlock(); break;
        case Hold::Writer: shared.unlock(); break;
        case Hold::Reader: shared.unlock_shared(); break;
      }
    });
    while (!held.load()) std::this_thread::yield();
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::signal(SIGALRM, SIG_DFL);
      ::alarm(20);
      bool free = false;
      std::thread other([&] {
        free = plain.try_lock() && recursive.try_lock() && shared.try_lock();
        if (free) {
          shared.unlock();
          recursive.unlock();
          plain.unlock();
        }
      });
      other.join();
      std::_Exit(free ? 0 : 3);
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(released.load()) << "the fork returned while another thread held a lock";
    holder.join();
    EXPECT_EQ(MutexChildCode(pid), 0);
  }
}

// What the forking thread held it still holds in the child, and can let go
// there: after that another thread of the child takes each lock.
TEST(LockType, TheForkingThreadsHoldsStayItsOwnInTheChild) {
  platform::Mutex plain;
  platform::RecursiveMutex recursive;
  platform::SharedMutex writer, reader;
  std::lock_guard<platform::Mutex> p(plain);
  std::lock_guard<platform::RecursiveMutex> r1(recursive);
  std::lock_guard<platform::RecursiveMutex> r2(recursive);
  std::lock_guard<platform::SharedMutex> w(writer);
  std::shared_lock<platform::SharedMutex> s(reader);
  const int code = ForkAndRun([&] {
    bool heldElsewhere = true;
    std::thread probe([&] { heldElsewhere = !plain.try_lock() && !recursive.try_lock() && !writer.try_lock() && !reader.try_lock(); });
    probe.join();
    if (!heldElsewhere) return 3;
    plain.unlock();
    recursive.unlock();
    recursive.unlock();
    writer.unlock();
    reader.unlock_shared();
    bool free = false;
    std::thread other([&] { free = plain.try_lock() && recursive.try_lock() && writer.try_lock() && reader.try_lock(); });
    other.join();
    return free ? 0 : 4;
  });
  EXPECT_EQ(code, 0);
}

// A thread nests two locks against the registry's order (the second made
// inside the first) while the process forks: every fork returns and every
// child takes both. A fork handler that waited for one lock while it held
// another would deadlock with that thread; the alarm ends such a run.
TEST(LockType, ForksDoNotDeadlockWithAThreadNestingAgainstTheOrder) {
  platform::Mutex first;
  platform::RecursiveMutex second;
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::thread nester([&] {
    while (!stop.load()) {
      std::lock_guard<platform::RecursiveMutex> outer(second);
      std::lock_guard<platform::Mutex> inner(first);
      rounds.fetch_add(1);
    }
  });
  while (rounds.load() == 0) std::this_thread::yield();
  ::alarm(60);
  for (int i = 0; i < 20; ++i) {
    const int code = ForkAndRun([&] {
      std::lock_guard<platform::Mutex> a(first);
      std::lock_guard<platform::RecursiveMutex> b(second);
      return 0;
    });
    EXPECT_EQ(code, 0) << "fork " << i;
  }
  ::alarm(0);
  stop.store(true);
  nester.join();
}

// Ranked locks entered against their rank are named to the handler; the
// right order, a re-entry and unranked locks are not.
std::vector<std::string>* gOrderReports = nullptr;
void RecordOrderReport(const std::string& message) {
  if (gOrderReports) gOrderReports->push_back(message);
}

TEST(LockType, OrderCheckNamesAnInversionOfRankedLocks) {
  std::vector<std::string> reports;
  gOrderReports = &reports;
  const platform::LockOrderHandler previous = platform::SetLockOrderHandler(&RecordOrderReport);
  platform::RecursiveMutex low(1, "low"), high(2, "high");
  platform::SharedMutex higher(3, "higher");
  platform::Mutex unranked;
  {
    std::lock_guard<platform::RecursiveMutex> a(low);
    std::lock_guard<platform::RecursiveMutex> b(high);
    std::shared_lock<platform::SharedMutex> c(higher);
    std::lock_guard<platform::RecursiveMutex> again(low);  // a re-entry
    std::lock_guard<platform::Mutex> d(unranked);
  }
  EXPECT_TRUE(reports.empty()) << reports.front();
  {
    std::lock_guard<platform::Mutex> d(unranked);
    std::lock_guard<platform::SharedMutex> c(higher);
    std::lock_guard<platform::RecursiveMutex> b(high);
  }
  {
    std::lock_guard<platform::RecursiveMutex> b(high);
    std::shared_lock<platform::SharedMutex> c(higher);
    std::lock_guard<platform::RecursiveMutex> a(low);
  }
  platform::SetLockOrderHandler(previous);
  gOrderReports = nullptr;
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], "entering high while holding higher");
  EXPECT_EQ(reports[1], "entering low while holding high, higher");
}

// A fork while one thread has loaded the regular-expression library and not
// yet come back from the loader, and another, which loaded it too and uses
// it, holds one of our locks and calls in (it asks for the library's table
// lock) once the fork has begun. With the library's locks taken by a
// handler of its own ahead of ours, that thread waits for ever for the
// table and ours for the thread. Run in a child process, whose alarm ends
// such a run (code 114).
std::atomic<int> gWindowStage{0};  // 1 in the window, 2 forked
std::atomic<bool> gCallInNow{false};
std::atomic<bool> gCallInArmed{false};
std::atomic<int> gHookCalls{0};
void CallInOnceForkBegins() {
  if (gCallInArmed.load()) gCallInNow.store(true);
}
void WaitInTheWindow(const std::string&) {
  if (gHookCalls.fetch_add(1) != 0) return;  // only the first load waits
  gWindowStage.store(1);
  while (gWindowStage.load() != 2) std::this_thread::yield();
}

using CompileFunction = int32_t (*)(const char*, int32_t);
using MatchFunction = int32_t (*)(int32_t, const char*);

TEST(LockType, AForkBetweenALibrarysLoadAndItsJoinEnds) {
  const std::string regexLibrary = testsupport::BuildDir() + "/lib/regex.so";
  const int code = ForkAndRun([&] {
    platform::ForksSeen();
    if (::pthread_atfork(&CallInOnceForkBegins, nullptr, nullptr) != 0) return 2;
    platform::SetLibraryLoadedHookForTest(&WaitInTheWindow);
    platform::LibraryHandle first = nullptr;
    std::thread loader([&] { first = platform::OpenLibrary(regexLibrary); });
    while (gWindowStage.load() != 1) std::this_thread::yield();
    platform::LibraryHandle second = platform::OpenLibrary(regexLibrary);
    if (!second) return 3;
    auto compile = reinterpret_cast<CompileFunction>(platform::FindLibrarySymbol(second, "recomp"));
    auto match = reinterpret_cast<MatchFunction>(platform::FindLibrarySymbol(second, "regexec"));
    if (!compile || !match || compile("a+", 0) <= 0) return 4;

    platform::Mutex ours;
    std::atomic<bool> holding{false};
    std::thread caller([&] {
      std::lock_guard<platform::Mutex> hold(ours);
      holding.store(true);
      while (!gCallInNow.load()) std::this_thread::yield();
      compile("b+", 0);
    });
    while (!holding.load()) std::this_thread::yield();
    gCallInArmed.store(true);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(20);
      const int32_t pattern = compile("c+", 0);
      std::_Exit(pattern > 0 && match(pattern, "xccx") == 1 ? 0 : 5);
    }
    gWindowStage.store(2);
    caller.join();
    loader.join();
    if (pid < 0 || MutexChildCode(pid) != 0) return 6;
    if (!first) return 7;
    platform::CloseLibrary(first);
    platform::CloseLibrary(second);
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// The library loaded alone first (its own handler then registered) and
// joined while a fork begins: its handler has taken the table lock when a
// thread that holds one of our locks joins it and calls in. Our handler
// takes the library's holds over and lets them go with ours while it tries
// again, so that thread gets the table and lets our lock go.
std::atomic<bool> gJoinNow{false};
void JoinOnceForkBegins() {
  if (gCallInArmed.load()) gJoinNow.store(true);
}

TEST(LockType, ALibraryJoinedWhileAForkBeginsIsTakenOver) {
  const std::string regexLibrary = testsupport::BuildDir() + "/lib/regex.so";
  const int code = ForkAndRun([&] {
    platform::ForksSeen();
    if (::pthread_atfork(&JoinOnceForkBegins, nullptr, nullptr) != 0) return 2;
    void* alone = ::dlopen(regexLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!alone) return 3;
    auto compile = reinterpret_cast<CompileFunction>(::dlsym(alone, "recomp"));
    if (!compile || compile("a+", 0) <= 0) return 4;  // its handler is registered now

    platform::Mutex ours;
    std::atomic<bool> holding{false};
    platform::LibraryHandle joined = nullptr;
    std::thread caller([&] {
      std::lock_guard<platform::Mutex> hold(ours);
      holding.store(true);
      while (!gJoinNow.load()) std::this_thread::yield();
      joined = platform::OpenLibrary(regexLibrary);
      compile("b+", 0);
    });
    while (!holding.load()) std::this_thread::yield();
    gCallInArmed.store(true);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(20);
      std::_Exit(compile("c+", 0) > 0 ? 0 : 5);
    }
    caller.join();
    if (pid < 0 || MutexChildCode(pid) != 0) return 6;
    if (!joined) return 7;
    platform::CloseLibrary(joined);
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// A joined registry as the host sees it: counts what the host asks of it
// and refuses to be taken while busy is set.
struct FakeJoined {
  std::atomic<int> joins{0}, leaves{0}, takes{0}, refusals{0}, releases{0}, renewals{0};
  std::atomic<bool> busy{false};
};
FakeJoined gFake;
const platform::LockRegistryEntry kFakeEntry{
    sizeof(platform::LockRegistryEntry),
    [](bool joined) {
      (joined ? gFake.joins : gFake.leaves).fetch_add(1);
      return false;
    },
    [] {
      if (gFake.busy.load()) {
        gFake.refusals.fetch_add(1);
        return false;
      }
      gFake.takes.fetch_add(1);
      return true;
    },
    [] { gFake.releases.fetch_add(1); },
    [] { gFake.renewals.fetch_add(1); }};

// Joining counts loads (the library hears of the first join and the last
// leave only); null, this copy's own entry and one of another layout are
// refused. Joined, the library is taken by our handler's retry loop: while
// one of our locks is busy, whatever it took of the library is let go
// before the next attempt; the parent lets it go once, the child renews it
// once.
TEST(LockType, AJoinedRegistryIsTakenLetGoAndRenewedByOurHandler) {
  platform::LockRegistryEntry otherLayout = kFakeEntry;
  otherLayout.size = 1;
  EXPECT_FALSE(platform::JoinLockRegistry(nullptr));
  EXPECT_FALSE(platform::JoinLockRegistry(platform::OwnLockRegistryEntry()));
  EXPECT_FALSE(platform::JoinLockRegistry(&otherLayout));
  ASSERT_TRUE(platform::JoinLockRegistry(&kFakeEntry));
  ASSERT_TRUE(platform::JoinLockRegistry(&kFakeEntry));
  EXPECT_EQ(gFake.joins.load(), 1);
  platform::LeaveLockRegistry(&kFakeEntry);
  EXPECT_EQ(gFake.leaves.load(), 0);

  platform::ForksSeen();
  platform::Mutex ours;
  std::atomic<bool> held{false}, let{false};
  std::thread holder([&] {
    std::lock_guard<platform::Mutex> hold(ours);
    held.store(true);
    // Lets go once the handler has tried (and given back) the library a
    // few times; the library refuses a few times more.
    while (gFake.takes.load() < 3) std::this_thread::yield();
    gFake.busy.store(true);
    while (gFake.refusals.load() < 3) std::this_thread::yield();
    gFake.busy.store(false);
    let.store(true);
  });
  while (!held.load()) std::this_thread::yield();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    std::_Exit(gFake.renewals.load() == 1 && gFake.takes.load() == gFake.releases.load() + 1 ? 0 : 3);
  }
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(let.load());
  holder.join();
  EXPECT_EQ(MutexChildCode(pid), 0);
  EXPECT_EQ(gFake.takes.load(), gFake.releases.load());
  EXPECT_EQ(gFake.renewals.load(), 0);

  platform::LeaveLockRegistry(&kFakeEntry);
  EXPECT_EQ(gFake.leaves.load(), 1);
  const int takes = gFake.takes.load();
  const int code = ForkAndRun([] { return 0; });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(gFake.takes.load(), takes) << "a registry that left was still taken";
}

}  // namespace
