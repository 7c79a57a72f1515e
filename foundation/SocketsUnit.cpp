// The socket unit. Divided into: address texts and masks, settings,
// addresses and resolution, the socket object.
#include "foundation/SocketsUnit.h"

#include <algorithm>

#include "foundation/DNSQueryUnit.h"
#include "foundation/DNSUnit.h"
#include "foundation/IPv6Unit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/Mutex.h"
#include "platform/Network.h"

namespace {

using uint128 = unsigned __int128;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Takes the text up to the next "." off the front of s (the whole rest when
// there is no further ".").
std::string_view TakeDottedPart(std::string_view& s) {
  // Without a further dot, dot is npos and substr(0, npos) is the whole rest; s then becomes
  // empty, so later calls give empty parts rather than failing.
  size_t dot = s.find('.');
  std::string_view part = s.substr(0, dot);
  s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  return part;
}

// The first byte lands in the highest bits, so comparing two numbers compares the addresses in
// network order. IPv6InPrefix relies on this for its range test.
uint128 ToNumber(const TIPv6Address& a) {
  uint128 v = 0;
  for (uint8_t b : a) v = (v << 8) | b;
  return v;
}

// The per-octet form of a mask: see MatchIPAddress.
bool MatchOctetMask(std::string_view ip, std::string_view mask) {
  std::string a = std::string(ip) + ".";
  std::string m = std::string(mask) + ".";
  std::string_view restA = a, restM = m;
  std::string joined;
  for (int i = 0; i < 4; ++i) {
    std::string_view pa = TakeDottedPart(restA);
    std::string_view pm = TakeDottedPart(restM);
    if (i > 0) joined += '.';
    // Only a part that is exactly "*" is a wildcard; in a part such as "1*" the star is plain text
    // and is compared literally.
    if (pm == "*") {
      joined += '*';
    } else if (size_t dash = pm.find('-'); dash != std::string_view::npos) {
      int64_t lo = TextToInteger(pm.substr(0, dash));
      int64_t hi = TextToInteger(pm.substr(dash + 1));
      int64_t v = TextToInteger(pa);
      if (lo <= v && v <= hi) joined += pm;
    } else {
      joined += pa;
    }
  }
  return joined == mask;
}

}  // namespace

uint32_t IPv4TextToInt(std::string_view text) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    auto field = uint32_t(TextToInteger(GetFieldByIndex(text, i, '.')));
    v |= field << (8 * (3 - i));
  }
  return v;
}

bool IPv4InCIDR(std::string_view ip, std::string_view network, int32_t bits) {
  const uint32_t n = IPv4TextToInt(network);
  const uint32_t v = IPv4TextToInt(ip);
  // 2^(32 - bits) in 32 bits: 1 for bits >= 32, wrapping to 0 from 2^32 on.
  const int64_t exponent = 32 - int64_t(bits);
  // The two outer cases keep the shift between 1 and 31, since shifting a 32-bit value by 32 or
  // more is undefined.
  const uint32_t size = exponent <= 0 ? 1u : exponent >= 32 ? 0u : (1u << exponent);
  const uint32_t last = n + size - 1u;
  return n <= v && v <= last;
}

// A quick test by form, not a validation: two colons tell an IPv6 text from "host:port", which has
// one. Callers use it to choose a path before any parsing.
bool IsIPv6Address(std::string_view text) { return CountCharInText(text, ':') >= 2; }

// Expands "::" into as many zero groups as are missing, then reads eight 16-bit groups, high byte
// first. "fe80::1" has 2 colons; one is erased and 8 - 2 = 6 times "0:" goes in after the other,
// giving "fe80:0:0:0:0:0:0:1". There is no error result, so text that is not an address still
// yields some value.
TIPv6Address ParseIPv6Address(std::string_view text) {
  TIPv6Address out{};
  std::string s = Trim(text);
  if (size_t gap = s.find("::"); gap != std::string::npos) {
    const int colons = CountCharInText(s, ':');
    s.erase(gap, 1);  // the remaining ":" is at gap
    std::string zeros;
    for (int i = 0; i < 8 - colons; ++i) zeros += "0:";
    s.insert(gap + 1, zeros);
  }
  for (int i = 0; i < 8; ++i) {
    const uint32_t group = HexTextToInt(GetFieldByIndex(s, i, ':'));
    out[size_t(2 * i)] = uint8_t(group >> 8);
    out[size_t(2 * i + 1)] = uint8_t(group);
  }
  return out;
}

