// A client connection on a thread of its own.
#include "core/ThreadClientSocket.h"

#include <cerrno>
#include <system_error>

#include "platform/Mutex.h"
#include "platform/Thread.h"

TThreadClientSocket::TThreadClientSocket() : socket_(std::make_unique<TCustomWinSocket>(-1)) {}

TThreadClientSocket::~TThreadClientSocket() {
  // Reached through Destroy, the thread has ended already; this covers an
  // object whose Start failed half-way.
  if (thread_.Joinable() && !thread_.IsCurrent()) {
    socket_->Abort();
    thread_.Join();
  }
}

void TThreadClientSocket::Destroy(TThreadClientSocket* thread) {
  if (!thread) return;
  thread->StopAndWait();
  delete thread;
}

void TThreadClientSocket::StopAndWait() {
  Terminate();
  socket_->Abort();
  if (!thread_.IsCurrent()) thread_.Join();
}

void TThreadClientSocket::Start(bool freeOnTerminate) {
  freeOnTerminate_ = freeOnTerminate;
  if (!thread_.Start([this] { Run(); })) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
  // Run waits for this, so that it never touches thread_ before it is set.
  std::lock_guard<platform::Mutex> hold(startMu_);
  startReleased_ = true;
  startCv_.notify_all();
}

void TThreadClientSocket::Run() {
  {
    std::unique_lock<platform::Mutex> hold(startMu_);
    startCv_.wait(hold, [this] { return startReleased_; });
  }
  threadId_ = platform::CurrentThreadId();
  try {
    Execute();
  } catch (...) {
  }
  try {
    DoTerminate();
  } catch (...) {
  }
  finished_ = true;
  // The object's own thread lets its handle go as the object is freed.
  if (freeOnTerminate_) delete this;
}
