// The buffer routines through which every setting value crosses the
// interface, and the exported date and time buffer routines, the latter
// compared with Python's datetime.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

#include "api/apishared.h"
#include "platform/Process.h"

namespace {

// Each int keeps only its low 8 bits, so 300 would become 44.
std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(uint8_t(b));
  return v;
}

// ---- Reading ------------------------------------------------------------------

TEST(ReadBuffer, StringIsCutToLengthAndTrimmedOfControlBytes) {
  // The trim takes bytes up to and including the space from both ends, but 0x7F is no such byte:
  // in the last row it stays, and so shields the space before it. That row's literal is split
  // because "\x1fa" would be read as one longer hex escape. The first row passes its size, since a
  // plain literal would end at the first NUL.
  struct Case {
    std::string data;
    int32_t len;
    std::string expected;
  } cases[] = {
      {std::string("abc\0\0\0\0\0", 8), 8, "abc"},
      {" \t value \r\n", 11, "value"},
      {"abcdef", 3, "abc"},
      {"abc", 0, ""},
      {"abc", -1, ""},
      {std::string("\x01\x1f" "a b\x20\x7f", 7), 7, "a b \x7f"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadBufferString(c.data.data(), c.len), c.expected) << c.data;
  EXPECT_EQ(ReadBufferString(nullptr, 5), "");
}

TEST(ReadBuffer, IntegerIsLittleEndianAndZeroExtended) {
  // Three bytes are a width of their own: 01 02 03 gives 0x01 + 0x0200 + 0x030000 = 0x030201. The
  // 0x84 row sets the top bit, which has to stay a value bit and not a sign.
  struct Case {
    std::vector<uint8_t> data;
    int32_t len;
    uint32_t expected;
  } cases[] = {
      {Bytes({0xFF, 0xFF}), 2, 65535},
      {Bytes({0xFF}), 1, 255},
      {Bytes({0x01, 0x02, 0x03}), 3, 0x030201},
      {Bytes({0x01, 0x02, 0x03, 0x84}), 4, 0x84030201},
      {Bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}), 8, 0x04030201},  // above 4 counts as 4
      {Bytes({0x01, 0x02}), 0, 0},
      {Bytes({0x01, 0x02}), -4, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadBufferInteger(c.data.data(), c.len), c.expected) << c.len;
  EXPECT_EQ(ReadBufferInteger(nullptr, 4), 0u);
}

