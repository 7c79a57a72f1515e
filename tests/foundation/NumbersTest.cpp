/*
 * Checks text conversion, integer arithmetic, a 48-bit random generator and deadlines, using
 * tables of fixed cases next to comparisons with the C library on pseudo-random input. The tables
 * pin down results for odd input, such as stray bytes, overflow or two separators, where strtol
 * and strtod behave differently. The comparisons use fixed seeds, so a failing value comes up
 * again on the next run. One generator state is shared by the whole process, so the tests seed it
 * before they rely on its sequence. All but the last deadline test run on a fake clock that moves
 * only when told to.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Numbers.h"
#include "platform/Clock.h"

using namespace std::string_literals;

namespace {

// The buffer holds the longest text the formats used here can give, eight hex digits and the
// terminator. snprintf would cut a longer text short instead of writing past the end.
std::string Printf(const char* format, uint32_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// ---- Hexadecimal ---------------------------------------------------------

TEST(NumbersHex, Table) {
  EXPECT_TRUE(IsHexText("09afAF"));
  EXPECT_FALSE(IsHexText(""));
  EXPECT_FALSE(IsHexText("12g"));
  EXPECT_FALSE(IsHexText("0x1"));
  EXPECT_EQ(HexDigitValue('7'), 7);
  EXPECT_EQ(HexDigitValue('c'), 12);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), 0);
  // Where char is signed this byte is negative, so using it directly as a table index would read
  // before the table.
  EXPECT_EQ(HexDigitValue('\xff'), 0);

  // A byte that is no hex digit still takes up a place with value 0: "1G" is 1 * 16 + 0 = 16.
  // Beyond eight digits only the low 32 bits remain, so "123456789" loses its leading 1. The s
  // suffix keeps the bytes after an embedded NUL.
  struct { std::string s; uint32_t v; } hex[] = {
      {"1G", 16}, {"ff", 255}, {"", 0}, {"FFFFFFFF", 0xFFFFFFFFu},
      {"100000000", 0}, {"123456789", 0x23456789u}, {"a\0b"s, 0xA0Bu}};
  for (const auto& c : hex) EXPECT_EQ(HexTextToInt(c.s), c.v) << c.s;

  EXPECT_EQ(IntToHexEven(10), "0A");
  EXPECT_EQ(IntToHexEven(10, true), "A");
  EXPECT_EQ(IntToHexEven(0), "00");
  EXPECT_EQ(IntToHexEven(0, true), "0");
  EXPECT_EQ(IntToHexEven(256), "0100");
  EXPECT_EQ(IntToHexEven(0xFFFFFFFFu), "FFFFFFFF");
  EXPECT_EQ(FormatHex8(255), "000000FF");
  EXPECT_EQ(BytesToHexText("\x00\xAB\xff"s), "00abff");
  EXPECT_EQ(BytesToHexText("\x00\xAB\xff"s, true), "00ABFF");
  EXPECT_EQ(BytesToHexText(""), "");
}

TEST(NumbersHex, AgreesWithPrintf) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // The random shift spreads the values over all lengths from one to eight hex digits; unshifted
    // draws would nearly all have seven or eight.
    uint32_t v = rng() >> (rng() % 32);
    EXPECT_EQ(FormatHex8(v), Printf("%08X", v));
    EXPECT_EQ(IntToHexEven(v, true), Printf("%X", v));
    std::string even = Printf("%X", v);
    if (even.size() % 2) even = "0" + even;
    EXPECT_EQ(IntToHexEven(v), even);
    EXPECT_EQ(HexTextToInt(Printf("%x", v)), v);
  }
}

// ---- Decimal text ----------------------------------------------------------

TEST(NumbersText, TextToIntegerTable) {
  // Each text is read once with 32-bit and once with 64-bit limits. A decimal digit that would
  // overflow stops the reading like a stray byte, and so drops the sign too: "-2147483649" gives
  // 214748364 in 32 bits. Hex digits may fill the whole unsigned width, so "$FFFFFFFF" is -1 in 32
  // bits but 4294967295 in 64.
  struct { const char* s; int64_t v32, v64; } cases[] = {
      {"", 0, 0},
      {"   ", 0, 0},
      {"-", 0, 0},
      {"+", 0, 0},
      {"0", 0, 0},
      {"007", 7, 7},
      {"42", 42, 42},
      {"+42", 42, 42},
      {"-42", -42, -42},
      {"  -42", -42, -42},
      {" 25 ", 25, 25},      // a stopping byte keeps the digits ...
      {"-25 ", 25, 25},      // ... but drops the sign
      {"12ab", 12, 12},
      {"-7x", 7, 7},
      {"abc", 0, 0},
      {"\t5", 0, 0},         // only code 32 is skipped
      {"1 2", 1, 1},
      {"1e5", 1, 1},
      {"$1F", 31, 31},
      {"0x1f", 31, 31},
      {"0X1F", 31, 31},
      {"x1F", 31, 31},
      {"X1f", 31, 31},
      {"-$1F", -31, -31},
      {"-0x10", -16, -16},
      {"$", 0, 0},
      {"0x", 0, 0},
      {"0xg", 0, 0},
      {"$FFFFFFFF", -1, 4294967295LL},
      {"$80000000", std::numeric_limits<int32_t>::min(), 2147483648LL},
      {"$123456789", 0x12345678, 0x123456789LL},  // the ninth digit would overflow 32 bits
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", 214748364, 2147483648LL},
      {"-2147483648", std::numeric_limits<int32_t>::min(), -2147483648LL},
      {"-2147483649", 214748364, -2147483649LL},
      {"9223372036854775807", 922337203, std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", 922337203, 922337203685477580LL},
      {"-9223372036854775808", 922337203, std::numeric_limits<int64_t>::min()},
      {"$FFFFFFFFFFFFFFFF", -1, -1},
      {"99999999999999999999999", 999999999, 999999999999999999LL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextToInteger(c.s), c.v32) << "'" << c.s << "'";
    EXPECT_EQ(TextToInteger(c.s, true), c.v64) << "'" << c.s << "' 64";
  }
  // The s suffix keeps the 9 in the string, so the result 5 shows that the NUL stops the reading.
  EXPECT_EQ(TextToInteger("5\0" "9"s), 5);
}

TEST(NumbersText, TextToIntegerAgreesWithStrtol) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 5000; ++i) {
    int64_t v = int64_t(rng());
    // A random 64-bit value hardly ever fits into 32 bits; without this cut the 32-bit comparison
    // below would almost never run.
    if (i % 2) v = int32_t(v);
    std::string text = std::to_string(v);
    if (i % 3 == 0) text = "  " + text;
    EXPECT_EQ(TextToInteger(text, true), std::strtoll(text.c_str(), nullptr, 10)) << text;
    if (v == int32_t(v)) {
      EXPECT_EQ(TextToInteger(text), std::strtol(text.c_str(), nullptr, 10)) << text;
    }
  }
}

TEST(NumbersText, TextToFloatTable) {
  // The fraction is its leading digits divided by ten to the number of its bytes, whether or not
  // all of them are digits. "2.5e3" is thus 2 + 5/1000, and "1.2,3" is 1 + 2/1000. The integer
  // part follows the integer rules, so "$10.5" is 16 + 0.5.
  struct { const char* s; double v; } cases[] = {
      {"", 0},
      {"3", 3},
      {"-0.5", -0.5},
      {"1,5", 1.5},
      {"1.5", 1.5},
      {"1.05", 1.05},
      {"2.5e3", 2.005},  // the fraction stops at the e but counts its three bytes
      {"1.2,3", 1.002},  // "." wins over ","
      {",5", 0.5},
      {"1.", 1},
      {" 1.5", 1.5},
      {"1.5 ", 1.05},  // the blank counts as a fraction byte
      {"12abc.5", 12.5},
      {"abc", 0},
      {"-", 0},
      {"0.1234567891", 0.123456789},  // only nine fraction bytes are read
      {"4294967295.5", 4294967295.5},
      {"4294967296", 0},  // the integer part is kept modulo 2^32
      {"$10.5", 16.5},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(TextToFloat(c.s), c.v) << "'" << c.s << "'";
}

TEST(NumbersText, FloatToTextDecimals) {
  // Exact ties go to the even neighbour (2.5 to 2, 3.5 to 4), a negative number of decimals counts
  // as 0, and a value that rounds to zero loses its minus sign.
  struct { double x; int decimals; const char* text; } cases[] = {
      {2.5, 0, "2"},       {3.5, 0, "4"},       {-2.5, 0, "-2"},    {-3.5, -1, "-4"},
      {0.5, 0, "0"},       {1.5, -3, "2"},      {-0.4, 0, "0"},     {2.4999, 0, "2"},
      {1e20, 0, "100000000000000000000"},       {1234.5678, 2, "1234.57"},
      {1, 3, "1.000"},     {-1.5, 1, "-1.5"},   {-0.001, 2, "0.00"}, {0.0, 2, "0.00"},
      {1.0 / 3, 30, "0.333333333333333315"},  // at most 18 decimals
      {NAN, 2, "NAN"},     {INFINITY, 0, "INF"}, {-INFINITY, 1, "-INF"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FloatToTextDecimals(c.x, c.decimals), c.text) << c.x << " " << c.decimals;
  // 1e300 has 301 digits before the point; the point and two decimals add three more characters.
  EXPECT_EQ(FloatToTextDecimals(1e300, 2).size(), 301u + 3u);
}

// ---- Integer arithmetic ----------------------------------------------------

TEST(NumbersArithmetic, PowersRotationsAndSwaps) {
  // Results wrap modulo 2^32, so 2^31 shows up as the smallest int32_t and 2^32 as 0. A zero or
  // negative exponent gives 1.
  struct { int32_t base, exponent, result; } powers[] = {
      {2, 10, 1024},     {3, 0, 1},           {5, -1, 1},  {-3, 3, -27},
      {2, 31, std::numeric_limits<int32_t>::min()}, {2, 32, 0},
      {10, 10, 1410065408},  // 10^10 modulo 2^32
  };
  for (const auto& p : powers)
    EXPECT_EQ(IntegerPower(p.base, p.exponent), p.result) << p.base << "^" << p.exponent;
  // The reference multiplies unsigned, because signed overflow would be undefined behaviour.
  uint32_t slow = 1;
  for (int i = 0; i < 1000; ++i) slow *= 7u;
  EXPECT_EQ(IntegerPower(7, 1000), int32_t(slow));

  EXPECT_EQ(RotateLeft32(0x80000001u, 1), 0x00000003u);
  EXPECT_EQ(RotateLeft32(0x80000001u, 33), 0x00000003u);
  EXPECT_EQ(RotateLeft32(0x12345678u, 0), 0x12345678u);
  EXPECT_EQ(RotateLeft32(0x12345678u, -4), 0x81234567u);  // -4 mod 32 = 28
  EXPECT_EQ(RotateRight32(0x00000003u, 1), 0x80000001u);
  std::mt19937 rng(3);
  for (int i = 0; i < 1000; ++i) {
    uint32_t v = rng();
    // Counts up to 99 also cover those that must first be reduced modulo 32.
    int c = int(rng() % 100);
    EXPECT_EQ(RotateRight32(RotateLeft32(v, c), c), v);
    EXPECT_EQ(SwapBytes32(v), __builtin_bswap32(v));
  }
  EXPECT_EQ(SwapBytes32(0x11223344u), 0x44332211u);

  EXPECT_EQ(IntMin(-1, 1), -1);
  EXPECT_EQ(IntMax(-1, 1), 1);
  // The low 32 bits of 2^40 are all zero, so a minimum taken in 32 bits would return 0 instead of
  // 5.
  EXPECT_EQ(Int64Min(int64_t(1) << 40, 5), 5);
  // The arguments are x0, x1, y0, y1 and x. An x outside the interval extrapolates, and y may
  // fall: 10 + (2 - 1) * (6 - 10) / (3 - 1) = 8. With x0 equal to x1 the result is y0.
  EXPECT_DOUBLE_EQ(LinearInterpolate(0, 10, 0, 100, 5), 50);
  EXPECT_DOUBLE_EQ(LinearInterpolate(0, 10, 0, 100, 20), 200);
  EXPECT_DOUBLE_EQ(LinearInterpolate(1, 3, 10, 6, 2), 8);
  EXPECT_DOUBLE_EQ(LinearInterpolate(4, 4, 7, 9, 5), 7);  // no division by zero
}

// ---- 48-bit random generator ---------------------------------------------

TEST(NumbersRand48, SameSequenceAsGlibc) {
  SeedRand48(0);
  EXPECT_EQ(NextRand48(), (0x330EULL * 0x5DEECE66DULL + 11) & ((1ULL << 48) - 1));

  for (uint32_t seed : {0u, 1u, 12345u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SeedRand48(seed);
    srand48(long(seed));
    // lrand48 returns the top 31 bits of the 48-bit state, hence the shift by 17.
    for (int i = 0; i < 500; ++i) ASSERT_EQ(long(NextRand48() >> 17), lrand48()) << seed << " " << i;
    SeedRand48(seed);
    srand48(long(seed));
    for (int i = 0; i < 500; ++i) {
      double ours = Rand48Float(1);
      // A double has 53 significant bits, enough for the whole 48-bit state, so the two values can
      // be compared for exact equality.
      ASSERT_EQ(ours, drand48()) << seed << " " << i;
      ASSERT_GE(ours, 0.0);
      ASSERT_LT(ours, 1.0);
    }
    srand48(long(seed));
    SeedRand48(seed);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(Rand48Float(250.0), drand48() * 250.0);
  }
}

// Concurrent draws share one state without a lock: values may repeat or be
// skipped, but every draw is a valid 48-bit state and there is no data race
// (checked by the sanitizer build).
TEST(NumbersRand48, ConcurrentDrawsStayInRange) {
  SeedRand48(99);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the counts are read after the joins, so the test
  // itself adds no data race.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 20000; ++i) {
        if (NextRand48() >> 48) ++bad[size_t(t)];
        double f = Rand48Float(2.0);
        if (f < 0 || f >= 2.0) ++bad[size_t(t)];
      }
    });
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

// A carried state gives glibc's sequence too, and two states (or the
// process-wide one) drawing in turn never disturb one another.
TEST(NumbersRand48, CarriedStatesAreIndependent) {
  for (uint32_t seed : {0u, 7542u, 0xFFFFFFFFu}) {
    // Both states start from the same seed and draw in step, while the process-wide state has
    // another seed. Any sharing between the three would break the next comparison.
    TRand48State a, b;
    SeedRand48(a, seed);
    SeedRand48(b, seed);
    SeedRand48(1);
    srand48(long(seed));
    for (int i = 0; i < 300; ++i) {
      const double expected = drand48();
      ASSERT_EQ(Rand48Float(a), expected) << seed << " " << i;
      NextRand48();  // the process-wide state moves on in between
      ASSERT_EQ(Rand48Float(b, 100.0), expected * 100.0) << seed << " " << i;
    }
  }
  TRand48State fresh;  // unseeded: state 1, as the process-wide one starts
  EXPECT_EQ(NextRand48(fresh), (0x5DEECE66DULL + 11) & ((1ULL << 48) - 1));
}

// ---- Deadlines -------------------------------------------------------------

TEST(NumbersDeadline, FollowsTheMonotonicClockOnly) {
  // The fake clock is declared before the object that installs it, so it outlives the installation
  // when the scope ends.
  platform::FakeClock clock(/*wall*/ 1700000000LL * 1000000, /*monotonic*/ 5000000);
  platform::ScopedClock scoped(clock);
  TDeadline deadline = 0;
  StartTimeOut(1500, deadline);
  EXPECT_EQ(deadline, 5000000 + 1500000);
  EXPECT_FALSE(TimeOutExpired(deadline));
  EXPECT_EQ(TimeOutRemainingMs(deadline), 1500);

  clock.SetWall(0);  // the wall clock jumping back changes nothing
  clock.Advance(1499999);
  EXPECT_FALSE(TimeOutExpired(deadline));
  // One microsecond is left and 1 ms is reported: the remaining time is rounded up, so a deadline
  // that has not yet passed does not read as 0.
  EXPECT_EQ(TimeOutRemainingMs(deadline), 1);
  clock.SetWall(int64_t(4e15));  // nor does it jumping far ahead
  EXPECT_FALSE(TimeOutExpired(deadline));
  clock.Advance(1);
  EXPECT_TRUE(TimeOutExpired(deadline));  // at the deadline counts as expired
  EXPECT_EQ(TimeOutRemainingMs(deadline), 0);

  StartTimeOut(0, deadline);
  EXPECT_TRUE(TimeOutExpired(deadline));
  StartTimeOut(0xFFFFFFFFu, deadline);  // the largest time-out does not overflow
  // 4294967295 ms is about 4.3e12 microseconds, which only fits if the multiplication is done in
  // 64 bits.
  EXPECT_EQ(deadline - platform::MonotonicMicros(), int64_t(0xFFFFFFFFu) * 1000);
  EXPECT_FALSE(TimeOutExpired(deadline));
}

TEST(NumbersDeadline, RealClockPasses) {
  // Ten minutes leave ample room for a slow machine, while the 1 ms deadline is surely over after
  // a sleep of 5 ms.
  TDeadline later, soon;
  StartTimeOut(600000, later);
  StartTimeOut(1, soon);
  platform::SleepMs(5);
  EXPECT_TRUE(TimeOutExpired(soon));
  EXPECT_FALSE(TimeOutExpired(later));
}

}  // namespace
