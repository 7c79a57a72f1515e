// The tarpit list: one entry per address without case, refreshed by a later
// add, the default time, the switch and empty addresses that leave the list
// unmade, and the sweep that keeps expired entries from piling up.
#include <gtest/gtest.h>

#include <string>

#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "filtering/rules/TarpitList.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"

namespace tarpit_list_test {

constexpr double kMinute = 1.0 / 1440.0;

class TarpitList : public ::testing::Test {
protected:
  void SetUp() override {
    ResetTarpitListForTest();
    SetConfigFromText(307, "0");
    SetConfigFromText(29, "30");
  }
  void TearDown() override {
    ResetTarpitListForTest();
    SetConfigFromText(307, "0");
    SetConfigFromText(29, "30");
  }
  TTarpitObject Entry(const std::string& address) {
    TTarpitObject e;
    EXPECT_TRUE(FindTarpitEntry(address, e)) << address;
    return e;
  }
  // 2026-03-01 12:00:00 UTC.
  platform::FakeClock clock_{1772366400LL * 1000000};
  platform::ScopedClock scoped_{clock_};
};

TEST_F(TarpitList, LaterAddReplacesLetterAndTimeOfTheSameAddressInAnyCase) {
  const platform::TDateTime start = platform::NowLocal();
  EXPECT_TRUE(AddTarpitEntry("Peer.Example.TEST", 'S', 10));
  EXPECT_NEAR(Entry("peer.example.test").Expires, start + 10 * kMinute, 1e-9);
  EXPECT_EQ(Entry("PEER.example.test").Source, 'S');
  clock_.Advance(60LL * 1000000);
  EXPECT_TRUE(AddTarpitEntry("peer.example.test", 'C', 5));
  const TTarpitObject e = Entry("peer.example.test");
  EXPECT_EQ(e.Source, 'C');
  EXPECT_NEAR(e.Expires, start + 6 * kMinute, 1e-9);  // shortened: the later call's time
  ASSERT_EQ(TarpitEntries().size(), 1u);
  EXPECT_EQ(TarpitEntries()[0].address, "Peer.Example.TEST");  // as first added
}

TEST_F(TarpitList, ZeroMinutesTakeTheDefaultTime) {
  struct Case {
    const char* setting;
    double minutes;
  } cases[] = {{"30", 30}, {"0", 0}, {"1440", 1440}};
  for (const Case& c : cases) {
    SetConfigFromText(29, c.setting);
    const platform::TDateTime now = platform::NowLocal();
    EXPECT_TRUE(AddTarpitEntry("192.0.2.1", 'S', 0));
    EXPECT_NEAR(Entry("192.0.2.1").Expires, now + c.minutes * kMinute, 1e-9) << c.setting;
  }
}

TEST_F(TarpitList, EmptyAddressOrSwitchedOffLeavesNoList) {
  EXPECT_FALSE(AddTarpitEntry("", 'S', 5));
  EXPECT_FALSE(TarpitListExists());
  SetConfigFromText(307, "1");
  EXPECT_FALSE(AddTarpitEntry("192.0.2.1", 'C', 5));
  EXPECT_FALSE(TarpitListExists());
  TTarpitObject e;
  EXPECT_FALSE(FindTarpitEntry("192.0.2.1", e));
  SetConfigFromText(307, "0");
  EXPECT_TRUE(AddTarpitEntry("192.0.2.1", 'C', 5));
  EXPECT_TRUE(TarpitListExists());
}

TEST_F(TarpitList, ExpiredEntriesAreSweptAsTheListGrows) {
  EXPECT_TRUE(AddTarpitEntry("keep.test", 'S', 10000));
  for (int i = 0; i < 2000; ++i) {
    EXPECT_TRUE(AddTarpitEntry("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), 'S', 1));
    clock_.Advance(2LL * 60 * 1000000);  // each one has run out before the next
  }
  // Without a sweep all 2001 would stay; with it the expired ones go while
  // the one still in force stays.
  EXPECT_LE(TarpitEntries().size(), 512u);
  Entry("keep.test");
  TTarpitObject e;
  EXPECT_FALSE(FindTarpitEntry("10.0.0.0", e));
  EXPECT_TRUE(FindTarpitEntry("10.0.7.207", e));  // the latest stays until swept
}

TEST_F(TarpitList, HookEntryAddsToTheList) {
  ResetNeighbourHooks();
  EXPECT_TRUE(NeighbourHooks().AddTarpitEntry("198.51.100.4", 'C', 0));
  EXPECT_EQ(Entry("198.51.100.4").Source, 'C');
}

}  // namespace tarpit_list_test