// Like the IPv4 form, the range runs upwards from the network as written, with no bits cleared. A
// length of 64 covers n to n + 2^64 - 1, and 128 or more covers n alone.
bool IPv6InPrefix(std::string_view ip, std::string_view network, int32_t length) {
  const uint128 n = ToNumber(ParseIPv6Address(network));
  const uint128 v = ToNumber(ParseIPv6Address(ip));
  if (v < n) return false;
  // This must come before the shift below: a length of 0 would shift a 128-bit value by 128, which
  // is undefined.
  if (length <= 0) return true;  // the range reaches past 2^128 - 1
  const uint128 size = length >= 128 ? 0 : (uint128(1) << (128 - length)) - 1;
  const uint128 last = n + size;
  if (last < n) return true;  // the sum passed 128 bits
  return v <= last;
}

bool IsIPAddressPattern(std::string_view text) {
  if (text.empty()) return false;
  if (IsIPv6Address(text)) return true;
  if (text.size() < 6) return false;
  auto edge = [](char c) { return IsDigit(c) || c == '*'; };
  if (!edge(text.front()) || !edge(text.back())) return false;
  for (char c : text)
    if (!IsDigit(c) && c != '*' && c != '-' && c != '.' && c != '/') return false;
  return true;
}

bool MatchIPAddress(std::string_view ip, std::string_view mask) {
  // A mask without wildcard, range or prefix is compared as text, so an IPv6 address matches only
  // in the same spelling: "::1" does not match "0:0:0:0:0:0:0:1".
  if (mask.find_first_of("*-/") == std::string_view::npos) return ip == mask;
  if (mask.find('/') != std::string_view::npos) {
    const auto bits = int32_t(TextToInteger(GetFieldByIndex(mask, 1, '/')));
    const std::string network = GetFieldByIndex(mask, 0, '/');
    if (IsIPv6Address(network)) return IsIPv6Address(ip) && IPv6InPrefix(ip, network, bits);
    // An IPv6 client never falls into an IPv4 range: its text would read as
    // the digits before its first ":".
    return !IsIPv6Address(ip) && IPv4InCIDR(ip, network, bits);
  }
  return MatchOctetMask(ip, mask);
}

// Every address is followed by ";", the last one too. An exception drops what was gathered so far,
// so the caller gets the whole list or an empty text.
std::string GetLocalIPAddresses() {
  std::string out;
  try {
    for (const std::string& a : platform::LocalIPv4Addresses()) out += a + ";";
  } catch (...) {
    out.clear();
  }
  return out;
}

bool IsHostNameText(std::string_view text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || IsIPv6Address(text)) return false;
  return letter(text.front()) || letter(text.back());
}

// Splits "host:port", "ip:port" and "[ipv6]:port" into at most one of ipText and hostName, plus
// the port. "[::1]:110" gives ipText "::1" and port 110; "mail.example" gives the host name and
// the default port. The result is true for any input, so callers learn about bad text only when
// they use the parts.
bool ParseHostPort(std::string_view text, int32_t defaultPort, std::string& ipText, std::string& hostName,
                   int32_t& port) {
  constexpr size_t kMaxHostPortText = 255;  // a short string
  std::string rest = Trim(text.substr(0, std::min(text.size(), kMaxHostPortText)));
  ipText.clear();
  hostName.clear();
  port = defaultPort;
  const size_t open = rest.find('[');
  const size_t close = rest.find(']');
  if (open != std::string::npos && close != std::string::npos) {
    if (open < close) ipText = Trim(std::string_view(rest).substr(open + 1, close - open - 1));
    // Drops everything through the bracket, so that the address's own colons are gone and the
    // first colon left is the one before the port.
    rest.erase(0, close + 1);
  } else if (!IsIPv6Address(rest)) {
    std::string first = GetFieldByIndex(rest, 0, ':');
    (IsHostNameText(first) ? hostName : ipText) = std::move(first);
  }
  if (rest.find(':') != std::string::npos) port = int32_t(TextToInteger(GetFieldByIndex(rest, 1, ':')));
  return true;
}

