/*
 * Turns host text into socket addresses and sends or receives single UDP datagrams over
 * descriptors kept in the object. SendTo and Bind both go through Resolve; the receive path turns
 * the sender back into text with AddressText, and ResolveHostText uses the same conversion, so its
 * result can be compared with a reported sender. One mutex guards the descriptors, while lookups
 * and receive waits run outside it. Bind must succeed before LocalPort or the receive calls have
 * anything to work on; SendTo needs no earlier call.
 */
#include "platform/Udp.h"

#include "platform/CloseFd.h"
#include "platform/Mutex.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Control characters and NUL count as blanks too. The unsigned cast keeps bytes from 128 up,
// negative where char is signed, from being trimmed.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.remove_suffix(1);
  return s;
}

bool IsUnspecified(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (a.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (IN6_IS_ADDR_UNSPECIFIED(&a6.sin6_addr)) return true;
    // ::ffff:0.0.0.0 is the unspecified IPv4 address too.
    if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
      // A mapped address carries its IPv4 part in the last four of the 16 bytes.
      const uint8_t* b = a6.sin6_addr.s6_addr;
      return b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0;
    }
  }
  return false;
}

// Resolves host (brackets allowed) and port into one socket address.
int Resolve(const std::string& hostText, uint16_t port, bool passive, sockaddr_storage& out,
            socklen_t& outLen) {
  std::string_view h = TrimView(hostText);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) return EADDRNOTAVAIL;
  std::string host(h);
  // getaddrinfo reads a C string, so a NUL inside would silently shorten the name that is looked
  // up.
  if (host.find('\0') != std::string::npos) return EINVAL;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  // A passive address (Bind) must be numeric, so binding never waits for a name lookup.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_NUMERICHOST | AI_PASSIVE : 0);
  std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr)
    return EADDRNOTAVAIL;
  int rc = EADDRNOTAVAIL;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The first entry of a usable family that fits wins; if there is none, rc keeps EADDRNOTAVAIL.
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof out) continue;
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, ai->ai_addr, ai->ai_addrlen);
    outLen = socklen_t(ai->ai_addrlen);
    rc = 0;
    break;
  }
  ::freeaddrinfo(list);
  return rc;
}

// Numeric text of a socket address's host (IPv4-mapped IPv6 as dotted
// IPv4) and its port.
void AddressText(const sockaddr_storage& a, std::string& host, uint16_t& port) {
  char text[INET6_ADDRSTRLEN] = {};
  host.clear();
  port = 0;
  if (a.ss_family == AF_INET) {
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(a);
    if (::inet_ntop(AF_INET, &a4.sin_addr, text, sizeof text)) host = text;
    port = ntohs(a4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
      if (::inet_ntop(AF_INET, a6.sin6_addr.s6_addr + 12, text, sizeof text)) host = text;
    } else if (::inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text)) {
      host = text;
    }
    port = ntohs(a6.sin6_port);
  }
}

int NewSocket(int family) {
  return ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
}

}  // namespace

bool SplitHostPort(std::string_view text, uint16_t defaultPort, std::string& host, uint16_t& port) {
  std::string_view s = TrimView(text);
  host.clear();
  port = defaultPort;
  std::string_view rest;
  size_t open = s.find('[');
  size_t close = s.find(']');
  // Brackets in the wrong order, as in "]a[", are treated as plain host text.
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    host = std::string(TrimView(s.substr(open + 1, close - open - 1)));
    rest = s.substr(close + 1);
  } else {
    // An IPv6 literal without brackets fails here: "::1" gives an empty host, and the port text
    // before its second colon is empty too.
    size_t colon = s.find(':');
    host = std::string(TrimView(s.substr(0, colon)));
    rest = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
  }
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos) {
    std::string_view p = TrimView(rest.substr(colon + 1));
    size_t end = p.find(':');
    // Whatever follows a second colon is dropped: "h:53:x" gives port 53.
    if (end != std::string_view::npos) p = TrimView(p.substr(0, end));
    uint32_t v = 0;
    // Five digits reach at most 99999, which fits v and is then refused by the range check; a
    // longer text is refused whatever its value, even "000053".
    bool digits = !p.empty() && p.size() <= 5;
    for (char c : p) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      v = v * 10 + uint32_t(c - '0');
    }
    if (!digits || v == 0 || v > 65535) {
      port = 0;
      return false;
    }
    port = uint16_t(v);
  }
  // Without a port in the text, a defaultPort of 0 also ends in false.
  return !host.empty() && port != 0;
}

