// SID texts of binary SIDs, and the account database that is not there.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/NetUserUnit.h"

namespace {

std::vector<uint8_t> Sid(std::vector<uint8_t> authority, const std::vector<uint32_t>& subs) {
  // Built byte by byte: g++ 12 at -O2 takes a range insert into the short
  // vector for an overflow (a false -Warray-bounds).
  std::vector<uint8_t> sid;
  sid.reserve(2 + authority.size() + 4 * subs.size());
  sid.push_back(1);
  sid.push_back(uint8_t(subs.size()));
  for (uint8_t a : authority) sid.push_back(a);
  for (uint32_t s : subs)
    for (int i = 0; i < 4; ++i) sid.push_back(uint8_t(s >> (8 * i)));
  return sid;
}

TEST(SidToText, TextsLengthsAndInvalidSids) {
  char buf[260];
  uint32_t len = sizeof buf;
  const auto builtin = Sid({0, 0, 0, 0, 0, 5}, {21, 1, 2, 3, 500});
  ASSERT_TRUE(SidToText(builtin, buf, len));
  EXPECT_STREQ(buf, "S-1-5-21-1-2-3-500");
  EXPECT_EQ(len, 18u);

  char small[40];
  len = sizeof small;
  uint32_t error = 0;
  EXPECT_FALSE(SidToText(builtin, small, len, &error));
  EXPECT_EQ(len, 88u);
  EXPECT_EQ(error, kErrorInsufficientBuffer);

  len = sizeof buf;
  ASSERT_TRUE(SidToText(Sid({0, 1, 0, 0, 0, 0x10}, {4294967295u}), buf, len));
  EXPECT_STREQ(buf, "S-1-0x000100000010-4294967295");
  len = sizeof buf;
  ASSERT_TRUE(SidToText(Sid({0, 0, 0x12, 0x34, 0x56, 0x78}, {}), buf, len));
  EXPECT_STREQ(buf, "S-1-305419896");

  for (const std::vector<uint8_t>& bad :
       {std::vector<uint8_t>{}, std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 5}, std::vector<uint8_t>{1, 2, 0, 0, 0, 0, 0, 5, 1},
        std::vector<uint8_t>{1, 16, 0, 0, 0, 0, 0, 5}}) {
    len = sizeof buf;
    EXPECT_FALSE(SidToText(bad, buf, len));
    EXPECT_EQ(len, sizeof buf) << "an invalid SID asks for no length";
  }
}

TEST(NetUser, NoAccountDatabase) {
  EXPECT_FALSE(LoadNetApiFunctions());
  EXPECT_EQ(GetWindowsUserSid("", "Administrator"), "");
}

}  // namespace
