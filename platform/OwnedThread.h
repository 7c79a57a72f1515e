// The one way the library starts a thread: a thread owned by one object of
// this process, joined by that owner and by no one else.
//
// Two rules hold for every thread started here:
//  - a process joins only the threads it started itself. A child made by
//    fork has none of its parent's threads; the handles it inherits are
//    forgotten, never joined or detached (a handle of the parent may name a
//    thread the child started since);
//  - no handle is dropped while its thread may still run: the owner joins
//    it, or lets it go when the owner is on that very thread.
// A ThreadGroup also joins each of its threads soon after it ends (see
// there), so no ended thread lingers in a registry.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/Mutex.h"

namespace platform {

// The number of this process among its forebears: 1 in a process that was
// not made by fork from one using it, one more in each child after fork.
uint64_t ProcessGeneration();

// A thread's work, run once on the new thread and freed there.
class ThreadBody {
public:
  virtual ~ThreadBody() = default;
  virtual void Run() = 0;
};

template <class F>
class ThreadBodyOf : public ThreadBody {
public:
  explicit ThreadBodyOf(F f) : fn_(std::move(f)) {}
  void Run() override { fn_(); }

private:
  F fn_;
};

// One thread and its handle. Not copied or moved: the handle belongs to
// this object.
class OwnedThread {
public:
  OwnedThread() = default;
  // Join().
  ~OwnedThread();
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;

  // Starts body (a callable taking no arguments; an exception leaving it is
  // dropped) on a new thread. False, body not run, when the system gave no
  // thread or this object still owns one.
  template <class F>
  bool Start(F&& body) {
    return StartBody(std::make_unique<ThreadBodyOf<std::decay_t<F>>>(std::forward<F>(body)));
  }

  // Waits for the thread to end and frees it. Does nothing when no thread
  // was started, when the thread was started by another process (the handle
  // is forgotten), and does not wait when called on the thread itself (the
  // thread is let go and frees itself when it ends). Not for two callers at
  // once.
  void Join();

  // True from a Start in this process until Join.
  bool Joinable() const;

  // True when called on this object's thread.
  bool IsCurrent() const;

private:
  friend class ThreadGroup;
  bool StartBody(std::unique_ptr<ThreadBody> body);

  pthread_t handle_{};
  // The process generation that started the thread; 0 with none.
  uint64_t generation_ = 0;
};

// A registry of threads that end on their own (distributions, queue
// workers, connections). A thread whose work has returned is joined by the
// next of the group's threads to end, or by the next Start, Running or
// JoinAll, whichever comes first. In a child after fork the parent's
// members are forgotten on first use; a fork waits until no thread is
// inside the group's own bookkeeping. The group must outlive its threads:
// its destructor joins them.
class ThreadGroup {
public:
  ThreadGroup();
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts body as a member. False, body not run, when the system gave no
  // thread.
  template <class F>
  bool Start(F&& body) {
    return StartBody(std::make_unique<ThreadBodyOf<std::decay_t<F>>>(std::forward<F>(body)));
  }

  // Joins every member, also those started while it waits; the calling
  // thread, when a member, stays in the group and is joined after it ends.
  void JoinAll();

  // The members whose work has not returned.
  size_t Running();

private:
  struct Member {
    OwnedThread thread;
    std::atomic<bool> ended{false};
  };
  using Members = std::list<std::unique_ptr<Member>>;
  class Runner;

  bool StartBody(std::unique_ptr<ThreadBody> body);
  // Under mu_: forgets a parent's members, then moves the ended members
  // (but skip) to out.
  void TakeEnded(Members& out, const Member* skip);
  void Ended(Member* member);

  Mutex mu_;
  Members members_;
  uint64_t generation_;
};

}  // namespace platform
