// The calling thread's identity as the operating system numbers it, and a
// guard that keeps SIGPIPE off the calling thread.
#pragma once
#include <csignal>
#include <cstdint>

namespace platform {

// The kernel's id of the calling thread (gettid); never 0.
uint32_t CurrentThreadId();

// Outside libraries that write to sockets with plain write() raise SIGPIPE
// when the peer has closed, which would end the host program. While a
// guard lives, SIGPIPE is blocked on the calling thread; one raised
// meanwhile is taken off the thread before the old mask comes back. The
// process's signal dispositions are never changed.
class ScopedSigpipeBlock {
public:
  ScopedSigpipeBlock();
  ~ScopedSigpipeBlock();
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
  bool blocked_ = false;
};

}  // namespace platform
