#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/DateTime.h"

using namespace platform;

TEST(DateTime, EncodeDecodeKnownDays) {
  struct Case { int y, m, d; double days; } cases[] = {
      {1899, 12, 30, 0}, {1900, 1, 1, 2}, {1970, 1, 1, 25569}, {2000, 2, 29, 36585},
      {1899, 12, 29, -1}, {1, 1, 1, -693593}, {9999, 12, 31, 2958465}};
  for (const auto& c : cases) {
    TDateTime v;
    ASSERT_TRUE(TryEncodeDate(c.y, c.m, c.d, v)) << c.y;
    EXPECT_EQ(v, c.days) << c.y << "-" << c.m << "-" << c.d;
    DateParts p = DecodeDateTime(v);
    EXPECT_EQ(p.year, c.y);
    EXPECT_EQ(p.month, c.m);
    EXPECT_EQ(p.day, c.d);
  }
  TDateTime v;
  EXPECT_FALSE(TryEncodeDate(2023, 2, 29, v));
  EXPECT_FALSE(TryEncodeDate(2024, 13, 1, v));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, v));
}

TEST(DateTime, NegativeValuesCountTimeForward) {
  DateParts p = DecodeDateTime(-1.25);
  EXPECT_EQ(p.year, 1899);
  EXPECT_EQ(p.month, 12);
  EXPECT_EQ(p.day, 29);
  EXPECT_EQ(p.hour, 6);
}

TEST(DateTime, MillisecondsRoundTrip) {
  DateParts in{2024, 5, 17, 13, 45, 30, 250, 0};
  TDateTime v;
  ASSERT_TRUE(TryEncodeDateTime(in, v));
  DateParts out = DecodeDateTime(v);
  EXPECT_EQ(out.hour, 13);
  EXPECT_EQ(out.minute, 45);
  EXPECT_EQ(out.second, 30);
  EXPECT_EQ(out.msec, 250);
  EXPECT_EQ(out.dayOfWeek, 6);  // a Friday
}

TEST(DateTime, DosStampPacksAndUnpacks) {
  DateParts in{2024, 3, 9, 10, 0, 31, 0, 0};
  TDateTime v;
  ASSERT_TRUE(TryEncodeDateTime(in, v));
  TDosDateTime dos = DateTimeToDos(v);
  EXPECT_EQ(uint32_t(dos) >> 16, uint32_t((2024 - 1980) << 9 | 3 << 5 | 9));
  EXPECT_EQ(uint32_t(dos) & 0xFFFF, uint32_t(10 << 11 | 0 << 5 | 15));  // 31 s -> 15 steps
  auto back = DosToDateTime(dos);
  ASSERT_TRUE(back);
  EXPECT_EQ(DecodeDateTime(*back).second, 30);
  EXPECT_FALSE(DosToDateTime(0));  // month 0 is not a date
  TDateTime old;
  ASSERT_TRUE(TryEncodeDate(1979, 12, 31, old));
  EXPECT_EQ(DateTimeToDos(old), 0);
}

TEST(DateTime, NowFollowsTheInjectedClock) {
  FakeClock fake(int64_t(1700000000) * 1000000 + 500000);
  ScopedClock scoped(fake);
  EXPECT_DOUBLE_EQ(NowUtc(), kUnixEpochDays + (1700000000.5) / 86400.0);
  DateParts p = DecodeDateTime(NowLocal());  // tests run with TZ=UTC
  EXPECT_EQ(p.year, 2023);
  EXPECT_EQ(p.month, 11);
  EXPECT_EQ(p.day, 14);
  EXPECT_EQ(p.hour, 22);
  EXPECT_EQ(p.minute, 13);
  EXPECT_EQ(p.second, 20);
  EXPECT_EQ(p.msec, 500);
  EXPECT_EQ(LocalDateTimeToUnix(NowLocal()), 1700000000);
  fake.Sleep(2000000);
  EXPECT_EQ(fake.Slept(), 2000000);
  EXPECT_EQ(DecodeDateTime(NowLocal()).second, 22);
}
