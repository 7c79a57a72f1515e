// Schedule and statistics values: every schedule identifier in both
// directions against the bytes it owns, the mode pairs, the day sets and
// their text, the statistics identifiers, and the record text form checked
// with Python's zlib and base64.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "api/ScheduleExports.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Process.h"
#include "platform/Record.h"
#include "ApiTestSupport.h"

namespace {

constexpr int32_t kScheduleRecordSize = int32_t(kScheduleSize);

size_t ItemOffset(int32_t index) { return kScheduleItemsOffset + size_t(index) * kScheduleItemSize; }

// A schedule whose every byte differs from its neighbours, so a write to
// the wrong place shows.
TSchedule PatternSchedule() {
  TSchedule s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(i * 7 + 3);
  return s;
}

int32_t PutInt(TSchedule& s, int32_t index, int32_t id, int32_t value, int32_t width = 4) {
  uint8_t buf[4];
  platform::Int32Field{0}.Set(platform::RecordSpan(buf, 4), value);
  return SetScheduleSetting(s.data(), kScheduleRecordSize, index, id, buf, width);
}

int32_t PutText(TSchedule& s, int32_t index, int32_t id, const std::string& text) {
  return SetScheduleSetting(s.data(), kScheduleRecordSize, index, id, text.data(), int32_t(text.size()));
}

// The value of an id as a signed 32-bit integer (or the negative result).
int64_t TakeInt(const TSchedule& s, int32_t index, int32_t id) {
  uint8_t buf[4] = {};
  int32_t len = 4;
  int32_t r = GetScheduleSetting(s.data(), kScheduleRecordSize, index, id, buf, &len);
  if (r < 0) return r;
  if (r == 1) return buf[0];
  return platform::Int32Field{0}.Get(platform::RecordView(buf, 4));
}

std::string TakeText(const TSchedule& s, int32_t index, int32_t id) {
  std::string buf(1024, '\0');
  int32_t len = int32_t(buf.size());
  int32_t r = GetScheduleSetting(s.data(), kScheduleRecordSize, index, id, buf.data(), &len);
  if (r < 0) return "<" + std::to_string(r) + ">";
  return buf.substr(0, size_t(r));
}

std::string Python(const std::string& program, const std::string& input = "") {
  platform::ProcessOptions options;
  options.argv = {"/usr/bin/python3", "-c", program, input};
  std::string output, error;
  int exitCode = -1;
  EXPECT_EQ(platform::RunAndCapture(options, 60000, output, exitCode, &error), platform::RunOutcome::Finished)
      << error;
  EXPECT_EQ(exitCode, 0) << output;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

std::string Hex(const TSchedule& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : s) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

class ScheduleExportsTest : public apitest::ApiTest {
protected:
  void SetUp() override {
    apitest::ApiTest::SetUp();
    InitInstallation();
  }
};

// ---- Schedule identifiers ------------------------------------------------------

// Each Boolean identifier owns one byte: id 0 the header's switch, the day
// flags and flag 12 bytes of the selected item.
TEST_F(ScheduleExportsTest, BooleanIdsOwnOneByteEach) {
  struct Case {
    int32_t id;
    size_t itemOffset;  // SIZE_MAX: the header's switch byte
  } cases[] = {{0, SIZE_MAX}, {8, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {7, 6}, {12, 20}};
  for (const Case& c : cases) {
    for (int32_t index : {0, 3, 6}) {
      const size_t at = c.itemOffset == SIZE_MAX ? 2 : ItemOffset(index) + c.itemOffset;
      TSchedule s = PatternSchedule();
      TSchedule expected = s;
      const uint8_t two[2] = {0, 1};  // a 2-byte value 256: true
      ASSERT_EQ(SetScheduleSetting(s.data(), kScheduleRecordSize, index, c.id, two, 2), 0) << c.id;
      expected[at] = 1;
      EXPECT_EQ(Hex(s), Hex(expected)) << "id " << c.id << " index " << index;
      EXPECT_EQ(TakeInt(s, index, c.id), 1) << c.id;
      ASSERT_EQ(PutInt(s, index, c.id, 0), 0);
      expected[at] = 0;
      EXPECT_EQ(Hex(s), Hex(expected)) << c.id;
      EXPECT_EQ(TakeInt(s, index, c.id), 0) << c.id;
      // A stored byte other than 0 or 1 reads back as it is.
      s[at] = 0x22;
      EXPECT_EQ(TakeInt(s, index, c.id), 0x22) << c.id;
    }
  }
}

// Time and durations travel as whole seconds and are kept as day fractions.
TEST_F(ScheduleExportsTest, SecondsIdsStoreDayFractions) {
  struct Case {
    int32_t id;
    size_t offset;
  } cases[] = {{10, 8}, {13, 24}, {14, 32}};
  for (const Case& c : cases) {
    TSchedule s = PatternSchedule();
    TSchedule before = s;
    ASSERT_EQ(PutInt(s, 2, c.id, 3600), 0);
    platform::RecordView item = platform::RecordView(s).subspan(ItemOffset(2), kScheduleItemSize);
    EXPECT_EQ(platform::DoubleField{c.offset}.Get(item), 1.0 / 24.0) << c.id;
    EXPECT_EQ(TakeInt(s, 2, c.id), 3600) << c.id;
    for (size_t i = 0; i < s.size(); ++i) {
      if (i < ItemOffset(2) + c.offset || i >= ItemOffset(2) + c.offset + 8) { ASSERT_EQ(s[i], before[i]) << i; }
    }

    // Whole seconds of a stored fraction are rounded to the nearest.
    platform::RecordSpan span = platform::RecordSpan(s).subspan(ItemOffset(2), kScheduleItemSize);
    platform::DoubleField{c.offset}.Set(span, 90.6 / 86400.0);
    EXPECT_EQ(TakeInt(s, 2, c.id), 91);
    platform::DoubleField{c.offset}.Set(span, 90.4 / 86400.0);
    EXPECT_EQ(TakeInt(s, 2, c.id), 90);
    // A 4-byte value is a signed integer.
    ASSERT_EQ(PutInt(s, 2, c.id, -60), 0);
    EXPECT_EQ(TakeInt(s, 2, c.id), -60);
    // A 2-byte value is zero-extended.
    ASSERT_EQ(PutInt(s, 2, c.id, -1, 2), 0);
    EXPECT_EQ(TakeInt(s, 2, c.id), 65535);
    // A stored value that is not a number reads as 0 rather than failing.
    platform::DoubleField{c.offset}.Set(span, std::nan(""));
    EXPECT_EQ(TakeInt(s, 2, c.id), 0);
  }
}

TEST_F(ScheduleExportsTest, IntegerIdAndItsWidths) {
  TSchedule s = PatternSchedule();
  ASSERT_EQ(PutInt(s, 5, 11, int32_t(0x81020304)), 0);
  platform::RecordView item = platform::RecordView(s).subspan(ItemOffset(5), kScheduleItemSize);
  EXPECT_EQ(uint32_t(kItemInteger.Get(item)), 0x81020304u);
  EXPECT_EQ(TakeInt(s, 5, 11), int32_t(0x81020304));
  uint8_t buf[4] = {};
  int32_t len = 2;
  EXPECT_EQ(GetScheduleSetting(s.data(), kScheduleRecordSize, 5, 11, buf, &len), 2);
  EXPECT_EQ(buf[0], 0x04);
  EXPECT_EQ(buf[1], 0x03);
  EXPECT_EQ(buf[2], 0);
}

// ---- Mode pairs -------------------------------------------------------------------

TEST(ScheduleMode, UnpackTable) {
  struct Case {
    uint8_t mode;
    int32_t first, second;
  } cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 0, 2}, {3, 0, 1}, {4, 1, 1}, {5, 0, 0}, {255, 0, 0}};
  for (const Case& c : cases) {
    TScheduleModePair p = UnpackScheduleMode(c.mode);
    EXPECT_EQ(p.first, c.first) << int(c.mode);
    EXPECT_EQ(p.second, c.second) << int(c.mode);
  }
}

TEST(ScheduleMode, PackTable) {
  struct Case {
    uint8_t before;
    int32_t first, second;
    uint8_t after;
  } cases[] = {
      {9, 0, 0, 0}, {9, 1, 0, 1}, {9, 0, 2, 2}, {9, 0, 1, 3}, {9, 1, 1, 4},
      {9, 2, 0, 2}, {9, 2, 5, 2}, {9, 7, 2, 2},  // a 2 on either side wins
      {9, 1, 3, 9}, {9, 0, -1, 9}, {9, 3, 0, 9}, {9, -1, 1, 9},  // any other pair keeps the byte
  };
  for (const Case& c : cases) {
    uint8_t mode = c.before;
    PackScheduleMode(mode, c.first, c.second);
    EXPECT_EQ(int(mode), int(c.after)) << c.first << "," << c.second;
  }
}

TEST_F(ScheduleExportsTest, ModeIdsReadAndReplaceOneValueEach) {
  TSchedule s{};
  platform::RecordSpan item = platform::RecordSpan(s).subspan(ItemOffset(1), kScheduleItemSize);
  kItemMode.Set(item, 4);
  EXPECT_EQ(TakeInt(s, 1, 9), 1);
  EXPECT_EQ(TakeInt(s, 1, 608), 1);
  ASSERT_EQ(PutInt(s, 1, 608, 2), 0);
  EXPECT_EQ(kItemMode.Get(item), 2);
  ASSERT_EQ(PutInt(s, 1, 9, 0), 0);  // (0, 2) is still mode 2
  EXPECT_EQ(kItemMode.Get(item), 2);
  ASSERT_EQ(PutInt(s, 1, 608, 1), 0);  // (0, 1)
  EXPECT_EQ(kItemMode.Get(item), 3);
  ASSERT_EQ(PutInt(s, 1, 9, 1), 0);  // (1, 1)
  EXPECT_EQ(kItemMode.Get(item), 4);
  ASSERT_EQ(PutInt(s, 1, 608, 0), 0);  // (1, 0)
  EXPECT_EQ(kItemMode.Get(item), 1);
  // A byte above 4 reads as mode 0 and is kept by a pair without a mode.
  kItemMode.Set(item, 7);
  EXPECT_EQ(TakeInt(s, 1, 9), 0);
  EXPECT_EQ(TakeInt(s, 1, 608), 0);
  ASSERT_EQ(PutInt(s, 1, 9, 5), 0);
  EXPECT_EQ(kItemMode.Get(item), 7);
  // Only the mode byte of the selected item changes.
  for (size_t i = 0; i < s.size(); ++i) {
    if (i != ItemOffset(1) + kItemMode.offset) { EXPECT_EQ(s[i], 0) << i; }
  }
}

// ---- Day sets -------------------------------------------------------------------

TEST(ScheduleDays, TextToDaysOfMonthReadsItemsAsTheNumberReaderDoes) {
  auto bits = [](std::initializer_list<int> days) {
    uint32_t set = 0;
    for (int d : days) set |= 1u << d;
    return set;
  };
  struct Case {
    const char* text;
    uint32_t expected;
  } cases[] = {
      {"31;1;40;x;5", bits({1, 5, 31})},
      {"", 0},
      {";;3;", bits({3})},
      {" 7", bits({7})},       // leading blanks allowed
      {"7 ", bits({7})},       // digits before a bad character count
      {"2a;12b", bits({2, 12})},
      {"-5", 0},               // negative numbers are ignored
      {"-5x", bits({5})},      // the sign is dropped when a bad character stops the digits
      {"$1F;x1e;0x1D", bits({31, 30, 29})},  // hexadecimal prefixes
      {"0;32;-1;99999999999", 0},
      {"\t4", 0},              // only blanks are skipped
      {"1;1;1", bits({1})},
  };
  for (const Case& c : cases) EXPECT_EQ(TextToDaysOfMonth(c.text), c.expected) << c.text;
}

TEST(ScheduleDays, DaysOfMonthToTextAndFlags) {
  EXPECT_EQ(DaysOfMonthToText(0), "");
  EXPECT_EQ(DaysOfMonthToText((1u << 31) | (1u << 5) | (1u << 1)), "1;5;31");
  EXPECT_EQ(DaysOfMonthToText(1u), "");  // bit 0 is no day
  EXPECT_EQ(DaysOfMonthToText(0xFFFFFFFFu),
            "1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25;26;27;28;29;30;31");

  TDayFlags flags = DayBitsToFlags((1u << 31) | (1u << 2) | 1u);
  for (size_t k = 1; k <= 31; ++k) EXPECT_EQ(flags[k - 1], (k == 2 || k == 31) ? 1 : 0) << k;
  EXPECT_EQ(FlagsToDayBits(flags), (1u << 31) | (1u << 2));  // bit 0 is never set
  TDayFlags any{};
  any[9] = 0x40;  // any non-zero flag counts
  EXPECT_EQ(FlagsToDayBits(any), 1u << 10);
}

TEST_F(ScheduleExportsTest, DayListIsWrittenOverDayFlagsOneToFour) {
  TSchedule s = PatternSchedule();
  TSchedule before = s;
  ASSERT_EQ(PutText(s, 4, 609, "31;1;40;x;5"), 0);
  platform::RecordView item = platform::RecordView(s).subspan(ItemOffset(4), kScheduleItemSize);
  EXPECT_EQ(kItemDaysOfMonth.Get(item), (1u << 31) | (1u << 5) | (1u << 1));
  EXPECT_EQ(TakeText(s, 4, 609), "1;5;31");
  for (size_t i = 0; i < s.size(); ++i) {
    if (i < ItemOffset(4) || i >= ItemOffset(4) + 4) { ASSERT_EQ(s[i], before[i]) << i; }
  }
  // The set's bytes are day flags 1 to 4: day 1 sits in flag 1 (id 8).
  EXPECT_EQ(TakeInt(s, 4, 8), 0x22);
  EXPECT_EQ(TakeInt(s, 4, 4), 0x80);  // day 31: the top bit of flag 4
  ASSERT_EQ(PutText(s, 4, 609, ""), 0);
  EXPECT_EQ(TakeText(s, 4, 609), "");
  // Too small a buffer: -3 with the length needed.
  ASSERT_EQ(PutText(s, 4, 609, "10;20"), 0);
  char small[2];
  int32_t len = 2;
  EXPECT_EQ(GetScheduleSetting(s.data(), kScheduleRecordSize, 4, 609, small, &len), -3);
  EXPECT_EQ(len, 5);
}

// ---- Record text ----------------------------------------------------------------

TEST_F(ScheduleExportsTest, RecordTextMatchesPythonsZlibAndBase64) {
  TSchedule s = PatternSchedule();
  const std::string text = TakeText(s, 0, 15);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(Python("import sys,base64,zlib; print(zlib.decompress(base64.b64decode(sys.argv[1], validate=True)).hex())",
                   text),
            Hex(s));

  // Text made by Python replaces the whole block.
  TSchedule target{};
  const std::string fromPython =
      Python("import sys,base64,zlib; print(base64.b64encode(zlib.compress(bytes.fromhex(sys.argv[1]))).decode())",
             Hex(s));
  ASSERT_EQ(PutText(target, 6, 15, fromPython), 0);
  EXPECT_EQ(Hex(target), Hex(s));

  // Plain Base64 of a record is accepted as it is.
  TSchedule plain{};
  TSchedule other = PatternSchedule();
  other[100] = 0xEE;
  ASSERT_EQ(PutText(plain, 0, 15, Python("import sys,base64; print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode())",
                                         Hex(other))),
            0);
  EXPECT_EQ(Hex(plain), Hex(other));
}

// ---- Errors ----------------------------------------------------------------------

TEST_F(ScheduleExportsTest, ShortBlockAndBadIndexTouchNothing) {
  TSchedule s = PatternSchedule();
  const TSchedule before = s;
  const uint8_t one = 1;
  uint8_t buf[16] = {};
  int32_t len = 16;
  // 283 bytes: -3 both ways.
  EXPECT_EQ(SetScheduleSetting(s.data(), kScheduleRecordSize - 1, 0, 0, &one, 1), -3);
  EXPECT_EQ(GetScheduleSetting(s.data(), kScheduleRecordSize - 1, 0, 0, buf, &len), -3);
  EXPECT_EQ(len, 16);
  // An item index outside 0 to 6.
  for (int32_t index : {-1, 7, 1000, INT32_MIN}) {
    EXPECT_EQ(SetScheduleSetting(s.data(), kScheduleRecordSize, index, 8, &one, 1), -3) << index;
    EXPECT_EQ(GetScheduleSetting(s.data(), kScheduleRecordSize, index, 8, buf, &len), -3) << index;
  }
  // No block at all.
  EXPECT_EQ(SetScheduleSetting(nullptr, kScheduleRecordSize, 0, 0, &one, 1), -3);
  EXPECT_EQ(GetScheduleSetting(nullptr, kScheduleRecordSize, 0, 0, buf, &len), -3);
  EXPECT_EQ(Hex(s), Hex(before));
  // A longer block is fine; only its first 284 bytes are read and written.
  std::vector<uint8_t> big(400, 0xAB);
  EXPECT_EQ(SetScheduleSetting(big.data(), 400, 0, 0, &one, 1), 0);
  EXPECT_EQ(big[2], 1);
  EXPECT_EQ(big[284], 0xAB);
}

TEST_F(ScheduleExportsTest, UnknownIdsAnswerMinusOneAndKeepTheBlock) {
  TSchedule s = PatternSchedule();
  const TSchedule before = s;
  const uint8_t value[4] = {1, 2, 3, 4};
  for (int32_t id : {1, 16, 607, 610, -1, 4096}) {
    EXPECT_EQ(SetScheduleSetting(s.data(), kScheduleRecordSize, 0, id, value, 4), -1) << id;
    EXPECT_EQ(TakeInt(s, 0, id), -1) << id;
  }
  EXPECT_EQ(Hex(s), Hex(before));
  // No value buffer: an empty value.
  EXPECT_EQ(SetScheduleSetting(s.data(), kScheduleRecordSize, 0, 0, nullptr, 4), 0);
  EXPECT_EQ(s[2], 0);
  // No length pointer for a read.
  uint8_t out[4];
  EXPECT_EQ(GetScheduleSetting(s.data(), kScheduleRecordSize, 0, 0, out, nullptr), -3);
}

// ---- Statistics -------------------------------------------------------------------

TServiceStatistics SampleStatistics() {
  TServiceStatistics b{};
  platform::RecordSpan rec(b);
  platform::Int32Field{0}.Set(rec, 250);
  platform::Int64Field{16}.Set(rec, 1048575);           // 1023 KB
  platform::Int64Field{24}.Set(rec, 1024);              // 1 KB
  platform::Int64Field{32}.Set(rec, int64_t(5) << 40);  // 5 GB: 5 x 2^30 KB, cut to 32 bits
  platform::Int64Field{40}.Set(rec, -2047);             // div rounds towards zero
  for (size_t off = 48; off <= 124; off += 4) platform::Int32Field{off}.Set(rec, int32_t(off * 10));
  return b;
}

TEST_F(ScheduleExportsTest, StatisticsIdsReadTheirFields) {
  TServiceStatistics b = SampleStatistics();
  struct Case {
    int32_t id;
    int64_t expected;
  } cases[] = {
      {25, 250},  {1, 1023},  {2, 1},     {3, 0x40000000LL * 5 % 0x100000000LL}, {4, -1},
      {5, 480},   {6, 520},   {7, 560},   {8, 600},   {23, 640},  {24, 680},  {11, 720},
      {12, 760},  {13, 800},  {14, 840},  {15, 880},  {16, 920},  {17, 960},  {18, 1000},
      {19, 1040}, {20, 1080}, {21, 1120}, {22, 1160}, {27, 1200}, {28, 1240},
  };
  for (const Case& c : cases) {
    uint8_t buf[4] = {};
    int32_t len = 4;
    ASSERT_EQ(GetStatisticsSetting(b.data(), int32_t(b.size()), c.id, buf, &len), 4) << c.id;
    EXPECT_EQ(platform::Int32Field{0}.Get(platform::RecordView(buf, 4)), int32_t(uint32_t(c.expected))) << c.id;
  }
  uint8_t buf[4];
  int32_t len = 4;
  for (int32_t id : {9, 10, 29, -1, 100}) EXPECT_EQ(GetStatisticsSetting(b.data(), 152, id, buf, &len), -1) << id;
  EXPECT_EQ(GetStatisticsSetting(b.data(), 151, 25, buf, &len), -3);
  EXPECT_EQ(GetStatisticsSetting(nullptr, 152, 25, buf, &len), -3);
  // Every listed id has a value; ids not listed have none.
  for (int32_t id = -2; id < 40; ++id) {
    int32_t value;
    bool listed = std::find(std::begin(kStatisticsIds), std::end(kStatisticsIds), id) != std::end(kStatisticsIds);
    EXPECT_EQ(ReadStatisticsValue(b.data(), b.size(), id, value), listed) << id;
  }
}

TEST_F(ScheduleExportsTest, StatisticsStartTime) {
  TServiceStatistics b{};
  platform::RecordSpan rec(b);
  auto get = [&](int32_t id) {
    uint8_t buf[4] = {};
    int32_t len = 4;
    EXPECT_EQ(GetStatisticsSetting(b.data(), 152, id, buf, &len), 4);
    return platform::Int32Field{0}.Get(platform::RecordView(buf, 4));
  };
  // Start 0: no start time.
  EXPECT_EQ(get(26), -1);
  // Id 0: Unix seconds of the day count as it stands, without zone.
  const double start = 45000.5;  // 2023-03-15 12:00
  kStatisticsStartTime.Set(rec, start);
  EXPECT_EQ(get(0), int32_t((start - 25569.0) * 86400.0));
  // Id 26: seconds from the start to now (local time of the clock).
  platform::FakeClock clock;
  platform::ScopedClock scoped(clock);
  clock.SetWall(int64_t(1700000000) * 1000000);
  const double now = platform::NowLocal();
  kStatisticsStartTime.Set(rec, now - 1.0 / 24.0 - 0.4 / 86400.0);
  EXPECT_EQ(get(26), 3600);
  kStatisticsStartTime.Set(rec, now + 30.0 / 86400.0);  // a start in the future
  EXPECT_EQ(get(26), -30);
}

TEST(ScheduleExportsNotInitialised, EveryCallAnswersMinusFive) {
  ResetApiStateForTest();
  TSchedule s{};
  TServiceStatistics b{};
  uint8_t buf[4];
  int32_t len = 4;
  const uint8_t one = 1;
  EXPECT_EQ(GetScheduleSetting(s.data(), kScheduleRecordSize, 0, 0, buf, &len), -5);
  EXPECT_EQ(SetScheduleSetting(s.data(), kScheduleRecordSize, 0, 0, &one, 1), -5);
  EXPECT_EQ(GetStatisticsSetting(b.data(), 152, 25, buf, &len), -5);
  EXPECT_EQ(s[2], 0);
}

}  // namespace