std::string ResolveHostText(std::string_view hostText, bool ipv4Only, bool numericOnly) {
  std::string_view h = TrimView(hostText);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::string host(h);
  if (host.empty() || host.find('\0') != std::string::npos) return {};
  addrinfo hints{};
  hints.ai_family = ipv4Only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // A literal never reaches the resolver.
  in6_addr probe{};
  // An IPv6 literal asked for with ipv4Only still gives empty, because the numeric lookup is
  // limited to AF_INET.
  if (::inet_pton(AF_INET, host.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, host.c_str(), &probe) == 1)
    hints.ai_flags = AI_NUMERICHOST;
  else if (numericOnly)
    return {};
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return {};
  std::string out;
  for (addrinfo* ai = list; ai != nullptr && out.empty(); ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    sockaddr_storage a{};
    std::memcpy(&a, ai->ai_addr, ai->ai_addrlen);
    uint16_t port = 0;
    AddressText(a, out, port);
  }
  ::freeaddrinfo(list);
  return out;
}

std::string IPv6BytesToText(const uint8_t bytes[16]) {
  char text[INET6_ADDRSTRLEN] = {};
  in6_addr a{};
  std::memcpy(a.s6_addr, bytes, 16);
  return ::inet_ntop(AF_INET6, &a, text, sizeof text) ? std::string(text) : std::string();
}

UdpSocket::~UdpSocket() { Close(); }

int UdpSocket::SendTo(const std::string& host, uint16_t port, std::string_view data) {
  if (port == 0) return EINVAL;
  sockaddr_storage addr{};
  socklen_t len = 0;
  int rc = Resolve(host, port, false, addr, len);
  if (rc != 0) return rc;
  if (IsUnspecified(addr)) return EADDRNOTAVAIL;
  // Taken only after the lookup, so a slow resolver does not hold up other threads using the
  // object.
  std::lock_guard<platform::Mutex> g(mu_);
  int& fd = boundFamily_ == addr.ss_family && bound_ >= 0 ? bound_ : addr.ss_family == AF_INET ? send4_ : send6_;
  if (fd < 0) {
    fd = NewSocket(addr.ss_family);
    if (fd < 0) return errno;
  }
  for (;;) {
    ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&addr), len);
    // A datagram is taken whole or not at all, so there is no remainder to send.
    if (n >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int UdpSocket::Bind(const std::string& address, uint16_t port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int rc = Resolve(address, port, true, addr, len);
  if (rc != 0) return rc;
  std::lock_guard<platform::Mutex> g(mu_);
  // Closed before the new bind, so the same port can be bound again. A failure after this point
  // does not bring the earlier binding back, whereas an unresolvable address leaves it untouched.
  CloseFd(bound_);
  int fd = NewSocket(addr.ss_family);
  if (fd < 0) return errno;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return e;
  }
  bound_ = fd;
  boundFamily_ = addr.ss_family;
  return 0;
}

uint16_t UdpSocket::LocalPort() const {
  std::lock_guard<platform::Mutex> g(mu_);
  if (bound_ < 0) return 0;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Asking the system also gives the port it picked when Bind was called with 0.
  if (::getsockname(bound_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
  return 0;
}

int UdpSocket::Receive(std::string& data, int timeoutMs) {
  std::string host;
  uint16_t port = 0;
  return ReceiveFrom(data, timeoutMs, host, port);
}

int UdpSocket::ReceiveFrom(std::string& data, int timeoutMs, std::string& fromHost, uint16_t& fromPort) {
  data.clear();
  fromHost.clear();
  fromPort = 0;
  int fd;
  {
    // Held only to copy the descriptor, so a long wait does not block SendTo.
    std::lock_guard<platform::Mutex> g(mu_);
    fd = bound_;
  }
  if (fd < 0) return EBADF;
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    // Any negative time-out waits without limit.
    r = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno;
  if (r == 0) return ETIMEDOUT;
  // UDP's 16-bit length field keeps a datagram below this size, so none is cut short.
  char buffer[65536];
  sockaddr_storage from{};
  socklen_t fromLen;
  ssize_t n;
  do {
    // recvfrom overwrites the length, so each try needs the full size again.
    fromLen = sizeof from;
    n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  // An empty datagram is a valid result: 0 is returned with data empty, unlike a time-out.
  data.assign(buffer, size_t(n));
  AddressText(from, fromHost, fromPort);
  return 0;
}

// boundFamily_ keeps its value; SendTo tests bound_ as well, so the family alone never selects
// that socket.
void UdpSocket::Close() {
  std::lock_guard<platform::Mutex> g(mu_);
  CloseFd(send4_);
  CloseFd(send6_);
  CloseFd(bound_);
}

}  // namespace platform
