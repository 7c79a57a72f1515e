#include "foundation/Numbers.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/Clock.h"

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Drops the sign of a text whose digits are all zero ("-0", "-0.00").
std::string WithoutNegativeZero(std::string s) {
  if (!s.empty() && s[0] == '-' && s.find_first_not_of("0.", 1) == std::string::npos)
    s.erase(0, 1);
  return s;
}

// The integer part or fraction of TextToFloat: read as 64 bits, kept modulo
// 2^32.
double UnsignedPart(std::string_view s) { return double(uint32_t(uint64_t(TextToInteger(s, true)))); }

constexpr uint64_t kRand48Mask = (uint64_t(1) << 48) - 1;
std::atomic<uint64_t> g_rand48{1};

}  // namespace

// ---- Hexadecimal ---------------------------------------------------------

bool IsHexText(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsHexDigit(c)) return false;
  return true;
}

int HexDigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return 0;
}

uint32_t HexTextToInt(std::string_view s) {
  uint32_t value = 0;
  for (char c : s) value = value * 16u + uint32_t(HexDigitValue(c));
  return value;
}

std::string IntToHexEven(uint32_t value, bool noPad) {
  std::string digits;
  do {
    digits.insert(digits.begin(), kHexUpper[value & 15]);
    value >>= 4;
  } while (value);
  if (!noPad && digits.size() % 2) digits.insert(digits.begin(), '0');
  return digits;
}

std::string FormatHex8(uint32_t value) {
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, value >>= 4) out[size_t(i)] = kHexUpper[value & 15];
  return out;
}

std::string BytesToHexText(std::string_view data, bool upperCase) {
  const char* digits = upperCase ? kHexUpper : kHexLower;
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// ---- Decimal text ----------------------------------------------------------

int64_t TextToInteger(std::string_view s, bool asInt64) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && s[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  bool hex = false;
  if (i < n && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }

  uint64_t limit;
  if (hex)
    limit = asInt64 ? std::numeric_limits<uint64_t>::max() : 0xFFFFFFFFu;
  else
    limit = (asInt64 ? uint64_t(std::numeric_limits<int64_t>::max())
                     : uint64_t(std::numeric_limits<int32_t>::max())) + (negative ? 1 : 0);
  const uint64_t base = hex ? 16 : 10;

  uint64_t value = 0;
  bool stopped = false;
  for (; i < n; ++i) {
    char c = s[i];
    bool isDigit = hex ? IsHexDigit(c) : (c >= '0' && c <= '9');
    if (!isDigit) {
      stopped = true;
      break;
    }
    uint64_t d = uint64_t(HexDigitValue(c));
    if (value > (limit - d) / base) {  // the next digit would pass the limit
      stopped = true;
      break;
    }
    value = value * base + d;
  }
  if (!stopped && negative) value = 0 - value;  // modulo 2^64, cut below
  return asInt64 ? int64_t(value) : int64_t(int32_t(uint32_t(value)));
}

double TextToFloat(std::string_view s) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  if (s.empty()) return 0;
  const bool negative = s[0] == '-';
  if (negative) s.remove_prefix(1);
  size_t point = s.find('.');
  if (point == std::string_view::npos) point = s.find(',');
  double value = UnsignedPart(s.substr(0, point));
  if (point != std::string_view::npos) {
    std::string_view fraction = s.substr(point + 1, 9);
    value += UnsignedPart(fraction) / kPow10[fraction.size()];
  }
  return negative ? -value : value;
}

std::string FloatToTextDecimals(double x, int decimals) {
  if (std::isnan(x)) return "NAN";
  if (std::isinf(x)) return x > 0 ? "INF" : "-INF";
  char small[64];
  if (decimals <= 0) x = std::nearbyint(x);  // ties to even in the default rounding mode
  const int digits = decimals <= 0 ? 0 : (decimals > 18 ? 18 : decimals);
  int len = std::snprintf(small, sizeof small, "%.*f", digits, x);
  if (len < 0) return {};
  if (size_t(len) < sizeof small) return WithoutNegativeZero(std::string(small, size_t(len)));
  std::string big(size_t(len) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", digits, x);
  big.resize(size_t(len));
  return WithoutNegativeZero(std::move(big));
}

// ---- Integer arithmetic ----------------------------------------------------

int32_t IntegerPower(int32_t base, int32_t exponent) {
  if (exponent <= 0) return 1;
  uint32_t b = uint32_t(base), result = 1;
  for (uint32_t e = uint32_t(exponent); e; e >>= 1) {
    if (e & 1) result *= b;
    b *= b;
  }
  return int32_t(result);
}

uint32_t RotateLeft32(uint32_t value, int count) {
  unsigned c = unsigned(count) & 31u;
  return c ? (value << c) | (value >> (32 - c)) : value;
}

uint32_t RotateRight32(uint32_t value, int count) {
  unsigned c = unsigned(count) & 31u;
  return c ? (value >> c) | (value << (32 - c)) : value;
}

uint32_t SwapBytes32(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

double LinearInterpolate(double x1, double x2, double y1, double y2, double x) {
  if (x2 == x1) return y1;
  return y1 + (x - x1) * (y2 - y1) / (x2 - x1);
}

// ---- 48-bit random generator ---------------------------------------------

void SeedRand48(uint32_t seed) {
  g_rand48.store((uint64_t(seed) << 16) | 0x330Eu, std::memory_order_relaxed);
}

uint64_t NextRand48() {
  // Load and store without a read-modify-write: racing callers may draw the
  // same value or skip one, which the callers accept.
  uint64_t state = g_rand48.load(std::memory_order_relaxed);
  state = (state * 0x5DEECE66DULL + 11) & kRand48Mask;
  g_rand48.store(state, std::memory_order_relaxed);
  return state;
}

double Rand48Float(double scale) {
  return double(NextRand48()) / double(uint64_t(1) << 48) * scale;
}

void SeedRand48(TRand48State& state, uint32_t seed) { state.value = (uint64_t(seed) << 16) | 0x330Eu; }

uint64_t NextRand48(TRand48State& state) {
  state.value = (state.value * 0x5DEECE66DULL + 11) & kRand48Mask;
  return state.value;
}

double Rand48Float(TRand48State& state, double scale) {
  return double(NextRand48(state)) / double(uint64_t(1) << 48) * scale;
}

// ---- Deadlines -------------------------------------------------------------

void StartTimeOut(uint32_t milliseconds, TDeadline& deadline) {
  deadline = platform::MonotonicMicros() + int64_t(milliseconds) * 1000;
}

bool TimeOutExpired(TDeadline deadline) { return platform::MonotonicMicros() >= deadline; }

int64_t TimeOutRemainingMs(TDeadline deadline) {
  int64_t left = deadline - platform::MonotonicMicros();
  return left <= 0 ? 0 : (left + 999) / 1000;
}