TEST(ReadBuffer, BooleanByWidth) {
  // Widths 4 and 2 test the whole number and answer 0 or 1. The value 256 has a zero first byte,
  // so looking at that byte alone would wrongly give 0. Other positive widths return the first
  // byte unchanged, which is why 2 and 5 come back as they are.
  struct Case {
    std::vector<uint8_t> data;
    int32_t len;
    uint8_t expected;
  } cases[] = {
      {Bytes({0x00, 0x01, 0x00, 0x00}), 4, 1},  // 32-bit value 256
      {Bytes({0x00, 0x00, 0x00, 0x00}), 4, 0},
      {Bytes({0x00, 0x01}), 2, 1},
      {Bytes({0x00, 0x00, 0x07}), 2, 0},  // only the 16 bits count
      {Bytes({0x02}), 1, 2},              // the byte as it is
      {Bytes({0x00, 0x01, 0x01}), 3, 0},  // 3 bytes: the first byte
      {Bytes({0x05, 0, 0, 0, 0, 0}), 6, 5},
      {Bytes({0x05}), 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadBufferBoolean(c.data.data(), c.len), c.expected) << c.len;
  EXPECT_EQ(ReadBufferBoolean(nullptr, 1), 0);
}

// ---- Writing ------------------------------------------------------------------

TEST(WriteBuffer, StringFitsOrReportsTheNeededLength) {
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  // The length goes both ways: capacity on entry, needed length after a -3.
  int32_t len = 4;
  EXPECT_EQ(WriteBufferString("0123456789", buf, &len), -3);
  EXPECT_EQ(len, 10);
  EXPECT_EQ(buf[0], '#') << "nothing is written when it does not fit";

  len = 16;
  EXPECT_EQ(WriteBufferString("0123456789", buf, &len), 10);
  EXPECT_EQ(len, 16) << "the length is left as it was";
  EXPECT_EQ(std::string(buf, 11), "0123456789#") << "no terminator";

  // Ten bytes hold ten characters because no room is kept for a terminator.
  len = 10;
  EXPECT_EQ(WriteBufferString("0123456789", buf, &len), 10) << "an exact fit";
  len = 0;
  EXPECT_EQ(WriteBufferString("", buf, &len), 0);
  // A negative capacity counts as too small, and the needed length still replaces it.
  len = -7;
  EXPECT_EQ(WriteBufferString("ab", buf, &len), -3);
  EXPECT_EQ(len, 2);
}

TEST(WriteBuffer, NullPointersGiveOutOfRange) {
  int32_t len = 16;
  EXPECT_EQ(WriteBufferString("abc", nullptr, &len), -3);
  EXPECT_EQ(len, 3) << "the needed length, so a caller can ask for it";
  char buf[4];
  // Without a length there is neither a capacity to check nor a place to report the need, so even
  // a usable buffer gets -3.
  EXPECT_EQ(WriteBufferString("abc", buf, nullptr), -3);
  EXPECT_EQ(WriteBufferBoolean(1, buf, nullptr), -3);
  EXPECT_EQ(WriteBufferInteger(1, buf, nullptr), -3);
  len = 4;
  EXPECT_EQ(WriteBufferBoolean(1, nullptr, &len), -3);
  EXPECT_EQ(len, 1);
  // The need reported for an integer is capped at 4 bytes, though 8 were offered.
  len = 8;
  EXPECT_EQ(WriteBufferInteger(1, nullptr, &len), -3);
  EXPECT_EQ(len, 4);
}

TEST(WriteBuffer, ZeroFilledFitsOrLeavesTheBufferAlone) {
  // The length is passed by value here, so a failing call can't report the needed size. On success
  // the result counts the text and not the fill: "abc" into 6 bytes adds three zeros and returns
  // 3.
  struct Case {
    std::string text;
    int32_t len;
    int32_t result;
    std::string after;  // the 8-byte buffer afterwards ('#' untouched)
  } cases[] = {
      {"abc", 6, 3, std::string("abc\0\0\0##", 8)},
      {"abc", 3, 3, "abc#####"},
      {"", 0, 0, "########"},
      {"", 2, 0, std::string("\0\0######", 8)},
      {"abc", 2, -3, "########"},
      {"abc", -1, -3, "########"},
  };
  for (const Case& c : cases) {
    std::string buf(8, '#');
    EXPECT_EQ(WriteBufferZeroFilled(c.text, buf.data(), c.len), c.result) << c.text << " " << c.len;
    EXPECT_EQ(buf, c.after) << c.text << " " << c.len;
  }
  EXPECT_EQ(WriteBufferZeroFilled("abc", nullptr, 8), -3);
}

// Texts longer than an int32_t can count: their length never wraps into a
// negative or short one. The text lies in address space reserved without
// memory behind it, so a copy from it would fault.
TEST(WriteBuffer, TextLongerThanAnInt32CanCountFails) {
  // The size is 4294967300, whose low 32 bits are 4. Cut to an int32_t it would pass for a
  // four-byte text that fits into 16.
  constexpr size_t kReserved = (size_t(1) << 32) + 4;
  // PROT_NONE makes even a read fault, so the routines must decide from the size alone. The
  // reservation is as long as the longest case, which keeps every view inside it.
  void* area = mmap(nullptr, kReserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) GTEST_SKIP() << "no address space for the text";
  // The two failures differ: -3 comes with a needed length that an int32_t can hold, while -1
  // means there is no such number, so the caller's length stays as it was. The third row claims a
  // capacity far beyond the real 16-byte buffer, so the call has to fail before it copies or
  // fills.
  struct Case {
    size_t size;
    int32_t len;
    int32_t result;
    int32_t lenAfter;
  } cases[] = {
      {size_t(INT32_MAX), 16, -3, INT32_MAX},  // the longest countable text: its length is asked for
      {size_t(INT32_MAX) + 1, 16, -1, 16},
      {size_t(INT32_MAX) + 1, INT32_MAX, -1, INT32_MAX},
      {(size_t(1) << 32) + 4, 16, -1, 16},  // 4 as an int32_t
  };
  char buf[16];
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " into " + std::to_string(c.len));
    // A view holds just a pointer and a size; building a std::string here would read the area and
    // fault.
    const std::string_view text(static_cast<const char*>(area), c.size);
    std::memset(buf, '#', sizeof buf);
    int32_t len = c.len;
    EXPECT_EQ(WriteBufferString(text, buf, &len), c.result);
    EXPECT_EQ(len, c.lenAfter);
    // The call before may have replaced the length with INT32_MAX, so it is set again.
    len = c.len;
    EXPECT_EQ(WriteBufferString(text, nullptr, &len), c.result);
    EXPECT_EQ(len, c.lenAfter);
    EXPECT_EQ(WriteBufferZeroFilled(text, buf, c.len), c.result);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#')) << "nothing written";
  }
  munmap(area, kReserved);
}