// ---- Settings handed down by the settings loader --------------------------

namespace {

// A socket copies this value when it is constructed; a later change reaches only sockets made
// after it.
std::atomic<int32_t> gDefaultTimeoutMs{60000};
std::atomic<bool> gIPv6Switch{false};
std::atomic<IPv6HostResolverFn> gIPv6Resolver{nullptr};
// Only the pointer is kept, so the table has to outlive its installation. The socket methods fetch
// it anew for each operation through TLSCalls.
std::atomic<const TSocketTLSCalls*> gTLSCalls{nullptr};

// The installed TLS calls when every one of them is there.
const TSocketTLSCalls* TLSCalls() {
  // Loaded once, so that the table checked is also the table returned, even when another thread
  // installs a different one in between.
  const TSocketTLSCalls* c = gTLSCalls.load();
  if (!c || !c->createHandle || !c->connectHandshake || !c->readWrite || !c->waitReadable || !c->freeHandle)
    return nullptr;
  return c;
}

}  // namespace

void SetDefaultSocketTimeout(int32_t milliseconds) { gDefaultTimeoutMs = milliseconds; }
int32_t GetDefaultSocketTimeout() { return gDefaultTimeoutMs; }
void SetSocketIPv6Switch(bool on) { gIPv6Switch = on; }
bool GetSocketIPv6Switch() { return gIPv6Switch; }
// With null installed, ChooseAddressFamily goes back to the real lookup, ResolveHostIPv6.
void SetIPv6HostResolverForTest(IPv6HostResolverFn resolver) { gIPv6Resolver = resolver; }
void SetSocketTLSCalls(const TSocketTLSCalls* calls) { gTLSCalls = calls; }
// Gives the raw pointer, even for a table with gaps; the socket methods use TLSCalls, which treats
// such a table as none.
const TSocketTLSCalls* GetSocketTLSCalls() { return gTLSCalls.load(); }

// ---- Addresses and resolution ---------------------------------------------

namespace {

// Four decimal parts of 0 to 255 and nothing else: the shorter forms
// inet_aton also takes ("10.1", "167772161") could be host names.
bool IsDottedQuad(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t digits = 0;
    int value = 0;
    // Stopping after three digits keeps value at 999 or below, so it cannot overflow. A fourth
    // digit is left unread and then fails the test for the dot or for the end of the text.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

}  // namespace

// Recognises a host that is already an address, with or without square brackets, and returns it
// without them. On false neither ipText nor ipv6 is touched.
bool HostAddressLiteral(std::string_view host, std::string& ipText, bool& ipv6) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (IsDottedQuad(host)) {
    ipText = std::string(host);
    ipv6 = false;
    return true;
  }
  if (host.find(':') == std::string_view::npos) return false;
  platform::SocketAddress address;
  if (!platform::FillIPv6Numeric(address, std::string(host), 0, false)) return false;
  ipText = std::string(host);
  ipv6 = true;
  return true;
}

uint32_t ResolveHostIPv4(const std::string& hostName, bool noDNS) {
  if (hostName.empty()) return 0;
  std::string literal;
  bool literalIPv6 = false;
  if (HostAddressLiteral(hostName, literal, literalIPv6)) {
    uint32_t ip = 0;
    return !literalIPv6 && platform::ParseIPv4Text(literal, ip) ? ip : 0;
  }
  const TDnsResolverConfig* config = noDNS ? nullptr : GetDNSResolverConfig();
  // Once DNS servers are configured their answer is final: a failed lookup returns 0 and does not
  // fall back to the system resolver. That resolver serves only when noDNS is set or no server is
  // configured.
  if (config && config->ServerCount() > 0) {
    uint32_t ip = 0;
    // A host to connect to, not a check of the message.
    TDnsBudget budget("the address of " + hostName, 1, kDnsCheckMillis, false);
    if (!platform::ParseIPv4Text(LookupHostAddress(budget, hostName), ip)) return 0;
    return ip;
  }
  return platform::ResolveHostIPv4System(hostName);
}

