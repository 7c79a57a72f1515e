// Number helpers: hexadecimal and decimal text, small integer arithmetic,
// the 48-bit random generator of the drand48 family, and deadlines on the
// monotonic clock.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// ---- Hexadecimal ---------------------------------------------------------

// True when s is not empty and every byte is 0-9, A-F or a-f.
bool IsHexText(std::string_view s);
// 0-15 for 0-9, A-F, a-f; 0 for any other byte.
int HexDigitValue(char ch);
// value = value * 16 + HexDigitValue for each byte, modulo 2^32; a non-hex
// byte counts as 0 ("1G" is 16); empty gives 0.
uint32_t HexTextToInt(std::string_view s);
// Upper-case hexadecimal without leading zeros ("0" for 0); unless noPad a
// "0" is put in front of an odd number of digits (10 -> "0A").
std::string IntToHexEven(uint32_t value, bool noPad = false);
// Exactly eight upper-case digits (255 -> "000000FF").
std::string FormatHex8(uint32_t value);
// Two hexadecimal digits per byte, lower-case unless upperCase.
std::string BytesToHexText(std::string_view data, bool upperCase = false);

// ---- Decimal text ----------------------------------------------------------

// Reads an integer the way the runtime's number reader does: leading blanks
// (code 32 only), an optional sign, then decimal digits, or hexadecimal
// digits after "$", "x", "X", "0x" or "0X". When the text ends right after
// the digits the value carries its sign; when any other byte stops them the
// digits read so far count, without the sign ("-7x" is 7, " 25 " is 25,
// "abc", "", "-" are 0).
// Range: without asInt64 the result is a 32-bit value (int32 range), with
// it a 64-bit one. Decimal magnitudes may reach the signed limit (one more
// with "-"); hexadecimal ones fill all 32 (64) bits and are read as the
// signed value of those bits ("$FFFFFFFF" is -1). A digit that would pass
// the limit stops the reading like any other byte.
int64_t TextToInteger(std::string_view s, bool asInt64 = false);
// Decimal text with "." (or, without one, ",") before the fraction: an
// optional leading "-", then the integer part and the fraction each read by
// TextToInteger (64-bit) and kept as unsigned 32-bit values (modulo 2^32);
// the fraction counts as value / 10^(its length in bytes), so "2.5e3" is
// 2.005. Only the first nine bytes of the fraction are read. Empty: 0.
double TextToFloat(std::string_view s);
// decimals of 0 or less: x rounded to the nearest integer, halves to the even
// neighbour ("2", "4" for 2.5, 3.5). Otherwise x with exactly decimals digits
// (at most 18) after a "." (the decimal separator here is always "."). A
// result that rounds to zero has no minus sign. NaN and infinities give
// "NAN", "INF", "-INF".
std::string FloatToTextDecimals(double x, int decimals);

// ---- Integer arithmetic ----------------------------------------------------

// base ^ exponent in 32 bits, wrapping; 1 for an exponent of 0 or less.
int32_t IntegerPower(int32_t base, int32_t exponent);
inline int32_t IntMin(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t IntMax(int32_t a, int32_t b) { return a > b ? a : b; }
inline int64_t Int64Min(int64_t a, int64_t b) { return a < b ? a : b; }
// Rotation by count modulo 32.
uint32_t RotateLeft32(uint32_t value, int count);
uint32_t RotateRight32(uint32_t value, int count);
uint32_t SwapBytes32(uint32_t value);
// y1 + (x - x1) * (y2 - y1) / (x2 - x1); y1 when x1 equals x2.
double LinearInterpolate(double x1, double x2, double y1, double y2, double x);

// ---- 48-bit random generator ---------------------------------------------
// One process-wide state, 1 until seeded, the same sequence as srand48,
// lrand48 (NextRand48() >> 17) and drand48 (Rand48Float(1)). No lock:
// concurrent callers may see the same or skipped values.

// state = seed * 65536 + 0x330E.
void SeedRand48(uint32_t seed);
// state = (state * 0x5DEECE66D + 11) mod 2^48; returns the new state.
uint64_t NextRand48();
// NextRand48() / 2^48 * scale: in [0, scale).
double Rand48Float(double scale = 1.0);

// The same generator with a state the caller carries (same formulas, same
// sequence), for callers that must not share draws with other threads.
struct TRand48State {
  uint64_t value = 1;
};
void SeedRand48(TRand48State& state, uint32_t seed);
uint64_t NextRand48(TRand48State& state);
double Rand48Float(TRand48State& state, double scale = 1.0);

// ---- Deadlines -------------------------------------------------------------

// A point on the monotonic clock (platform::MonotonicMicros), in
// microseconds. Not a date: never compare it with a TDateTime.
using TDeadline = int64_t;

// deadline = monotonic now + milliseconds.
void StartTimeOut(uint32_t milliseconds, TDeadline& deadline);
// True when the monotonic clock is at or past deadline.
bool TimeOutExpired(TDeadline deadline);
// Milliseconds left until deadline, rounded up; 0 once it has passed.
int64_t TimeOutRemainingMs(TDeadline deadline);
