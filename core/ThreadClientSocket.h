// A client connection on a thread of its own: the common base of the mail
// collection clients. The object owns one blocking socket for its whole
// life; the derived class supplies Execute, which connects and talks.
//
// Life cycle: Create builds the derived object completely, then starts the
// thread, so Execute never sees a half-built object. Destroy (the deleter
// of the pointer Create returns) shuts the socket down, so a connect, send
// or receive blocked in Execute returns at once, waits for the thread to
// end, and only then frees the object and its socket.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "foundation/SocketsUnit.h"
#include "platform/Mutex.h"
#include "platform/OwnedThread.h"

class TThreadClientSocket {
public:
  // The deleter of the pointers Create returns: see Destroy.
  struct Destroyer {
    void operator()(TThreadClientSocket* thread) const { Destroy(thread); }
  };
  template <class T>
  using Ptr = std::unique_ptr<T, Destroyer>;

  // Builds T (derived from this class) from args, then starts its thread.
  template <class T, class... Args>
  static Ptr<T> Create(Args&&... args) {
    Ptr<T> thread(new T(std::forward<Args>(args)...));
    thread->Start(false);
    return thread;
  }
  // As Create for a thread that frees itself once Execute has ended. The
  // pointer returned is valid only until then; the caller never frees it.
  template <class T, class... Args>
  static T* CreateFreeOnTerminate(Args&&... args) {
    T* thread = new T(std::forward<Args>(args)...);
    thread->Start(true);
    return thread;
  }

  // Shuts the socket down, waits for the thread to end, then frees the
  // object (which closes the socket). Not for a free-on-terminate thread,
  // nor from the object's own thread. nullptr does nothing.
  static void Destroy(TThreadClientSocket* thread);

  TThreadClientSocket(const TThreadClientSocket&) = delete;
  TThreadClientSocket& operator=(const TThreadClientSocket&) = delete;

  // The owned socket: made before the thread runs (no handle, blocking,
  // the default time-out), freed with the object.
  TCustomWinSocket& Socket() { return *socket_; }

  // Asks Execute to end: it should look at Terminated between steps.
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }
  // True once Execute (and DoTerminate) have returned.
  bool Finished() const { return finished_; }
  // The kernel id of the object's thread; 0 until it runs.
  uint32_t ThreadId() const { return threadId_; }

  // Terminate, shut the socket down, and wait until the thread has ended.
  // From the object's own thread it does not wait.
  void StopAndWait();

protected:
  TThreadClientSocket();
  // Only Destroy frees an object: deleting through this class while the
  // thread runs would free the derived part under Execute.
  virtual ~TThreadClientSocket();

  // The thread's work. An exception leaving it is dropped.
  virtual void Execute() = 0;
  // Runs on the thread after Execute.
  virtual void DoTerminate() {}

private:
  void Start(bool freeOnTerminate);
  void Run();

  std::unique_ptr<TCustomWinSocket> socket_;
  platform::OwnedThread thread_;
  platform::Mutex startMu_;
  platform::Condition startCv_;
  bool startReleased_ = false;  // under startMu_
  bool freeOnTerminate_ = false;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<uint32_t> threadId_{0};
};