TEST(WriteBuffer, Boolean) {
  uint8_t buf[2] = {0xEE, 0xEE};
  int32_t len = 0;
  EXPECT_EQ(WriteBufferBoolean(1, buf, &len), -3);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(buf[0], 0xEE);
  // One byte is written and the length stays 2, unlike the integer routine, which sets the length
  // to the width it wrote.
  len = 2;
  EXPECT_EQ(WriteBufferBoolean(2, buf, &len), 1);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(buf[0], 2) << "the stored byte as it is";
  EXPECT_EQ(buf[1], 0xEE);
}

TEST(WriteBuffer, IntegerWidthFollowsTheLength) {
  // The capacity picks the width, at most 4, and higher bytes are dropped without an error: 70000
  // - 65536 = 4464 = 0x1170, stored as 70 11, and 300 - 256 = 44. With no room at all the smallest
  // width, 1, is reported as needed.
  struct Case {
    uint32_t value;
    int32_t lenIn;
    int32_t result;
    int32_t lenOut;
    std::vector<uint8_t> bytes;  // the 8-byte buffer afterwards (0xEE untouched)
  } cases[] = {
      {0x12345678, 8, 4, 4, Bytes({0x78, 0x56, 0x34, 0x12, 0xEE, 0xEE, 0xEE, 0xEE})},
      {70000, 2, 2, 2, Bytes({0x70, 0x11, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE})},  // 4464
      {300, 1, 1, 1, Bytes({44, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE})},
      {0xA1B2C3, 3, 3, 3, Bytes({0xC3, 0xB2, 0xA1, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE})},
      {5, 0, -3, 1, Bytes({0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE})},
      {5, -2, -3, 1, Bytes({0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE})},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(8, 0xEE);
    int32_t len = c.lenIn;
    EXPECT_EQ(WriteBufferInteger(c.value, buf.data(), &len), c.result) << c.lenIn;
    EXPECT_EQ(len, c.lenOut) << c.lenIn;
    EXPECT_EQ(buf, c.bytes) << c.lenIn;
  }
}

// ---- Date and time buffers --------------------------------------------------------

double StoredDouble(const uint8_t* buf) {
  // Copying the bytes avoids reading a double through a pointer to a byte array, which need not be
  // aligned for one.
  double d;
  std::memcpy(&d, buf, 8);
  return d;
}

void StoreDouble(uint8_t* buf, double d) { std::memcpy(buf, &d, 8); }

// Runs a Python program with Debian's interpreter and returns its output.
std::string RunPython(const std::string& program) {
  platform::ProcessOptions options;
  options.argv = {"/usr/bin/python3", "-c", program};
  std::string output;
  // Starting at -1 makes a run that never sets the exit code fail the check below as well.
  int exitCode = -1;
  std::string error;
  platform::RunOutcome outcome = platform::RunAndCapture(options, 60000, output, exitCode, &error);
  // The checks don't stop the function, since gtest's ASSERT macros need a void return type.
  // Callers therefore assert on each value they parse from the output.
  EXPECT_EQ(outcome, platform::RunOutcome::Finished) << error;
  EXPECT_EQ(exitCode, 0) << output;
  return output;
}

TEST(DateBuffer, OutOfRangeLengthsAndNullPointers) {
  uint8_t buf[8];
  StoreDouble(buf, 12345.5);
  int32_t y = 9, m = 9, d = 9, h = 9, n = 9, s = 9, ms = 9;
  EXPECT_EQ(SetBufferDate(buf, 7, 2020, 1, 1), -3);
  EXPECT_EQ(StoredDouble(buf), 12345.5) << "nothing written";
  EXPECT_EQ(SetBufferTime(buf, 7, 1, 2, 3, 4), -3);
  EXPECT_EQ(SetBufferDate(nullptr, 8, 2020, 1, 1), -3);
  EXPECT_EQ(SetBufferTime(nullptr, 8, 1, 2, 3, 4), -3);

  EXPECT_EQ(GetBufferDate(buf, 7, &y, &m, &d), -3);
  EXPECT_EQ(y + m + d, 0) << "outputs are zeroed first";
  EXPECT_EQ(GetBufferTime(buf, 4, &h, &n, &s, &ms), -3);
  EXPECT_EQ(h + n + s + ms, 0);
  // The earlier call zeroed y, so it is set again to show that one null output fails the call
  // while the others are still cleared.
  y = 9;
  EXPECT_EQ(GetBufferDate(buf, 8, &y, nullptr, &d), -3);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(GetBufferTime(buf, 8, &h, &n, nullptr, &ms), -3);
  EXPECT_EQ(GetBufferDate(nullptr, 8, &y, &m, &d), -3);
}