// A host name takes precedence over ipText. For binding, both may be empty, which leaves ip at 0
// and means any local address. The address is written in every case, with 0 after a failure, so
// callers must go by the result.
bool FillSockAddrIPv4(const std::string& hostName, const std::string& ipText, int32_t port,
                      TSocketAddressMode mode, platform::SocketAddress& address) {
  uint32_t ip = 0;
  bool ok = true;
  if (!hostName.empty()) {
    ip = ResolveHostIPv4(hostName, false);
    ok = ip != 0;
  } else if (mode == kSocketAddressConnect || !ipText.empty()) {
    ok = platform::ParseIPv4Text(ipText, ip);
  }
  // A peer of 0.0.0.0 would reach this machine under another name.
  if (mode == kSocketAddressConnect && ip == 0) ok = false;
  platform::SetIPv4Address(address, ok ? ip : 0, uint16_t(port));
  return ok;
}

// The host name is ignored: ChooseAddressFamily has to have put its address into ipText before. An
// empty ipText is refused for connecting but let through for binding.
bool FillSockAddrIPv6(const std::string&, const std::string& ipText, int32_t port, TSocketAddressMode mode,
                      platform::SocketAddress& address) {
  const bool connect = mode == kSocketAddressConnect;
  if (LoadIPv6Functions() && !(connect && ipText.empty()) &&
      platform::FillIPv6Numeric(address, ipText, uint16_t(port), !connect) &&
      !(connect && platform::IsUnspecifiedAddress(address)))
    return true;
  // The family and port are set even on failure, so the structure is still a defined IPv6 one for
  // whoever reads it next.
  platform::SetIPv6FamilyOnly(address, uint16_t(port));
  return false;
}

// The return value depends on the family alone and is the same after a failure; only resolved
// tells whether the address is usable.
int32_t FillSocketAddress(const std::string& hostName, const std::string& ipText, int32_t port,
                          TSocketAddressMode mode, bool ipv6, platform::SocketAddress& address, bool* resolved) {
  const bool ok = ipv6 ? FillSockAddrIPv6(hostName, ipText, port, mode, address)
                       : FillSockAddrIPv4(hostName, ipText, port, mode, address);
  if (resolved) *resolved = ok;
  return ipv6 ? 28 : 16;
}

std::string ReverseIPv4Octets(std::string_view text) {
  std::string out;
  for (size_t end = text.size();;) {
    // The test for 0 matters with a leading dot: end - 1 would wrap to npos, the search would
    // cover the whole text again, and the loop would not end.
    const size_t dot = end == 0 ? std::string_view::npos : text.rfind('.', end - 1);
    if (dot == std::string_view::npos) {
      out += text.substr(0, end);
      return out;
    }
    out += text.substr(dot + 1, end - dot - 1);
    out += '.';
    end = dot;
  }
}

std::string MakeReverseDNSName(std::string_view ipText) {
  return IsIPv6Address(ipText) ? IPv6ReverseName(ipText) : ReverseIPv4Octets(ipText);
}

int32_t WaitSocketReadable(int32_t handle, int32_t milliseconds) {
  return platform::WaitSocket(handle, milliseconds, false);
}

int32_t WaitSocketWritable(int32_t handle, int32_t milliseconds) {
  return platform::WaitSocket(handle, milliseconds, true);
}

// ---- The socket object ----------------------------------------------------

TCustomWinSocket::TCustomWinSocket(int32_t handle)
    : timeout(GetDefaultSocketTimeout()), handle_(handle), connected_(handle != -1) {
  // A socket built on an existing handle counts as connected at once, so Connect refuses it, and
  // the options that CreateSocketHandle would have set are applied here.
  if (handle != -1) ApplySocketOptions(handle);
}

TCustomWinSocket::~TCustomWinSocket() {
  // Also a handle left unconnected, so that none leaks.
  const int32_t h = handle_.load();
  if (h != -1) TCustomWinSocket::CloseSocketHandle(h);
}

int32_t TCustomWinSocket::AcceptConnection(int32_t listeningHandle) {
  return platform::AcceptSocket(listeningHandle);
}

