// The thread owner: a child after fork forgets the threads its parent
// started (running or ended, alone or in a group) and starts and joins its
// own, and a group's wait called by one of its members leaves that member
// to be joined after it ends.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/OwnedThread.h"

namespace owned_thread_test {

using platform::OwnedThread;
using platform::ThreadGroup;

// Opened once; Wait returns when it is open.
class Gate {
public:
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [this] { return open_; });
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the parent leaves at the fork. Codes of the child: 0 as expected,
// 11 a parent's thread still counted, 12 own thread not run, 13 a parent's
// handle still joinable; SIGALRM when it waited for a parent's thread.
struct ForkCase {
  const char* name;
  bool group;  // a group member, else a thread of its own
  bool ended;  // its work returned before the fork (the handle not joined)
};
constexpr ForkCase kForkCases[] = {
    {"running member", true, false},
    {"ended member", true, true},
    {"running thread", false, false},
    {"ended thread", false, true},
};

// The child's side: the parent's threads forgotten, its own joined.
int InChild(const ForkCase& c, ThreadGroup& group, OwnedThread& alone) {
  ::alarm(20);
  std::atomic<bool> ran{false};
  if (c.group) {
    if (group.Running() != 0) return 11;
    group.JoinAll();
    if (!group.Start([&] { ran = true; })) return 12;
    group.JoinAll();
  } else {
    if (alone.Joinable()) return 13;
    // Its handle may well be the parent's: the parent's stacks are free here.
    OwnedThread own;
    if (!own.Start([&] { ran = true; })) return 12;
    own.Join();
    alone.Join();
  }
  return ran.load() ? 0 : 12;
}

TEST(OwnedThread, ChildAfterForkForgetsTheParentsThreads) {
  for (const ForkCase& c : kForkCases) {
    SCOPED_TRACE(c.name);
    Gate release;
    std::atomic<bool> started{false}, workDone{false};
    ThreadGroup group;
    OwnedThread alone;
    auto work = [&] {
      started = true;
      if (!c.ended) release.Wait();
      workDone = true;
    };
    ASSERT_TRUE(c.group ? group.Start(work) : alone.Start(work));
    // The fork comes once the thread runs its work: a thread still being
    // set up may hold a lock of the runtime's (the sanitizers' thread
    // registry) that the child would then wait for.
    while (!started.load() || (c.ended && !workDone.load())) ::usleep(100);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(InChild(c, group, alone));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    release.Open();
    group.JoinAll();
    alone.Join();
    EXPECT_EQ(group.Running(), 0u);
    EXPECT_FALSE(alone.Joinable());
  }
}

// A member waits for the whole group (its sibling joined, itself kept), and
// only then does the owner wait: the member is joined once it has ended.
TEST(OwnedThread, GroupWaitFromAMemberLeavesItToBeJoinedLater) {
  ThreadGroup group;
  Gate go, waited;
  std::atomic<bool> returned{false};
  ASSERT_TRUE(group.Start([] {}));
  ASSERT_TRUE(group.Start([&] {
    go.Wait();
    group.JoinAll();
    returned = true;
    waited.Open();
  }));
  go.Open();
  waited.Wait();
  EXPECT_TRUE(returned.load());
  group.JoinAll();
  EXPECT_EQ(group.Running(), 0u);
}

}  // namespace owned_thread_test