TEST(DateBuffer, InvalidDatesAndTimesStoreZero) {
  // A bad date is no error to the caller: the result is 0 and 0.0 replaces the 77.0 put there
  // beforehand. 1900 has no 29 February, being divisible by 100 but not by 400.
  struct Case {
    int32_t y, m, d;
  } dates[] = {{2008, 2, 30}, {2007, 2, 29}, {1900, 2, 29}, {2020, 13, 1}, {2020, 0, 1}, {0, 1, 1}, {10000, 1, 1}};
  for (const Case& c : dates) {
    uint8_t buf[8];
    StoreDouble(buf, 77.0);
    EXPECT_EQ(SetBufferDate(buf, 8, c.y, c.m, c.d), 0);
    EXPECT_EQ(StoredDouble(buf), 0.0) << c.y << "-" << c.m << "-" << c.d;
  }
  // Parts are taken as unsigned 16-bit values: 65536 + 2008 is 2008.
  uint8_t buf[8];
  ASSERT_EQ(SetBufferDate(buf, 8, 65536 + 2008, 2, 29), 0);
  EXPECT_EQ(StoredDouble(buf), 39507.0);
  ASSERT_EQ(SetBufferDate(buf, 8, -1, 1, 1), 0);  // 65535
  EXPECT_EQ(StoredDouble(buf), 0.0);

  // Each row puts one part just past its largest value: 23, 59, 59 and 999.
  for (auto t : {std::array<int32_t, 4>{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}}) {
    StoreDouble(buf, 77.0);
    EXPECT_EQ(SetBufferTime(buf, 8, t[0], t[1], t[2], t[3]), 0);
    EXPECT_EQ(StoredDouble(buf), 0.0);
  }

  // The 0.0 stored for a bad date reads back as the base day, so the two can't be told apart
  // afterwards.
  int32_t y = 9, m = 9, d = 9;
  StoreDouble(buf, 0.0);
  EXPECT_EQ(GetBufferDate(buf, 8, &y, &m, &d), 0);
  EXPECT_EQ(std::vector<int32_t>({y, m, d}), std::vector<int32_t>({1899, 12, 30}));
}

TEST(DateBuffer, ValuesNoCalendarDateStandsForDecodeAsZero) {
  // The last two values lie one day outside the range: 2958465 is 9999-12-31 and -693593 is
  // 0001-01-01. NaN, the infinities and 1e300 fit no integer, and converting them is undefined in
  // C++, so the range has to be tested before the conversion. The result is still 0, not -3.
  for (double v : {double(NAN), double(INFINITY), -double(INFINITY), 1e300, -1e300, 2958466.0, -693594.0}) {
    uint8_t buf[8];
    StoreDouble(buf, v);
    int32_t y = 9, m = 9, d = 9, h = 9, n = 9, s = 9, ms = 9;
    EXPECT_EQ(GetBufferDate(buf, 8, &y, &m, &d), 0) << v;
    EXPECT_EQ(y + m + d, 0) << v;
    EXPECT_EQ(GetBufferTime(buf, 8, &h, &n, &s, &ms), 0) << v;
    EXPECT_EQ(h + n + s + ms, 0) << v;
  }
}

TEST(DateBuffer, TimeOfDayRoundTripsExactly) {
  uint8_t buf[8];
  ASSERT_EQ(SetBufferTime(buf, 8, 13, 45, 30, 250), 0);
  int32_t h, n, s, ms;
  ASSERT_EQ(GetBufferTime(buf, 8, &h, &n, &s, &ms), 0);
  EXPECT_EQ(std::vector<int32_t>({h, n, s, ms}), std::vector<int32_t>({13, 45, 30, 250}));
  // Every millisecond of a few awkward seconds survives the trip.
  for (int32_t t : {0, 1, 59, 86399}) {
    // Most milliseconds have no exact binary fraction of a day, so a decoder that truncates could
    // come out one too low. At 86399 seconds the last step is 23:59:59.999, which must not round
    // up into the next day.
    for (int32_t milli = 0; milli < 1000; ++milli) {
      ASSERT_EQ(SetBufferTime(buf, 8, t / 3600, t / 60 % 60, t % 60, milli), 0);
      ASSERT_EQ(GetBufferTime(buf, 8, &h, &n, &s, &ms), 0);
      ASSERT_EQ(h * 3600 + n * 60 + s, t);
      ASSERT_EQ(ms, milli);
    }
  }
}