void TCustomWinSocket::CloseSocketHandle(int32_t handle) {
  std::lock_guard<platform::RecursiveMutex> hold(lock_);
  // Only the handle held now may be closed. This makes a second call harmless and keeps a stale
  // number, which the system may have given to another connection, from being closed by mistake.
  if (handle == -1 || handle != handle_.load()) return;
  try {
    // TLS is ended before the socket closes, because its shutdown may still write to the
    // connection. tls_ is cleared first so that no later call can use or free it again, and an
    // exception is swallowed so that the descriptor is closed regardless.
    if (tls_) {
      void* tls = tls_;
      tls_ = nullptr;
      if (const TSocketTLSCalls* calls = TLSCalls()) calls->freeHandle(tls);
    }
  } catch (...) {
  }
  if (!datagram) platform::ShutdownSocket(handle, false);
  platform::CloseSocket(handle);
  handle_ = -1;
  connected_ = false;
}

void TCustomWinSocket::ApplySocketOptions(int32_t handle) {
  platform::ApplySocketOptions(handle, !datagram, blocking, timeout);
}

// Does not store the handle; the caller passes it to AdoptHandle, where a concurrent Abort is
// noticed. localFamily takes precedence over ipv6.
int32_t TCustomWinSocket::CreateSocketHandle() {
  const platform::SocketFamily family = localFamily ? platform::SocketFamily::Local
                                        : ipv6      ? platform::SocketFamily::IPv6
                                                    : platform::SocketFamily::IPv4;
  const int h = platform::OpenSocket(family, datagram);
  if (h != -1) ApplySocketOptions(h);
  return h;
}

// With the switch off, ipv6 stays as it was set. Otherwise an address text decides the family by
// its form, and a name is looked up in IPv6 first: if found, the address replaces the name, since
// FillSockAddrIPv6 ignores names; if not, the name is kept for the IPv4 lookup.
void TCustomWinSocket::ChooseAddressFamily(std::string& hostName, std::string& ipText) {
  if (!GetSocketIPv6Switch()) return;
  if (!ipText.empty()) {
    ipv6 = IsIPv6Address(ipText);
  } else if (!hostName.empty()) {
    const IPv6HostResolverFn resolver = gIPv6Resolver.load();
    TDnsBudget budget("the IPv6 address of " + hostName, 1, kDnsCheckMillis, false);
    std::string found = resolver ? resolver(hostName) : ResolveHostIPv6(budget, hostName);
    ipv6 = !found.empty();
    if (ipv6) {
      ipText = std::move(found);
      hostName.clear();
    }
  }
}

// Shares lock_ with Abort, so no order of the two misses: either Abort ran before and its flag is
// seen here, or it runs later and finds the handle to shut down. After false the handle is still
// stored, and the caller must close it through CloseSocketHandle.
bool TCustomWinSocket::AdoptHandle(int32_t h) {
  std::lock_guard<platform::RecursiveMutex> hold(lock_);
  handle_ = h;
  if (aborted_ && h != -1) platform::ShutdownSocket(h, true);
  return !aborted_;
}

