// The counter files of message processing, through the neighbour hook.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "support/TestSupport.h"

namespace {

bool Counter(const std::string& path, bool write, uint8_t value) {
  return NeighbourHooks().UpdateCounterFile(path, write, value);
}

TEST(CounterFile, WritesTheValueAndReadsBackWhetherItIsOne) {
  testsupport::TempDir dir("tolvane-counter");
  const std::string file = dir.Sys("flags.dat");
  EXPECT_FALSE(Counter(file, false, 0));  // missing: false

  // A write answers false, written or not (it was true when written): the
  // file's content tells.
  EXPECT_FALSE(Counter(file, true, 1));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("flags.dat")), "1\r\n");
  EXPECT_TRUE(Counter(file, false, 0));

  EXPECT_FALSE(Counter(file, true, 0));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("flags.dat")), "0\r\n");
  EXPECT_FALSE(Counter(file, false, 0));

  EXPECT_FALSE(Counter(file, true, 255));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("flags.dat")), "255\r\n");
  EXPECT_FALSE(Counter(file, false, 0));

  // A folder that does not exist: nothing written, nothing created.
  EXPECT_FALSE(Counter(dir.Sys("none/flags.dat"), true, 1));
  EXPECT_FALSE(std::filesystem::exists(dir.Lx("none")));
}

// The first line is read by TextToInteger: leading blanks, a sign, then
// digits (hexadecimal after "$", "x" or "0x"), stopping at the first other
// byte, which then also drops a "-".
TEST(CounterFile, AFirstLineThatReadsAsTheNumberOneReadsTrue) {
  testsupport::TempDir dir("tolvane-counter");
  struct Case {
    std::string content;
    bool one;
  } cases[] = {
      {"1", true},        {"1\n", true},     {"1\r\n0\r\n", true},  // the first line only
      {" 1 \r\n", true},  {"01", true},      {"+1", true},
      {"10", false},      {"0", false},      {"2\r\n1\r\n", false},
      {"", false},        {"\r\n1", false},
      {"1x", true},  // was false: the reading stops at "x", after the 1
      {"-1", false},      {"one", false},
      {std::string("1\0", 2), true},  // the reading stops at the control character
      {std::string(300, '0') + "1", false},  // past the first 255 bytes: only zeros read
      {"1.5", true},   // stops at "."
      {"-1x", true},   // a reading stopped early keeps no sign
      {"x1", true},    // hexadecimal
      {"\t1", false},  // only blanks are skipped
  };
  for (const Case& c : cases) {
    dir.Put("flags.dat", c.content);
    EXPECT_EQ(Counter(dir.Sys("flags.dat"), false, 0), c.one) << testsupport::Hex(c.content);
  }
  // A folder of that name is not a counter file.
  std::filesystem::create_directories(dir.Lx("folder.dat"));
  EXPECT_FALSE(Counter(dir.Sys("folder.dat"), false, 0));
}

TEST(CounterFile, RunsUnderGlobalLockThree) {
  testsupport::TempDir dir("tolvane-counter");
  std::vector<std::string> reports;
  TLockOrderViolationHandler previous =
      SetLockOrderViolationHandler([&](const std::string& message) { reports.push_back(message); });
  EnterGlobalLock(4);  // 3 comes before 4 in the order: taking it now is reported
  Counter(dir.Sys("flags.dat"), true, 1);
  Counter(dir.Sys("flags.dat"), false, 0);
  LeaveGlobalLock(4);
  SetLockOrderViolationHandler(previous);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].find("entering lock 3 while holding lock 4"), std::string::npos) << reports[0];
}

}  // namespace
