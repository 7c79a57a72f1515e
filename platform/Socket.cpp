// Internet sockets over BSD sockets. Divided into: the errno table,
// addresses, the resolver, handles, transfers, waits.
#include "platform/Socket.h"
#include "platform/SocketTuning.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>

namespace platform {

// ---- The errno table ----------------------------------------------------

namespace {

struct ErrnoRow {
  int errnoValue;
  int32_t winsock;
};

// EINPROGRESS is not listed: ConnectSocket decides what an unfinished
// connect means (10035 or 10060).
constexpr ErrnoRow kErrnoTable[] = {
    {EINTR, kWsaInterrupted},
    {EBADF, kWsaBadHandle},
    {EACCES, kWsaAccess},
    {EFAULT, 10014},
    {EINVAL, kWsaInvalid},
    {EMFILE, 10024},
    {EAGAIN, kWsaWouldBlock},
    {EALREADY, 10037},
    {ENOTSOCK, kWsaNotSocket},
    {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},
    {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, kWsaAddressInUse},
    {EADDRNOTAVAIL, kWsaAddressNotAvailable},
    {ENETDOWN, 10050},
    {ENETUNREACH, kWsaNetUnreachable},
    {ENETRESET, 10052},
    {ECONNABORTED, kWsaConnAborted},
    {ECONNRESET, kWsaConnReset},
    {ENOBUFS, 10055},
    {EISCONN, 10056},
    {ENOTCONN, kWsaNotConnected},
    {ESHUTDOWN, kWsaShutdown},
    {EPIPE, kWsaShutdown},
    {ETOOMANYREFS, 10059},
    {ETIMEDOUT, kWsaTimedOut},
    {ECONNREFUSED, kWsaConnRefused},
    {ELOOP, 10062},
    {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, kWsaHostUnreachable},
};

thread_local int32_t tLastSocketError = 0;

int32_t FailFromErrno() {
  tLastSocketError = WinsockError(errno);
  return -1;
}

}  // namespace

int32_t WinsockError(int errnoValue) {
  if (errnoValue == EWOULDBLOCK) errnoValue = EAGAIN;
  for (const ErrnoRow& row : kErrnoTable)
    if (row.errnoValue == errnoValue) return row.winsock;
  return -1;
}

int32_t LastSocketError() { return tLastSocketError; }

// ---- Addresses ----------------------------------------------------------

static_assert(sizeof(SocketAddress::bytes) >= sizeof(sockaddr_storage));

namespace {

sockaddr* Raw(SocketAddress& a) { return reinterpret_cast<sockaddr*>(a.bytes); }
const sockaddr* Raw(const SocketAddress& a) { return reinterpret_cast<const sockaddr*>(a.bytes); }

}  // namespace

SocketFamily AddressFamily(const SocketAddress& address) {
  if (address.length < sizeof(sa_family_t)) return SocketFamily::Unknown;
  switch (Raw(address)->sa_family) {
    case AF_INET: return SocketFamily::IPv4;
    case AF_INET6: return SocketFamily::IPv6;
    case AF_UNIX: return SocketFamily::Local;
    default: return SocketFamily::Unknown;
  }
}

uint16_t AddressPort(const SocketAddress& address) {
  sockaddr_in in{};
  sockaddr_in6 in6{};
  switch (AddressFamily(address)) {
    case SocketFamily::IPv4:
      std::memcpy(&in, address.bytes, sizeof in);
      return ntohs(in.sin_port);
    case SocketFamily::IPv6:
      std::memcpy(&in6, address.bytes, sizeof in6);
      return ntohs(in6.sin6_port);
    default: return 0;
  }
}

void SetIPv4Address(SocketAddress& address, uint32_t ipNetworkOrder, uint16_t port) {
  address = SocketAddress{};
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = ipNetworkOrder;
  std::memcpy(address.bytes, &in, sizeof in);
  address.length = sizeof in;
}

void SetIPv6Address(SocketAddress& address, const uint8_t ip[16], uint16_t port) {
  address = SocketAddress{};
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  std::memcpy(&in6.sin6_addr, ip, 16);
  std::memcpy(address.bytes, &in6, sizeof in6);
  address.length = sizeof in6;
}

void SetIPv6FamilyOnly(SocketAddress& address, uint16_t port) {
  const uint8_t zero[16] = {};
  SetIPv6Address(address, zero, port);
}

bool ParseIPv4Text(const std::string& text, uint32_t& ipNetworkOrder) {
  in_addr a{};
  if (text.empty() || text.find('\0') != std::string::npos || inet_aton(text.c_str(), &a) == 0) return false;
  ipNetworkOrder = a.s_addr;
  return true;
}

bool FillIPv6Numeric(SocketAddress& address, const std::string& text, uint16_t port, bool passive) {
  address = SocketAddress{};
  if (text.find('\0') != std::string::npos) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  const std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  if (getaddrinfo(text.empty() ? nullptr : text.c_str(), service.c_str(), &hints, &list) != 0 || !list) return false;
  bool ok = false;
  if (list->ai_addr && list->ai_addrlen <= sizeof address.bytes) {
    std::memcpy(address.bytes, list->ai_addr, list->ai_addrlen);
    address.length = uint32_t(list->ai_addrlen);
    ok = true;
  }
  freeaddrinfo(list);
  return ok;
}

bool IsUnspecifiedAddress(const SocketAddress& address) {
  sockaddr_in in{};
  sockaddr_in6 in6{};
  switch (AddressFamily(address)) {
    case SocketFamily::IPv4:
      std::memcpy(&in, address.bytes, sizeof in);
      return in.sin_addr.s_addr == htonl(INADDR_ANY);
    case SocketFamily::IPv6:
      std::memcpy(&in6, address.bytes, sizeof in6);
      return IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr);
    case SocketFamily::Local: return false;
    default: return true;
  }
}

