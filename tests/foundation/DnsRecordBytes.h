// DNS reply pieces written byte by byte (big-endian), independent of the
// code under test, and IPv4 addresses as dotted text.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

namespace dnstest {

inline std::string U16(uint32_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; }
inline std::string U32(uint32_t v) { return U16(v >> 16) + U16(v & 0xFFFF); }
// One answer record whose owner points at the question name (offset 12).
inline std::string Record(uint32_t type, uint32_t ttl, const std::string& data) {
  return "\xC0\x0C" + U16(type) + U16(1) + U32(ttl) + U16(uint32_t(data.size())) + data;
}
inline std::string V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return std::string{char(a), char(b), char(c), char(d)};
}
// An IPv4 address held in network byte order, as dotted text.
inline std::string Dotted(uint32_t networkOrder) {
  uint8_t b[4];
  std::memcpy(b, &networkOrder, 4);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

}  // namespace dnstest