// Returns 0 when connected or, on a non-blocking socket, when the connection is under way;
// otherwise an error code or -1. lock_ is not held throughout, so that Abort can get in from
// another thread during the wait. With localFamily set nothing is tried and the result stays -1.
int32_t TCustomWinSocket::Connect(std::string hostName, std::string ipText, int32_t port) {
  if (connected_) return -1;
  // ChooseAddressFamily may empty hostName, and the second attempt over IPv4 needs the name again.
  const std::string givenHost = hostName;
  int32_t result = -1;
  if (!localFamily) {
    if (handle_.load() != -1) CloseSocketHandle(handle_.load());
    ChooseAddressFamily(hostName, ipText);
    const int32_t h = CreateSocketHandle();
    if (h == -1) return -1;
    if (!AdoptHandle(h)) {
      CloseSocketHandle(h);
      return -1;
    }
    // The system chooses the local address when a bind address cannot be read; a port without an
    // address binds to any local address.
    if (!bindAddress.empty() || bindPort != 0) {
      platform::SocketAddress local;
      bool ok = false;
      FillSocketAddress({}, bindAddress, bindPort, kSocketAddressBind, ipv6, local, &ok);
      if (ok || bindAddress.empty()) platform::BindSocket(h, local);  // a failure is not reported
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool resolved = false;
      FillSocketAddress(hostName, ipText, port, kSocketAddressConnect, ipv6, remote_, &resolved);
      if (!resolved) {
        result = platform::kWsaHostNotFound;
      } else if (datagram) {
        // A datagram socket has nothing to connect: the resolved peer in remote_ is what SendData
        // uses later.
        result = 0;
        break;
      } else if (aborted_) {
        result = -1;
      } else {
        result = platform::ConnectSocket(handle_.load(), remote_, blocking, timeout, &aborted_);
      }
      // A second attempt is made only when the first used IPv6 and a host name was given; a
      // numeric address has no other family to try. If a name's IPv6 address refuses the
      // connection, the socket is closed and attempt 1 resolves the same name through
      // ResolveHostIPv4.
      if (attempt == 1 || !ipv6 || givenHost.empty() ||
          ((result == 0 || result == platform::kWsaWouldBlock) && handle_.load() != -1))
        break;
      // An IPv6 connection to a named host failed: once more over IPv4.
      ipText.clear();
      hostName = givenHost;
      CloseSocketHandle(handle_.load());
      ipv6 = false;
      const int32_t h4 = CreateSocketHandle();
      if (h4 == -1 || !AdoptHandle(h4)) {
        if (h4 != -1) CloseSocketHandle(h4);
        result = -1;
        break;
      }
    }
  }
  // Stored before the would-block code is turned into 0, so lastError_ still shows that a
  // non-blocking connection is not finished while the caller sees success.
  lastError_ = result;
  if (result == platform::kWsaWouldBlock) result = 0;
  if (result != 0)
    CloseSocketHandle(handle_.load());
  else
    connected_ = handle_.load() != -1;
  return result;
}

bool TCustomWinSocket::ConnectHostPort(std::string_view text, int32_t defaultPort) {
  std::string ipText, hostName;
  int32_t port = defaultPort;
  ParseHostPort(text, defaultPort, ipText, hostName, port);
  return Connect(hostName, ipText, port) == 0;
}

// Returns the bytes taken, which may be fewer than length, and 0 for any error, closed connection
// or exception.
int32_t TCustomWinSocket::SendData(const void* buffer, int32_t length) {
  if (length < 0) return 0;
  if (sendLimit_.bytesPerSecond > 0) WaitForBandwidth(length, sendLimit_);
  int32_t n = 0;
  try {
    // Once tls_ is set, data goes through TLS or not at all: without a usable call table the
    // result is 0, with no fallback to plain sending.
    if (tls_) {
      const TSocketTLSCalls* calls = TLSCalls();
      n = calls ? calls->readWrite(tls_, const_cast<void*>(buffer), length, false) : 0;
    } else if (datagram) {
      n = platform::SendSocketTo(handle_.load(), buffer, length, remote_);
    } else {
      n = platform::SendSocket(handle_.load(), buffer, length);
    }
  } catch (...) {
    n = 0;
  }
  return n > 0 ? n : 0;
}

int32_t TCustomWinSocket::ReceiveData(void* buffer, int32_t size) {
  if (size < 0) return 0;
  // The limit is given the buffer size, as the number of bytes that will arrive is not known yet.
  if (receiveLimit_.bytesPerSecond > 0) WaitForBandwidth(size, receiveLimit_);
  int32_t n = 0;
  try {
    if (tls_) {
      const TSocketTLSCalls* calls = TLSCalls();
      n = calls ? calls->readWrite(tls_, buffer, size, true) : 0;
    } else if (datagram) {
      n = platform::ReceiveSocketFrom(handle_.load(), buffer, size, remote_);
    } else {
      n = platform::ReceiveSocket(handle_.load(), buffer, size);
    }
  } catch (...) {
    n = 0;
  }
  return n > 0 ? n : 0;
}

// Repeats SendData until everything is taken: if 600 of 1000 bytes go first, the next round starts
// at byte 600 with 400 left. After false, part of the data may already have been sent.
bool TCustomWinSocket::SendAll(const void* buffer, int32_t length) {
  const auto* p = static_cast<const char*>(buffer);
  while (length > 0 && connected_) {
    const int32_t n = SendData(p, length);
    if (n <= 0) return false;
    p += n;
    length -= n;
  }
  return true;
}