std::string AddressHostText(const SocketAddress& address) {
  const SocketFamily family = AddressFamily(address);
  if (family != SocketFamily::IPv4 && family != SocketFamily::IPv6) return {};
  char host[NI_MAXHOST] = {};
  if (getnameinfo(Raw(address), socklen_t(address.length), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return {};
  return host;
}

// ---- The resolver -------------------------------------------------------

namespace {

std::atomic<HostResolverFn> gResolverOverride{nullptr};

}  // namespace

uint32_t ResolveHostIPv4System(const std::string& hostName) {
  if (HostResolverFn override = gResolverOverride.load()) return override(hostName);
  if (hostName.empty() || hostName.find('\0') != std::string::npos) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(hostName.c_str(), nullptr, &hints, &list) != 0 || !list) return 0;
  uint32_t ip = 0;
  for (const addrinfo* a = list; a && ip == 0; a = a->ai_next)
    if (a->ai_family == AF_INET && a->ai_addr) ip = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(list);
  return ip;
}

void SetHostResolverForTest(HostResolverFn resolver) { gResolverOverride.store(resolver); }

// ---- Handles ------------------------------------------------------------

int OpenSocket(SocketFamily family, bool datagram) {
  int domain = AF_INET;
  if (family == SocketFamily::IPv6) domain = AF_INET6;
  if (family == SocketFamily::Local) domain = AF_UNIX;
  int fd = socket(domain, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) FailFromErrno();
  return fd;
}

void ApplySocketOptions(int handle, bool stream, bool blocking, int32_t timeoutMs) {
  if (handle < 0) return;
  if (stream) {
    int nonBlocking = blocking ? 0 : 1;
    ioctl(handle, FIONBIO, &nonBlocking);
    timeval tv{};
    if (timeoutMs > 0) {
      tv.tv_sec = timeoutMs / 1000;
      tv.tv_usec = (timeoutMs % 1000) * 1000;
    }
    setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int one = 1;
  setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int32_t BindSocket(int handle, const SocketAddress& address) {
  if (bind(handle, Raw(address), socklen_t(address.length)) == 0) return 0;
  FailFromErrno();
  return tLastSocketError;
}

int32_t ConnectSocket(int handle, const SocketAddress& address, bool blocking, int32_t timeoutMs,
                      const std::atomic<bool>* cancel) {
  if (!blocking) {
    if (connect(handle, Raw(address), socklen_t(address.length)) == 0) return 0;
    tLastSocketError = errno == EINPROGRESS ? kWsaWouldBlock : WinsockError(errno);
    return tLastSocketError;
  }
  // A blocking connect is made as a non-blocking one and waited for in
  // slices, so that its time-out holds and a cancel is seen.
  const int flags = fcntl(handle, F_GETFL);
  if (flags < 0 || fcntl(handle, F_SETFL, flags | O_NONBLOCK) < 0) {
    FailFromErrno();
    return tLastSocketError;
  }
  int32_t result = 0;
  if (connect(handle, Raw(address), socklen_t(address.length)) != 0) {
    result = errno == EINPROGRESS ? kWsaWouldBlock : WinsockError(errno);
    using Steady = std::chrono::steady_clock;
    const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    while (result == kWsaWouldBlock) {
      if (cancel && cancel->load()) {
        result = kWsaInterrupted;
        break;
      }
      int64_t slice = 50;
      if (timeoutMs > 0) {
        const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
        if (left <= 0) {
          result = kWsaTimedOut;
          break;
        }
        slice = std::min<int64_t>(slice, left);
      }
      pollfd p{handle, POLLOUT, 0};
      const int r = poll(&p, 1, int(slice));
      if (r < 0 && errno != EINTR) {
        result = WinsockError(errno);
      } else if (r > 0) {
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        result = error == 0 ? 0 : WinsockError(error);
      }
    }
  }
  fcntl(handle, F_SETFL, flags);
  tLastSocketError = result;
  return result;
}

int AcceptSocket(int listeningHandle) {
  int fd = accept4(listeningHandle, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) FailFromErrno();
  return fd;
}

void ShutdownSocket(int handle, bool both) {
  if (handle >= 0) shutdown(handle, both ? SHUT_RDWR : SHUT_WR);
}

void CloseSocket(int handle) {
  if (handle >= 0) close(handle);
}

// ---- Transfers ----------------------------------------------------------

int32_t SendSocket(int handle, const void* data, int32_t length) {
  ssize_t n = send(handle, data, size_t(length < 0 ? 0 : length), MSG_NOSIGNAL);
  return n < 0 ? FailFromErrno() : int32_t(n);
}

int32_t SendSocketTo(int handle, const void* data, int32_t length, const SocketAddress& to) {
  ssize_t n = sendto(handle, data, size_t(length < 0 ? 0 : length), MSG_NOSIGNAL, Raw(to), socklen_t(to.length));
  return n < 0 ? FailFromErrno() : int32_t(n);
}

int32_t ReceiveSocket(int handle, void* buffer, int32_t size) {
  ssize_t n = recv(handle, buffer, size_t(size < 0 ? 0 : size), 0);
  return n < 0 ? FailFromErrno() : int32_t(n);
}

int32_t ReceiveSocketFrom(int handle, void* buffer, int32_t size, SocketAddress& from) {
  SocketAddress sender;
  socklen_t len = sizeof sender.bytes;
  ssize_t n = recvfrom(handle, buffer, size_t(size < 0 ? 0 : size), 0, Raw(sender), &len);
  if (n < 0) return FailFromErrno();
  if (len > 0 && len <= sizeof sender.bytes) {
    sender.length = uint32_t(len);
    from = sender;
  }
  return int32_t(n);
}

// ---- Waits and state ----------------------------------------------------

int WaitSocket(int handle, int32_t timeoutMs, bool forWriting) {
  if (handle < 0) return -1;
  // poll waits in real time, so its deadline is on the steady clock too.
  using Steady = std::chrono::steady_clock;
  const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    pollfd p{handle, short(forWriting ? POLLOUT : POLLIN), 0};
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
      wait = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : int(left);
    }
    int r = poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return FailFromErrno();
    if (r > 0 && (p.revents & POLLNVAL)) {
      tLastSocketError = kWsaNotSocket;
      return -1;
    }
    return r;
  }
}

bool SocketPendingBytes(int handle, int32_t& count) {
  int n = 0;
  if (ioctl(handle, FIONREAD, &n) != 0) {
    FailFromErrno();
    return false;
  }
  count = n;
  return true;
}

bool SocketLocalAddress(int handle, SocketAddress& address) {
  address = SocketAddress{};
  socklen_t len = sizeof address.bytes;
  if (getsockname(handle, Raw(address), &len) != 0 || len > sizeof address.bytes) {
    address = SocketAddress{};
    return false;
  }
  address.length = uint32_t(len);
  return true;
}

bool SocketPeerAddress(int handle, SocketAddress& address) {
  address = SocketAddress{};
  socklen_t len = sizeof address.bytes;
  if (getpeername(handle, Raw(address), &len) != 0 || len > sizeof address.bytes) {
    address = SocketAddress{};
    return false;
  }
  address.length = uint32_t(len);
  return true;
}

bool SetSocketNoDelay(int handle) {
  const int on = 1;
  return handle >= 0 && ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool SetSocketCork(int handle, bool on) {
  const int value = on ? 1 : 0;
  return handle >= 0 && ::setsockopt(handle, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
}

}  // namespace platform