TEST(DateBuffer, DayCountsMatchPython) {
  // Dates across the range, leap rules and the base day.
  struct Date {
    int y, m, d;
  };
  std::vector<Date> dates = {{1, 1, 1},      {1600, 2, 29}, {1899, 12, 29}, {1899, 12, 30}, {1899, 12, 31},
                             {1900, 1, 1},   {1900, 2, 28}, {1900, 3, 1},   {1970, 1, 1},   {2000, 2, 29},
                             {2008, 2, 29},  {2038, 1, 19}, {2100, 3, 1},   {9999, 12, 31}};
  // Adds 14 dates, the first being 1750-11-15. Days stop at 28, so each is valid in any month.
  for (int y = 1750; y <= 2250; y += 37) dates.push_back({y, 1 + y % 12, 1 + y % 28});
  std::ostringstream program;
  program << "from datetime import date\nbase = date(1899, 12, 30)\n";
  // One line is printed per date, in list order, so a single interpreter run serves them all and
  // the loop below can read the answers in step.
  for (const Date& d : dates) program << "print((date(" << d.y << "," << d.m << "," << d.d << ") - base).days)\n";
  std::istringstream python(RunPython(program.str()));
  for (const Date& d : dates) {
    long expected;
    ASSERT_TRUE(python >> expected);
    uint8_t buf[8];
    ASSERT_EQ(SetBufferDate(buf, 8, d.y, d.m, d.d), 0);
    EXPECT_EQ(StoredDouble(buf), double(expected)) << d.y << "-" << d.m << "-" << d.d;
  }
}

TEST(DateBuffer, DecodedDatesMatchPython) {
  // Day counts with fractions, negative ones included: the date is the whole
  // part, the time counts forward from midnight.
  std::vector<double> values = {-693593.0, -36522.75, -1.25, -0.5, 0.0, 0.999988425925926, 1.5, 25569.0,
                                39507.573263888889, 2958465.0};
  // The step's fraction of .125 is three hours, so the values walk through the times of day while
  // the dates run from far before the base day to 2866636.875, still inside the range.
  for (int i = 0; i < 40; ++i) values.push_back(-600000.0 + i * 88888.125);
  std::ostringstream program;
  program << "from datetime import date, timedelta\nimport math\nbase = date(1899, 12, 30)\n";
  for (double v : values) {
    // Seventeen significant digits bring a double back exactly. The default of six would hand
    // Python 39507.6 in place of 39507.573263888889.
    program.precision(17);
    // Truncation goes towards zero, and the fraction's sign is dropped: -1.25 is day -1,
    // 1899-12-29, with 0.25 * 86400000 = 21600000 ms, so 06:00. Taking the floor would give day -2
    // instead. Likewise -0.5 is noon on the base day itself.
    program << "v = " << v << "\nw = math.trunc(v)\nd = base + timedelta(days=w)\n"
            << "ms = round(abs(v - w) * 86400000)\nprint(d.year, d.month, d.day, ms // 3600000, ms // 60000 % 60, "
               "ms // 1000 % 60, ms % 1000)\n";
  }
  std::istringstream python(RunPython(program.str()));
  for (double v : values) {
    int32_t ey, em, ed, eh, en, es, ems;
    ASSERT_TRUE(python >> ey >> em >> ed >> eh >> en >> es >> ems);
    uint8_t buf[8];
    StoreDouble(buf, v);
    int32_t y, m, d, h, n, s, ms;
    // Both decoders read the same stored double, one its whole part and the other its fraction.
    ASSERT_EQ(GetBufferDate(buf, 8, &y, &m, &d), 0);
    ASSERT_EQ(GetBufferTime(buf, 8, &h, &n, &s, &ms), 0);
    EXPECT_EQ(std::vector<int32_t>({y, m, d}), std::vector<int32_t>({ey, em, ed})) << v;
    EXPECT_EQ(std::vector<int32_t>({h, n, s, ms}), std::vector<int32_t>({eh, en, es, ems})) << v;
  }
}

}  // namespace
