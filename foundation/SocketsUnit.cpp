// Address texts and masks of the socket unit.
#include "foundation/SocketsUnit.h"

#include <algorithm>

#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/Network.h"

namespace {

using uint128 = unsigned __int128;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Takes the text up to the next "." off the front of s (the whole rest when
// there is no further ".").
std::string_view TakeDottedPart(std::string_view& s) {
  size_t dot = s.find('.');
  std::string_view part = s.substr(0, dot);
  s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  return part;
}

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
  const uint32_t size = exponent <= 0 ? 1u : exponent >= 32 ? 0u : (1u << exponent);
  const uint32_t last = n + size - 1u;
  return n <= v && v <= last;
}

bool IsIPv6Address(std::string_view text) { return CountCharInText(text, ':') >= 2; }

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

bool IPv6InPrefix(std::string_view ip, std::string_view network, int32_t length) {
  const uint128 n = ToNumber(ParseIPv6Address(network));
  const uint128 v = ToNumber(ParseIPv6Address(ip));
  if (v < n) return false;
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
    rest.erase(0, close + 1);
  } else if (!IsIPv6Address(rest)) {
    std::string first = GetFieldByIndex(rest, 0, ':');
    (IsHostNameText(first) ? hostName : ipText) = std::move(first);
  }
  if (rest.find(':') != std::string::npos) port = int32_t(TextToInteger(GetFieldByIndex(rest, 1, ':')));
  return true;
}

// Stands in until the system's resolver and its lookup routines exist.
std::string LookupHostAddress(const std::string&) { return {}; }
