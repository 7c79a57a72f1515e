// The library's threads: the process generation kept by a fork handler, one
// owned thread, and groups of them.
#include "platform/OwnedThread.h"

#include <cxxabi.h>

namespace platform {

// ---- Process generation

namespace {

void* RunOwnedThread(void* arg) {
  std::unique_ptr<ThreadBody> body(static_cast<ThreadBody*>(arg));
  try {
    body->Run();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

// The lock type's fork handler counts the forks a process has seen.
uint64_t ProcessGeneration() { return 1 + ForksSeen(); }

// ---- One thread

OwnedThread::~OwnedThread() { Join(); }

bool OwnedThread::StartBody(std::unique_ptr<ThreadBody> body) {
  if (Joinable()) return false;
  generation_ = ProcessGeneration();
  ThreadBody* raw = body.release();
  if (pthread_create(&handle_, nullptr, RunOwnedThread, raw) != 0) {
    generation_ = 0;
    delete raw;
    return false;
  }
  return true;
}

void OwnedThread::Join() {
  if (generation_ == 0) return;
  const uint64_t generation = generation_;
  generation_ = 0;
  // Another process's handle: nothing of it runs here.
  if (generation != ProcessGeneration()) return;
  if (pthread_equal(handle_, pthread_self()))
    pthread_detach(handle_);
  else
    pthread_join(handle_, nullptr);
}

bool OwnedThread::Joinable() const { return generation_ != 0 && generation_ == ProcessGeneration(); }

bool OwnedThread::IsCurrent() const { return Joinable() && pthread_equal(handle_, pthread_self()); }

// ---- Groups

// A member's work, then the member marked ended.
class ThreadGroup::Runner : public ThreadBody {
public:
  Runner(ThreadGroup* group, std::unique_ptr<ThreadBody> body) : group_(group), body_(std::move(body)) {}
  void SetMember(Member* member) { member_ = member; }
  void Run() override {
    try {
      body_->Run();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
    body_.reset();
    group_->Ended(member_);
  }

private:
  ThreadGroup* group_;
  Member* member_ = nullptr;
  std::unique_ptr<ThreadBody> body_;
};

ThreadGroup::ThreadGroup() : generation_(ProcessGeneration()) {}

ThreadGroup::~ThreadGroup() {
  JoinAll();
}

void ThreadGroup::TakeEnded(Members& out, const Member* skip) {
  const uint64_t now = ProcessGeneration();
  if (generation_ != now) {
    // A child after fork: the parent's members are only forgotten.
    members_.clear();
    generation_ = now;
  }
  for (auto it = members_.begin(); it != members_.end();) {
    auto next = std::next(it);
    if (it->get() != skip && (*it)->ended.load()) out.splice(out.end(), members_, it);
    it = next;
  }
}

bool ThreadGroup::StartBody(std::unique_ptr<ThreadBody> body) {
  Members ended;  // joined when this returns, outside the lock
  std::lock_guard<Mutex> hold(mu_);
  TakeEnded(ended, nullptr);
  // Everything that may throw comes before the start.
  auto runner = std::make_unique<Runner>(this, std::move(body));
  members_.push_back(std::make_unique<Member>());
  Member* member = members_.back().get();
  runner->SetMember(member);
  if (member->thread.StartBody(std::move(runner))) return true;
  members_.pop_back();
  return false;
}

void ThreadGroup::Ended(Member* member) {
  Members ended;
  std::lock_guard<Mutex> hold(mu_);
  member->ended.store(true);
  TakeEnded(ended, member);
}

void ThreadGroup::JoinAll() {
  Members self;  // the calling thread's own member, when it is one
  for (;;) {
    Members all;
    {
      std::lock_guard<Mutex> hold(mu_);
      TakeEnded(all, nullptr);
      all.splice(all.end(), members_);
    }
    if (all.empty()) break;
    for (auto it = all.begin(); it != all.end();) {
      auto next = std::next(it);
      if ((*it)->thread.IsCurrent()) self.splice(self.end(), all, it);
      it = next;
    }
    all.clear();
  }
  if (self.empty()) return;
  std::lock_guard<Mutex> hold(mu_);
  members_.splice(members_.end(), self);
}

size_t ThreadGroup::Running() {
  Members ended;
  std::lock_guard<Mutex> hold(mu_);
  TakeEnded(ended, nullptr);
  return members_.size();
}

}  // namespace platform
