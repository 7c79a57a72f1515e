// Unix stream sockets over POSIX: non-blocking descriptors, poll for every
// wait, MSG_NOSIGNAL on every send. Divided into: helpers (addresses and
// waits), the connected stream, the listener.
#include "platform/UnixSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/Clock.h"

namespace platform {

namespace {

// Fills a socket address for path. 0, EINVAL or ENAMETOOLONG.
int MakeAddress(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  if (path.empty() || path.find('\0') != std::string::npos) return EINVAL;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return 0;
}

// Milliseconds left until the deadline, as a poll time-out (0 when passed).
int RemainingPollMs(int64_t deadlineMs) {
  int64_t left = deadlineMs - MonotonicMs();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : int(left);
}

// Waits for the events on fd until the deadline. 0 when ready (or the peer
// hung up or failed, which the next call reports), ETIMEDOUT, or errno.
int WaitReady(int fd, short events, int64_t deadlineMs) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, RemainingPollMs(deadlineMs));
    if (r > 0) return 0;
    if (r == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

int NewStreamSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

}  // namespace

// ---------------------------------------------------------------------------
// Connected stream

UnixStream::~UnixStream() { Close(); }

UnixStream::UnixStream(UnixStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

UnixStream& UnixStream::operator=(UnixStream&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int UnixStream::Connect(const std::string& path) {
  Close();
  sockaddr_un addr;
  socklen_t len = 0;
  if (int rc = MakeAddress(path, addr, len); rc != 0) return rc;
  int fd = NewStreamSocket();
  if (fd < 0) return errno;
  // A Unix socket connects at once or not at all: a full backlog gives
  // EAGAIN on a non-blocking socket instead of a wait.
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno == EWOULDBLOCK ? EAGAIN : errno;
    ::close(fd);
    return e;
  }
  fd_ = fd;
  return 0;
}

int UnixStream::Receive(void* buffer, size_t count, size_t& got, int64_t deadlineMs) {
  got = 0;
  if (fd_ < 0) return EBADF;
  if (count == 0) return 0;
  for (;;) {
    if (int rc = WaitReady(fd_, POLLIN, deadlineMs); rc != 0) return rc;
    ssize_t n = ::recv(fd_, buffer, count, MSG_DONTWAIT);
    if (n >= 0) {
      got = size_t(n);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (RemainingPollMs(deadlineMs) == 0) return ETIMEDOUT;
      continue;  // woken without data: wait again
    }
    return errno;
  }
}

int UnixStream::Send(const void* data, size_t count, size_t& sent, int64_t deadlineMs) {
  sent = 0;
  if (fd_ < 0) return EBADF;
  if (count == 0) return 0;
  for (;;) {
    if (int rc = WaitReady(fd_, POLLOUT, deadlineMs); rc != 0) return rc;
    ssize_t n = ::send(fd_, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent = size_t(n);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (RemainingPollMs(deadlineMs) == 0) return ETIMEDOUT;
      continue;
    }
    return errno;
  }
}

void UnixStream::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void UnixStream::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void UnixStream::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------------------
// Listener

UnixListener::~UnixListener() { Close(); }

int UnixListener::Listen(const std::string& path, unsigned mode, int backlog) {
  Close();
  sockaddr_un addr;
  socklen_t len = 0;
  if (int rc = MakeAddress(path, addr, len); rc != 0) return rc;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return EEXIST;
    UnixStream probe;
    int rc = probe.Connect(path);
    if (rc == 0 || rc == EAGAIN) return EADDRINUSE;
    if (rc != ECONNREFUSED) return rc;
    ::unlink(path.c_str());  // stale: nobody listens on it any more
  }
  int fd = NewStreamSocket();
  if (fd < 0) return errno;
  // Until listen() runs, connects are refused, so the file is never
  // reachable with the mode the umask gave it.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    int e = errno;
    ::close(fd);
    return e;
  }
  struct stat own{};
  if (::chmod(path.c_str(), mode_t(mode)) != 0 || ::lstat(path.c_str(), &own) != 0 ||
      ::listen(fd, backlog) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  }
  fd_ = fd;
  path_ = path;
  device_ = uint64_t(own.st_dev);
  inode_ = uint64_t(own.st_ino);
  return 0;
}

int UnixListener::Accept(UnixStream& out, int timeoutMs) {
  out.Close();
  if (fd_ < 0) return EBADF;
  int64_t deadline = MonotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    if (int rc = WaitReady(fd_, POLLIN, deadline); rc != 0) return rc;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      out.fd_ = fd;
      return 0;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (RemainingPollMs(deadline) == 0) return ETIMEDOUT;
      continue;  // another thread took it
    }
    return errno;
  }
}

void UnixListener::Close() {
  if (fd_ < 0) return;
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && uint64_t(st.st_dev) == device_ && uint64_t(st.st_ino) == inode_)
    ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

int WaitForConnection(const std::vector<const UnixListener*>& listeners, int timeoutMs) {
  std::vector<pollfd> fds;
  for (const UnixListener* l : listeners) fds.push_back({l ? l->fd_ : -1, POLLIN, 0});
  int r = ::poll(fds.data(), nfds_t(fds.size()), timeoutMs < 0 ? 0 : timeoutMs);
  if (r <= 0) return -1;
  for (size_t i = 0; i < fds.size(); ++i)
    if (fds[i].revents & POLLIN) return int(i);
  return -1;
}

int CurrentProcessId() { return int(::getpid()); }

}  // namespace platform