int32_t TCustomWinSocket::SendTo(const void* buffer, int32_t length, const std::string& hostName,
                                 const std::string& ipText, int32_t port) {
  bool resolved = false;
  // The destination stays in remote_, so a later SendData on a datagram socket goes to the same
  // peer. An address that does not resolve sends nothing.
  FillSocketAddress(hostName, ipText, port, kSocketAddressConnect, ipv6, remote_, &resolved);
  return resolved ? SendData(buffer, length) : 0;
}

bool TCustomWinSocket::WaitForData(int32_t milliseconds) {
  // TLS may hold decrypted bytes while the socket itself is quiet, so polling the handle alone
  // could wait for data that is already here.
  if (tls_) {
    const TSocketTLSCalls* calls = TLSCalls();
    try {
      return calls && calls->waitReadable(tls_, milliseconds);
    } catch (...) {
      return false;
    }
  }
  return WaitSocketReadable(handle_.load(), milliseconds) > 0;
}

// Counts what waits at the socket itself; bytes already decrypted inside TLS are not included.
int32_t TCustomWinSocket::UnreadBytes() const {
  int32_t waiting = 0;
  const int32_t h = handle_.load();
  if (h == -1 || !platform::SocketPendingBytes(h, waiting)) return 0;
  return std::max(waiting, 0);
}

// Returns the handshake's result, or 0 when it was not reached. The socket is not closed here, so
// the caller must do that on failure. After a failed handshake tls_ stays set, which keeps later
// sends from going out in plain text, and CloseSocketHandle frees it.
int32_t TCustomWinSocket::StartTLS(void* context) {
  const TSocketTLSCalls* calls = TLSCalls();
  if (!calls || handle_.load() == -1) return 0;
  // Whatever waits now arrived before our first handshake message: plain
  // text from the peer or from anyone on the path, never a TLS server's.
  if (UnreadBytes() > 0) return 0;
  try {
    tls_ = calls->createHandle(context, handle_.load());
    return tls_ ? calls->connectHandshake(tls_) : 0;
  } catch (...) {
    return 0;
  }
}

// Each direction gets the full rate for itself; 0 or a negative value turns the limit off.
void TCustomWinSocket::SetBandwidthLimit(int32_t bytesPerSecond) {
  sendLimit_.bytesPerSecond = bytesPerSecond;
  receiveLimit_.bytesPerSecond = bytesPerSecond;
}

std::string TCustomWinSocket::GetLocalAddress() {
  // Holding the lock keeps CloseSocketHandle from closing the handle between its load and the
  // query, when its number could already belong to another connection.
  std::lock_guard<platform::RecursiveMutex> hold(lock_);
  platform::SocketAddress a;
  const int32_t h = handle_.load();
  if (h == -1 || !platform::SocketLocalAddress(h, a)) return {};
  return SockAddrToText(a);
}

std::string TCustomWinSocket::GetRemoteAddressText() const { return SockAddrToText(remote_); }

std::string TCustomWinSocket::GetPeerAddress() {
  std::lock_guard<platform::RecursiveMutex> hold(lock_);
  if (!connected_) return {};
  // A datagram socket is not connected at system level, so the stored remote_ stands in for the
  // peer.
  if (datagram) return GetRemoteAddressText();
  platform::SocketAddress a;
  const int32_t h = handle_.load();
  if (h == -1 || !platform::SocketPeerAddress(h, a)) return {};
  return SockAddrToText(a);
}

// Meant to be called from another thread: it shuts the connection down to wake a blocked call but
// leaves the handle open, so its number cannot be reused while that call still holds it. Closing
// is left to CloseSocketHandle. While the flag is set, AdoptHandle turns down new handles, so
// Connect fails too.
void TCustomWinSocket::Abort() {
  std::lock_guard<platform::RecursiveMutex> hold(lock_);
  aborted_ = true;
  const int32_t h = handle_.load();
  if (h != -1) platform::ShutdownSocket(h, true);
}

