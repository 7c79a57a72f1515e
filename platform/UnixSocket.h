// Unix stream sockets: the command channel between the library and the
// service hosts. The client end connects, sends and receives with a deadline;
// the listening end (service hosts and their test doubles) creates the
// socket file with a given mode, accepts and removes the file again.
//
// Every wait is bounded by a deadline in milliseconds on the monotonic clock
// of platform/Clock.h (the scale of MonotonicMs). The remaining time is read
// from that clock and waited for in real time, so an injected test clock
// never makes a wait endless. Sends use MSG_NOSIGNAL: a closed peer gives
// EPIPE, never SIGPIPE. Descriptors are close-on-exec.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One connected stream socket (either end). Moves, never copies; the
// destructor closes it. Not for use by two threads at once.
class UnixStream {
public:
  UnixStream() = default;
  ~UnixStream();
  UnixStream(UnixStream&& other) noexcept;
  UnixStream& operator=(UnixStream&& other) noexcept;
  UnixStream(const UnixStream&) = delete;
  UnixStream& operator=(const UnixStream&) = delete;

  // Connects to the socket file at path (Linux path) without waiting.
  // 0, or an errno value: ENOENT or ECONNREFUSED when nobody listens there,
  // EAGAIN when the listener's backlog is full (busy: try again later),
  // ENAMETOOLONG when path does not fit a socket address, EINVAL for an
  // empty path or one holding a NUL byte.
  int Connect(const std::string& path);

  // Waits until data or the end of the stream arrives, at most until
  // deadlineMs, then receives once up to count bytes. 0 with got > 0:
  // bytes read; 0 with got == 0: the peer closed its end (or count was 0);
  // ETIMEDOUT; another errno value (EBADF when not open).
  int Receive(void* buffer, size_t count, size_t& got, int64_t deadlineMs);

  // Waits until the socket takes data, at most until deadlineMs, then sends
  // once up to count bytes; sent is what the system took (possibly fewer).
  // 0, ETIMEDOUT, EPIPE when the peer has gone, or another errno value.
  int Send(const void* data, size_t count, size_t& sent, int64_t deadlineMs);

  bool IsOpen() const { return fd_ >= 0; }
  // Shuts both directions down: a thread waiting in Receive wakes up with
  // the end of the stream. The descriptor stays open until Close.
  void Shutdown();
  // Ends the sending direction only: the peer reads the end of the stream,
  // replies can still be received.
  void ShutdownWrite();
  void Close();

private:
  friend class UnixListener;
  int fd_ = -1;
};

// A listening socket bound to a file.
class UnixListener {
public:
  UnixListener() = default;
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Creates the socket file at path with the given permission bits and
  // listens with the given backlog. A stale socket file (nobody accepts on
  // it) is replaced. 0, or an errno value: EADDRINUSE when something
  // listens there, EEXIST when path is a file of another kind,
  // ENAMETOOLONG, EINVAL, or the system's error.
  int Listen(const std::string& path, unsigned mode, int backlog);

  // Waits up to timeoutMs (real time) for a connection and accepts it.
  // 0 with out connected, ETIMEDOUT, or an errno value.
  int Accept(UnixStream& out, int timeoutMs);

  // Stops listening and removes the socket file when it is still the one
  // this object created.
  void Close();

  bool IsListening() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

private:
  friend int WaitForConnection(const std::vector<const UnixListener*>&, int);
  int fd_ = -1;
  std::string path_;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
};

// Waits up to timeoutMs (real time) until one of the listeners has a
// connection pending. Its index, or -1 after the time-out (or on a signal).
int WaitForConnection(const std::vector<const UnixListener*>& listeners, int timeoutMs);

// The calling process's id.
int CurrentProcessId();

}  // namespace platform
