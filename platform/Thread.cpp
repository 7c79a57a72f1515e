/*
 * Reads the kernel's thread id and, for the lifetime of a guard, holds SIGPIPE back on one thread,
 * restoring the saved mask at the end.
 */
#include "platform/Thread.h"

#include <pthread.h>
#include <unistd.h>

#include <ctime>

namespace platform {

uint32_t CurrentThreadId() { return uint32_t(::gettid()); }

ScopedSigpipeBlock::ScopedSigpipeBlock() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
  if (!blocked_) return;
  sigset_t pending;
  sigemptyset(&pending);
  // Drained before the mask returns, since unblocking would deliver it; one pending beforehand
  // stays.
  if (!wasPending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    const timespec now{};
    sigtimedwait(&pipe_, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace platform
