#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/MimeUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"

namespace {

// Switches the process's time zone for one test and back to UTC after it.
class ZoneTest : public ::testing::Test {
protected:
  void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    UseZone("UTC");
    RefreshTimeZoneTextCache();
  }
};

platform::TDosDateTime Dos(int y, int m, int d, int h = 12) {
  platform::DateParts p;
  p.year = y;
  p.month = m;
  p.day = d;
  p.hour = h;
  return platform::PartsToDos(p);
}

TEST_F(ZoneTest, ZoneTextOfFixedOffsets) {
  struct Case {
    const char* tz;
    const char* text;
    int bias;
  } cases[] = {
      {"UTC", "-0000", 0},           {"XXX-1", "+0100", -60},   {"XXX5", "-0500", 300},
      {"XXX-5:30", "+0530", -330},   {"XXX3:30", "-0330", 210}, {"XXX-14", "+1400", -840},
  };
  for (const Case& c : cases) {
    UseZone(c.tz);
    EXPECT_EQ(GetTimeZoneText(), c.text) << c.tz;
    EXPECT_EQ(GetLocalTimeZoneBias(0), c.bias) << c.tz;
  }
}

TEST_F(ZoneTest, BiasOfADateTakesTheDayOfTheChangeAsChanged) {
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  // 2024: daylight time from Sunday 31 March to Sunday 27 October.
  EXPECT_EQ(GetLocalTimeZoneBias(Dos(2024, 3, 30)), -60);
  EXPECT_EQ(GetLocalTimeZoneBias(Dos(2024, 3, 31, 0)), -120);
  EXPECT_EQ(GetLocalTimeZoneBias(Dos(2024, 7, 1)), -120);
  EXPECT_EQ(GetLocalTimeZoneBias(Dos(2024, 10, 26, 23)), -120);
  EXPECT_EQ(GetLocalTimeZoneBias(Dos(2024, 10, 27, 0)), -60);
  EXPECT_EQ(GetLocalTimeZoneBias(Dos(2024, 12, 24)), -60);
}

TEST_F(ZoneTest, SouthernZonesAreClassifiedByTheirRules) {
  // Daylight time from the first Sunday of October to the first Sunday of
  // April: January is in daylight time, July is not.
  UseZone("AEST-10AEDT,M10.1.0,M4.1.0/3");
  EXPECT_EQ(GetLocalTimeZoneBias(Dos(2024, 1, 15)), -660);
  EXPECT_EQ(GetLocalTimeZoneBias(Dos(2024, 7, 15)), -600);
  EXPECT_EQ(GetLocalTimeZoneBias(Dos(2024, 12, 31)), -660);
}

TEST_F(ZoneTest, AnInvalidStampGivesTheCurrentBias) {
  UseZone("XXX-2");
  EXPECT_EQ(GetLocalTimeZoneBias(int32_t(0xFFFFFFFF)), -120);
}

// The zone database through Debian's Python as the reference: the offset
// in force at the end of each day of a year, for zones of both hemispheres.
TEST_F(ZoneTest, BiasMatchesPythonForWholeYears) {
  for (const char* zone : {"Europe/Berlin", "America/Sao_Paulo", "Australia/Sydney", "America/New_York"}) {
    std::string cmd = std::string("/usr/bin/python3 -c '") +
                      "import datetime, zoneinfo\n"
                      "z = zoneinfo.ZoneInfo(\"" + zone + "\")\n"
                      "d = datetime.date(2015, 1, 1)\n"
                      "while d.year == 2015:\n"
                      "  t = datetime.datetime(d.year, d.month, d.day, 23, 59, 59, tzinfo=z)\n"
                      "  print(int(-t.utcoffset().total_seconds() // 60))\n"
                      "  d += datetime.timedelta(days=1)\n'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ASSERT_EQ(pclose(p), 0) << zone;
    std::istringstream in(out);
    UseZone(zone);
    platform::TDateTime day;
    ASSERT_TRUE(platform::TryEncodeDate(2015, 1, 1, day));
    int count = 0;
    for (int expected; in >> expected; ++count, day += 1) {
      ASSERT_EQ(GetLocalTimeZoneBias(platform::DateTimeToDos(day)), expected)
          << zone << " day " << count;
    }
    EXPECT_EQ(count, 365) << zone;
  }
}

TEST_F(ZoneTest, Rfc822DateUsesTheCachedZoneText) {
  UseZone("XXX-1");
  RefreshTimeZoneTextCache();
  platform::TDateTime t;
  ASSERT_TRUE(platform::TryEncodeDateTime({2024, 3, 5, 9, 7, 3, 0, 0}, t));
  EXPECT_EQ(Rfc822DateOf(false, t), "Tue, 05 Mar 2024 09:07:03 +0100");
  EXPECT_EQ(Rfc822DateOf(true, t), "Tue, 05 Mar 2024 09:07:03");
  // The cache keeps its text until refreshed.
  UseZone("XXX5");
  EXPECT_EQ(CachedTimeZoneText(), "+0100");
  RefreshTimeZoneTextCache();
  EXPECT_EQ(Rfc822DateOf(false, t), "Tue, 05 Mar 2024 09:07:03 -0500");
}

TEST_F(ZoneTest, Rfc822DateOfDaysAndMonths) {
  RefreshTimeZoneTextCache();
  struct Case {
    int y, m, d, hh, mm, ss;
    const char* text;
  } cases[] = {
      {2000, 1, 1, 0, 0, 0, "Sat, 01 Jan 2000 00:00:00 -0000"},
      {1999, 12, 31, 23, 59, 59, "Fri, 31 Dec 1999 23:59:59 -0000"},
      {2024, 2, 29, 12, 30, 5, "Thu, 29 Feb 2024 12:30:05 -0000"},
      {2023, 6, 18, 7, 8, 9, "Sun, 18 Jun 2023 07:08:09 -0000"},
  };
  for (const Case& c : cases) {
    platform::TDateTime t;
    ASSERT_TRUE(platform::TryEncodeDateTime({c.y, c.m, c.d, c.hh, c.mm, c.ss, 0, 0}, t));
    EXPECT_EQ(Rfc822DateOf(false, t), c.text);
  }
}

TEST_F(ZoneTest, CurrentBiasFollowsTheInjectedClock) {
  UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
  platform::FakeClock clock;
  platform::ScopedClock use(clock);
  clock.SetWall(int64_t(1719835200) * 1000000);  // 2024-07-01 12:00 UTC
  EXPECT_EQ(GetTimeZoneText(), "+0200");
  clock.SetWall(int64_t(1704110400) * 1000000);  // 2024-01-01 12:00 UTC
  EXPECT_EQ(GetTimeZoneText(), "+0100");
}

}  // namespace
