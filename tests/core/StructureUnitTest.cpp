// The settings record: built-in image, scrambler, loading with defaults,
// saving, the database binding and the small list routines.
#include "core/StructureUnit.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/DatabaseBackEnd.h"
#include "core/DomainUnit.h"
#include "core/SettingsFields.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/Library.h"
#include "platform/Record.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace {

using platform::BoolField;
using platform::ByteField;
using platform::DoubleField;
using platform::Int32Field;
using platform::RecordSpan;
using platform::RecordView;
using platform::ShortStringField;
using platform::UInt16Field;
using platform::UInt32Field;

// Scrambling is its own inverse, so the call that scrambles also restores. Input shorter than the
// record leaves the rest of the image at zero, and the length given to the scrambler is limited
// the same way so that this tail stays zero. Longer input is cut at the record size.
TServerSettingsImage Unscrambled(const std::string& bytes) {
  TServerSettingsImage image{};
  std::memcpy(image.data(), bytes.data(), std::min(bytes.size(), image.size()));
  ScrambleRecord(image.data(), std::min(bytes.size(), image.size()), 0);
  return image;
}

// Works on a copy and leaves the caller's image readable. Start 0 matches the position of the
// bytes in the file, so a shortened record still gets the same bytes as the front of a full one.
std::string ScrambledBytes(const uint8_t* data, size_t length) {
  std::string s(reinterpret_cast<const char*>(data), length);
  ScrambleRecord(reinterpret_cast<uint8_t*>(s.data()), s.size(), 0);
  return s;
}

// ---- Built-in image

TEST(ServerSettingsImageTest, FreshRecordHoldsTheInitialValuesOfTheTable) {
  TServerSettings fresh;
  TServerSettingsImage image = fresh.Snapshot();
  // A new record and the image function must agree, because the fixture below uses the image
  // function to put the shared record back to its initial state.
  EXPECT_EQ(image, InitialServerSettingsImage());
  RecordView rec(image);

  EXPECT_EQ((ShortStringField{0, 127}.Get(rec)), "mail.example.org");
  EXPECT_EQ((ShortStringField{256, 255}.Get(rec)), "temp\\");
  EXPECT_EQ((ShortStringField{512, 255}.Get(rec)), "mail\\");
  EXPECT_EQ((ShortStringField{768, 255}.Get(rec)), "logs\\");
  EXPECT_EQ((ShortStringField{1477, 31}.Get(rec)), "MAILER-DAEMON");
  EXPECT_EQ((ShortStringField{1509, 31}.Get(rec)), "Mail Delivery Subsystem");
  EXPECT_EQ((ShortStringField{4577, 255}.Get(rec)), "127.0.0.1;192.168.*.*;10.*.*.*;172.16-31.*.*");
  EXPECT_EQ(Int32Field{1032}.Get(rec), 30);
  EXPECT_EQ(ByteField{1047}.Get(rec), 5);
  EXPECT_TRUE(BoolField{1542}.Get(rec));
  EXPECT_EQ(ByteField{3633}.Get(rec), 1);
  EXPECT_EQ(ByteField{7001}.Get(rec), 1);
  EXPECT_EQ(UInt16Field{7010}.Get(rec), 45);
  EXPECT_EQ(UInt16Field{19987}.Get(rec), 768);
  EXPECT_EQ(Int32Field{21392}.Get(rec), 8);
  EXPECT_EQ(Int32Field{28985}.Get(rec), 1024);
  EXPECT_EQ(Int32Field{29449}.Get(rec), 20);
  EXPECT_EQ(UInt16Field{30398}.Get(rec), 1080);
  EXPECT_TRUE(BoolField{30364}.Get(rec));

  // Every byte outside the fields with an initial value is zero.
  std::vector<bool> covered(kServerSettingsSize, false);
  // Marks the whole width of each field with an initial value, including a string's length byte
  // and its unused tail. What remains must be zero, so a value added to the image but not to the
  // table shows up here.
  for (const TSettingsField& f : SettingsFields())
    if (f.initialNumber || f.initialText)
      for (int32_t i = 0; i < f.size; ++i) covered[size_t(f.offset + i)] = true;
  for (size_t i = 0; i < kServerSettingsSize; ++i)
    if (!covered[i]) {
      ASSERT_EQ(image[i], 0) << "byte " << i;
    }
}

// ---- Scrambler

TEST(ScrambleRecordTest, TableIsFixedAndNotTrivial) {
  // Scrambling zeros lays the table itself bare. 32 bytes cover two rounds, which shows that it
  // repeats after 16.
  uint8_t zeros[32] = {};
  ScrambleRecord(zeros, sizeof zeros, 0);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(zeros[i], kRecordScrambleTable[i % 16]);
  int nonZero = 0;
  // A zero entry would let a zero byte at that position pass through unchanged.
  for (uint8_t b : kRecordScrambleTable) nonZero += b != 0;
  EXPECT_EQ(nonZero, 16);
}

TEST(ScrambleRecordTest, SameCallRestoresAndPhaseFollowsTheStartOffset) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<uint8_t> original(1000);
  for (auto& b : original) b = uint8_t(rng());

  // The start offset chooses the table entry for the first byte. 20344 is 8 modulo 16, so a large
  // offset must land on the same phase as the plain 8.
  for (size_t start : {0u, 3u, 8u, 15u, 20344u}) {
    std::vector<uint8_t> buf = original;
    ScrambleRecord(buf.data(), buf.size(), start);
    EXPECT_NE(buf, original);
    ScrambleRecord(buf.data(), buf.size(), start);
    EXPECT_EQ(buf, original) << "start " << start;
  }

  // Bytes 8..15 scrambled alone with start 8 equal the same bytes of the
  // whole buffer scrambled from 0; likewise any slice at its own offset.
  std::vector<uint8_t> whole = original;
  ScrambleRecord(whole.data(), whole.size(), 0);
  std::vector<uint8_t> part(original.begin() + 8, original.begin() + 16);
  ScrambleRecord(part.data(), part.size(), 8);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + 8));
  // 333 is 13 modulo 16, so this slice begins in the middle of a table round and also has a length
  // that is no multiple of 16.
  std::vector<uint8_t> tail(original.begin() + 333, original.end());
  ScrambleRecord(tail.data(), tail.size(), 333);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), whole.begin() + 333));

  ScrambleRecord(nullptr, 10, 0);  // no crash
}

// ---- List and record routines

TEST(StructureListTest, FirstListItem) {
  // Text without a separator is returned whole, and a leading separator gives an empty first item
  // rather than skipping to the next one.
  EXPECT_EQ(FirstListItem("a@x;b@y"), "a@x");
  EXPECT_EQ(FirstListItem("single"), "single");
  EXPECT_EQ(FirstListItem(";b"), "");
  EXPECT_EQ(FirstListItem(""), "");
}

// Commas become semicolons in both modes. Without keepBlanks the inner blanks go too, so "a b"
// becomes "ab". With it they stay, which the database connection text needs: "Server=y z" would
// otherwise lose part of its value. Tabs and line ends are trimmed only at the ends.
TEST(StructureListTest, NormalizeListSeparators) {
  struct {
    const char* in;
    bool keepBlanks;
    const char* out;
  } cases[] = {
      {"a,b , c", false, "a;b;c"},
      {"a,b , c", true, "a;b ; c"},
      {"  a;b  ", false, "a;b"},
      {"a b", false, "ab"},
      {"Driver=x, Server=y z", true, "Driver=x; Server=y z"},
      {"\t1.2.3.4\r\n", false, "1.2.3.4"},
      {"a\tb", false, "a\tb"},  // a tab is not a blank
      {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeListSeparators(c.in, c.keepBlanks), c.out) << c.in;
}

// A signed 32-bit value is kept as two separate words, the high half at 1018 and the low half at
// 1024. 0x12345678 is stored as 0x1234 and 0x5678, and -1 as 0xFFFF twice, which must join to -1
// again and not to a large positive number. Passing true stores the value and returns 0, while
// false reads.
TEST(StructureListTest, AccessSplitAccountValue) {
  std::vector<uint8_t> account(2848, 0);
  RecordSpan rec(account);
  struct {
    int32_t value;
    uint16_t high, low;
  } cases[] = {{0, 0, 0}, {1, 0, 1}, {65536, 1, 0}, {0x12345678, 0x1234, 0x5678}, {-1, 0xFFFF, 0xFFFF},
               {INT32_MIN, 0x8000, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(AccessSplitAccountValue(rec, c.value, true), 0);
    EXPECT_EQ(UInt16Field{1018}.Get(rec), c.high);
    EXPECT_EQ(UInt16Field{1024}.Get(rec), c.low);
    // When reading, the value argument is ignored: 12345 must be neither returned nor stored, and
    // the next line confirms the latter.
    EXPECT_EQ(AccessSplitAccountValue(rec, 12345, false), c.value);
    EXPECT_EQ(AccessSplitAccountValue(RecordView(rec)), c.value);
  }
  // The bytes between the halves are not touched.
  account[1020] = 0xAB;
  AccessSplitAccountValue(rec, 0, true);
  EXPECT_EQ(account[1020], 0xAB);
  // A short record reads 0 and is not written.
  std::vector<uint8_t> shortRec(1000, 0x11);
  // 1000 bytes end before the high word at 1018, so neither half fits.
  EXPECT_EQ(AccessSplitAccountValue(RecordView(shortRec)), 0);
  AccessSplitAccountValue(RecordSpan(shortRec), 7, true);
  EXPECT_EQ(std::count(shortRec.begin(), shortRec.end(), 0x11), 1000);
}

// Fails every write after the first `allowed` calls.
std::atomic<int> gWritesAllowed{0};
long FailingWriteAfterAllowed(int fd, const void* data, size_t size) {
  // fetch_sub returns the count before the subtraction. With 1 allowed, the first call sees 1 and
  // writes, and the second sees 0 and fails. The count then goes on below zero, so later calls
  // keep failing until a test sets it again.
  if (gWritesAllowed.fetch_sub(1) > 0) return ::write(fd, data, size);
  errno = ENOSPC;
  return -1;
}

std::atomic<bool> gFailRename{false};
// Fails without touching either file, as a real failed rename would, so the caller is left with a
// finished temporary file to remove. While the flag is off the call goes through.
int FailingRename(const char* from, const char* to) {
  if (gFailRename) {
    errno = EIO;
    return -1;
  }
  return ::rename(from, to);
}

class AppendFileTest : public ::testing::Test {
protected:
  // The table of file calls is shared by the whole process. Resetting it here covers tests that
  // stop early, so a failing write cannot leak into the next one.
  void TearDown() override { platform::ResetFileSyscalls(); }
  testsupport::TempDir dir;
};

TEST_F(AppendFileTest, AppendsWholeSourceInBlocks) {
  // Large enough to need more than one block. The letters repeat every 26 bytes, so a block that
  // is lost, doubled or out of place shifts the pattern, unless its size is a multiple of 26.
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  dir.Put("target", "HEAD:");
  dir.Put("source", big);
  EXPECT_TRUE(AppendFileToFile(dir.Sys("target"), dir.Sys("source")));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("target")), "HEAD:" + big);
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("source")), big);

  dir.Put("empty", "");
  // An empty source counts as success and adds nothing: the target keeps its 5 + 200000 bytes.
  EXPECT_TRUE(AppendFileToFile(dir.Sys("target"), dir.Sys("empty")));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("target")).size(), 5 + big.size());
}

// The target must already exist, since an append does not create it, and a missing source must
// leave the target's content alone.
TEST_F(AppendFileTest, MissingFilesGiveFalseAndChangeNothing) {
  dir.Put("target", "keep");
  dir.Put("source", "data");
  EXPECT_FALSE(AppendFileToFile(dir.Sys("nothing"), dir.Sys("source")));
  EXPECT_FALSE(std::filesystem::exists(dir.Lx("nothing")));
  EXPECT_FALSE(AppendFileToFile(dir.Sys("target"), dir.Sys("nothing")));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("target")), "keep");
}

// By the time the second write fails, the target has already grown by one block. The append
// therefore has to cut it back to its old length of 8 bytes before it returns false.
TEST_F(AppendFileTest, CopyErrorGivesFalseAndLeavesTargetAsItWas) {
  std::string big(200000, 'x');
  dir.Put("target", "original");
  dir.Put("source", big);
  gWritesAllowed = 1;  // the first block lands, the second fails
  // Installed after the files are prepared, so that only the append can use up the one allowed
  // write.
  platform::FileSyscallTable().write = FailingWriteAfterAllowed;
  EXPECT_FALSE(AppendFileToFile(dir.Sys("target"), dir.Sys("source")));
  platform::ResetFileSyscalls();
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("target")), "original");
}

// ---- Loading, defaults and saving

class SettingsFileTest : public ::testing::Test {
protected:
  // The code under test works on state shared by the process: the record, both folders, the path
  // overrides and the domain list. Each test starts by setting all of it. The folders come first,
  // and a failed temporary folder stops the setup, because an empty path would send the files
  // elsewhere.
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    install = dir.Sys("");
    config = dir.Sys("config/");
    std::filesystem::create_directories(dir.Lx("config"));
    SetInstallDir(install);
    SetConfigDir(config);
    ResetPathOverrides();
    SetDomainListImageForTest("", false);
    ResetRecord();
  }
  // Real file calls come back first. The rest puts the shared state back to its initial values,
  // including the log name tag, which a test can change through the path overrides.
  void TearDown() override {
    platform::ResetFileSyscalls();
    gFailRename = false;
    SetDomainListImageForTest("", false);
    ResetPathOverrides();
    SetLogNameTag("");
    ServerSettings().Replace(InitialServerSettingsImage().data(), kServerSettingsSize);
    SetInstallDir("");
    SetConfigDir("");
  }

  // The built-in image, run on all processors, logs inside the test folder.
  void ResetRecord() {
    ServerSettings().Replace(InitialServerSettingsImage().data(), kServerSettingsSize);
    // The built-in image has this flag set, so it must be cleared after each replacement of the
    // record.
    ServerSettings().Set(BoolField{1542}, false);
    // The built-in log folder is the relative "logs\", which would otherwise put log files outside
    // the temporary folder.
    ServerSettings().Set(ShortStringField{768, 255}, dir.Sys("logs/"));
  }

  // An image to store: the built-in one, on all processors.
  static TServerSettingsImage BaseImage() {
    TServerSettingsImage image = InitialServerSettingsImage();
    // The span writes into the local image, so the shared record is not changed.
    BoolField{1542}.Set(RecordSpan(image), false);
    return image;
  }

  // Stores the bytes scrambled, the form a load expects. A length below the record size gives a
  // short file.
  void WriteSettingsFile(const uint8_t* data, size_t length) {
    dir.Put("config/settings.cfg", ScrambledBytes(data, length));
  }
  void WriteSettingsFile(const TServerSettingsImage& image) { WriteSettingsFile(image.data(), image.size()); }

  // The load returns false for a first run and true when a file was read, and the parameter says
  // which one the test expects. The result is a copy, so later changes to the shared record do not
  // reach it.
  TServerSettingsImage Load(bool firstRunExpected = false) {
    bool ok = LoadServerSettings(true, true, false);
    EXPECT_EQ(ok, !firstRunExpected);
    return ServerSettings().Snapshot();
  }

  // Lx paths are for the standard library, and Sys paths, as in config, for the code under test.
  std::string SettingsPath() const { return dir.Lx("config/settings.cfg"); }

  testsupport::TempDir dir;
  std::string install;
  std::string config;
};

TEST_F(SettingsFileTest, MissingFileIsAFirstRun) {
  // With true as the first argument the missing file is reported as false. With false the same
  // situation returns true, so that result alone does not show that a file was read.
  EXPECT_FALSE(LoadServerSettings(true, true, false));
  EXPECT_TRUE(LoadServerSettings(false, true, false));
  // Time 0 stands for no file loaded.
  EXPECT_EQ(GetLoadedSettingsFileTime(), 0);
  TServerSettingsImage image = ServerSettings().Snapshot();
  RecordView rec(image);

  // Backup schedule: header word 1, first item every day, mode 1, 02:00.
  EXPECT_EQ(UInt16Field{22543}.Get(rec), 1);
  for (size_t day = 22547; day <= 22553; ++day) EXPECT_EQ(image[day], 1) << day;
  EXPECT_EQ(ByteField{22554}.Get(rec), 1);
  EXPECT_DOUBLE_EQ(DoubleField{22555}.Get(rec), 2.0 / 24.0);
  // 44 is the header plus the first item, 4 + 40. The other six items take 6 * 40 = 240 bytes and
  // must all be zero.
  EXPECT_EQ(std::count(image.begin() + 22543 + 44, image.begin() + 22543 + 284, 0), 240);  // items 1-6
  EXPECT_EQ((ShortStringField{22287, 255}.Get(rec)), "backup\\\"yyyymmdd\".zip");
  // The backslashes in the literal are C++ escapes. The stored text has one backslash and two
  // quote marks, 21 characters in all.
  EXPECT_EQ((ShortStringField{22287, 255}.Get(rec)).size(), 21u);
  EXPECT_TRUE(BoolField{3384}.Get(rec));
  EXPECT_EQ(Int32Field{22827}.Get(rec), 5);
  EXPECT_EQ((ShortStringField{30365, 31}.Get(rec)), "utf8");
  EXPECT_EQ(GetDefaultCharsetName(), "utf8");

  // Defaults of every load, from the built-in image.
  EXPECT_EQ((ShortStringField{256, 255}.Get(rec)), "temp\\");  // not empty: kept
  EXPECT_EQ(ByteField{22121}.Get(rec), '\\');
  EXPECT_EQ((ShortStringField{26710, 127}.Get(rec)), "gwsuperuser");
  // An empty password is filled with a generated one of 32 lower-case hex digits, so the test can
  // check only its form. The second password, at 29586, must not be a copy of the first.
  std::string gwPassword = ShortStringField{26838, 127}.Get(rec);
  EXPECT_EQ(gwPassword.size(), 32u);
  EXPECT_EQ(gwPassword.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ((ShortStringField{29586, 63}.Get(rec)).size(), 32u);
  EXPECT_NE((ShortStringField{29586, 63}.Get(rec)), gwPassword);
}

TEST_F(SettingsFileTest, ShortFileReplacesOnlyItsBytesAndIsNoFirstRun) {
  // The 100 bytes hold the host name's length byte and 99 characters.
  const std::string host = "short.example.net" + std::string(99 - 17, 'x');
  TServerSettingsImage stored{};
  ShortStringField{0, 127}.Set(RecordSpan(stored), host);
  WriteSettingsFile(stored.data(), 100);
  // A load starts from the current record and lays the file over it, so a field past the end of a
  // short file keeps its present value instead of going back to the built-in one.
  ServerSettings().Set(Int32Field{1032}, 4321);  // beyond the file: kept

  TServerSettingsImage image = Load();
  RecordView rec(image);
  EXPECT_EQ((ShortStringField{0, 127}.Get(rec)), host);
  EXPECT_EQ(Int32Field{1032}.Get(rec), 4321);
  // A time other than 0 shows that the file was found, however short. This is what separates the
  // case from a first run, so the fields checked next stay empty.
  EXPECT_NE(GetLoadedSettingsFileTime(), 0);
  // No first-run values.
  EXPECT_EQ(UInt16Field{22543}.Get(rec), 0);
  EXPECT_EQ((ShortStringField{22287, 255}.Get(rec)), "");
  EXPECT_FALSE(BoolField{3384}.Get(rec));
  EXPECT_EQ(Int32Field{22827}.Get(rec), 0);
  EXPECT_EQ((ShortStringField{30365, 31}.Get(rec)), "");
}

TEST_F(SettingsFileTest, OnlyTheFirstRecordSizeBytesOfALongerFileAreRead) {
  TServerSettingsImage stored = BaseImage();
  // A mark in the last byte shows that the read reaches the end of the record and does not stop
  // short.
  stored[kServerSettingsSize - 1] = 1;
  std::string bytes = ScrambledBytes(stored.data(), stored.size());
  // Added after scrambling, so it is plain surplus. A load that took its read size from the file
  // would run 5000 bytes past the image.
  bytes += std::string(5000, '\xEE');
  dir.Put("config/settings.cfg", bytes);
  TServerSettingsImage image = Load();
  EXPECT_EQ(image[kServerSettingsSize - 1], 1);
  EXPECT_EQ((ShortStringField{0, 127}.Get(RecordView(image))), "mail.example.org");
}

// One field of a stored record and what a load makes of it.
struct TDefaultCase {
  int32_t offset;
  int width;  // 1, 2 or 4
  // 64 bits hold an unsigned 32-bit value such as 0xFFFFFFFF without turning it negative.
  int64_t stored;
  int64_t loaded;
};

// Reads each width as unsigned, so 0xFFFFFFFF comes back as 4294967295 and can be compared
// directly with the table of cases.
int64_t GetNumber(RecordView rec, int32_t offset, int width) {
  switch (width) {
    case 1: return ByteField{size_t(offset)}.Get(rec);
    case 2: return UInt16Field{size_t(offset)}.Get(rec);
    default: return UInt32Field{size_t(offset)}.Get(rec);
  }
}

void SetNumber(RecordSpan rec, int32_t offset, int width, int64_t v) {
  switch (width) {
    case 1: ByteField{size_t(offset)}.Set(rec, uint8_t(v)); break;
    case 2: UInt16Field{size_t(offset)}.Set(rec, uint16_t(v)); break;
    // A width other than 1 or 2 is written as four bytes, as in GetNumber, so the two functions
    // stay a matching pair.
    default: UInt32Field{size_t(offset)}.Set(rec, uint32_t(v)); break;
  }
}

TEST_F(SettingsFileTest, NumericDefaultsAndLimits) {
  // For most fields 0 means not set and is replaced, while another value such as 2525 is kept. The
  // buffer size at 2878 may be up to 5242880. Anything above becomes 0, and because the comparison
  // is unsigned this includes 0xFFFFFFFF, which as a signed number would be -1 and pass. The
  // domain count is cut to 256000 instead. The bytes at 22122 and 22121 end up as 0 and a
  // backslash although other values were stored.
  const TDefaultCase cases[] = {
      // Ports: 0 cannot be stored.
      {1028, 2, 0, 25}, {252, 2, 0, 366}, {1461, 2, 0, 465}, {1024, 2, 0, 110}, {1026, 2, 0, 995},
      {1038, 2, 0, 143}, {1030, 2, 0, 993}, {1036, 2, 0, 32000}, {1040, 2, 0, 32001}, {250, 2, 0, 389},
      {248, 2, 0, 636}, {228, 2, 0, 5222}, {230, 2, 0, 5223}, {167, 2, 0, 5269}, {160, 2, 0, 5229},
      {21384, 2, 0, 21}, {21386, 2, 0, 990}, {22217, 2, 0, 161}, {30065, 2, 0, 32002}, {24755, 2, 0, 5060},
      {28047, 4, 0, 5061}, {22219, 2, 0, 13}, {30398, 2, 0, 1080},
      {1028, 2, 2525, 2525},
      // Log buffer size (compared unsigned) and domain count.
      {2878, 4, 6000000, 0}, {2878, 4, 5242880, 5242880}, {2878, 4, 0xFFFFFFFF, 0},
      {7020, 4, 300000, 256000}, {7020, 4, 256000, 256000}, {7020, 4, 12, 12},
      // Others.
      {22205, 1, 0, 1}, {1458, 2, 0, 32768}, {22136, 4, 0, 1}, {22142, 4, 0, 128}, {22142, 4, 500, 500},
      {1476, 1, 0, 3}, {28853, 4, 0, 5}, {25666, 4, 0, 10000}, {25670, 4, 0, 64}, {7016, 4, 0, 2880},
      {21396, 4, 0, 256}, {21424, 4, 0, 256}, {1552, 4, 0, 256}, {1548, 4, 0, 1}, {22128, 4, 0, 1},
      {1556, 4, 0, 40}, {1564, 2, 0, 40}, {21752, 4, 0, 40}, {222, 4, 0, 40}, {1566, 2, 0, 5000},
      {233, 4, 0, 10}, {1544, 4, 0, 8}, {7008, 1, 0, 20}, {242, 2, 0, 300}, {29783, 4, 0, 1800},
      {7010, 2, 0, 45}, {29187, 4, 0, 5}, {26967, 4, 0, 100}, {26971, 4, 0, 128}, {28052, 4, 0, 1800},
      {22831, 4, 0, 1000}, {24186, 1, 0, ':'}, {24186, 1, '+', '+'}, {22122, 1, 7, 0}, {22121, 1, '/', '\\'},
  };
  for (const TDefaultCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " stored " << c.stored);
    // Each case begins with a fresh, full-length image. The load then replaces the whole record,
    // so nothing carries over from the case before.
    TServerSettingsImage stored = BaseImage();
    SetNumber(RecordSpan(stored), c.offset, c.width, c.stored);
    WriteSettingsFile(stored);
    TServerSettingsImage image = Load();
    EXPECT_EQ(GetNumber(RecordView(image), c.offset, c.width), c.loaded);
  }
}

// A load also copies some settings into variables outside the record, which have their own
// getters. Times are stored in seconds and kept in milliseconds: 20 becomes 20000 and 9 becomes
// 9000.
TEST_F(SettingsFileTest, ValuesKeptBesideTheRecord) {
  TServerSettingsImage stored = BaseImage();
  RecordSpan rec(stored);
  ByteField{22122}.Set(rec, 7);
  UInt16Field{242}.Set(rec, 20);
  Int32Field{22142}.Set(rec, 77);
  Int32Field{29783}.Set(rec, 9);
  BoolField{156}.Set(rec, true);
  ShortStringField{1304, 127}.Set(rec, "10.0.0.1, 10.0.0.2");
  ShortStringField{30365, 31}.Set(rec, "iso-8859-2");
  WriteSettingsFile(stored);
  dir.Put("config/subdomains.dat", "x");
  Load();
  EXPECT_EQ(GetLoadedPathMode(), 7);
  // The path mode moves rather than being copied: after the load its byte in the record is 0, and
  // only GetLoadedPathMode still has the 7.
  EXPECT_EQ(ServerSettings().Get(ByteField{22122}), 0);
  EXPECT_EQ(GetDefaultSocketTimeoutMs(), 20000);
  EXPECT_EQ(GetDNSCacheSize(), 77);
  EXPECT_EQ(GetProcessTimeoutMs(), 9000);
  EXPECT_TRUE(GetIPv6Enabled());
  // The list is normalized before it is copied, so the getter returns semicolons and no blanks.
  EXPECT_EQ(GetIPv6DNSServers(), "10.0.0.1;10.0.0.2");
  EXPECT_EQ(GetDefaultCharsetName(), "iso-8859-2");
  EXPECT_TRUE(SubdomainFileExists());
  EXPECT_NE(GetLoadedSettingsFileTime(), 0);

  // Whether the subdomain file exists is noted during a load, so it takes another load for the
  // removal to show.
  std::filesystem::remove(dir.Lx("config/subdomains.dat"));
  // rec still refers to stored, so the change goes into the next file written.
  BoolField{156}.Set(rec, false);
  WriteSettingsFile(stored);
  Load();
  EXPECT_FALSE(SubdomainFileExists());
  EXPECT_FALSE(GetIPv6Enabled());
}

TEST_F(SettingsFileTest, TextDefaultsListsAndFolders) {
  TServerSettingsImage stored = BaseImage();
  RecordSpan rec(stored);
  ShortStringField{0, 127}.Set(rec, " a.example, b.example ");
  ShortStringField{1176, 127}.Set(rec, "1.2.3.4 ,5.6.7.8");
  // The connection text is the one list here whose inner blanks must survive, as in "y z". The
  // others lose theirs.
  ShortStringField{2356, 255}.Set(rec, "Driver=x, Server=y z");
  ShortStringField{4577, 255}.Set(rec, "127.0.0.1, 10.*.*.*");
  ShortStringField{256, 255}.Set(rec, "");
  // A folder without a final separator gets a backslash, even when the path itself uses forward
  // slashes. An empty folder becomes a subfolder of the installation folder, but a relative one
  // such as "archive" is not joined to it.
  ShortStringField{512, 255}.Set(rec, "/srv/mail");
  ShortStringField{768, 255}.Set(rec, "");
  ShortStringField{3385, 240}.Set(rec, "archive");
  ShortStringField{1477, 31}.Set(rec, "");
  ShortStringField{1509, 31}.Set(rec, "");
  ShortStringField{24759, 255}.Set(rec, "");
  // Passwords and names that are already set must not be overwritten by the generated defaults.
  ShortStringField{26710, 127}.Set(rec, "admin");
  ShortStringField{26838, 127}.Set(rec, "secret");
  ShortStringField{29586, 63}.Set(rec, "pw");
  // The two flags exclude each other. When both are stored, the load clears 1444 and keeps 1464.
  BoolField{1444}.Set(rec, true);
  BoolField{1464}.Set(rec, true);
  WriteSettingsFile(stored);

  TServerSettingsImage image = Load();
  RecordView out(image);
  EXPECT_EQ((ShortStringField{0, 127}.Get(out)), "a.example;b.example");
  EXPECT_EQ((ShortStringField{1176, 127}.Get(out)), "1.2.3.4;5.6.7.8");
  EXPECT_EQ((ShortStringField{2356, 255}.Get(out)), "Driver=x; Server=y z");
  EXPECT_EQ((ShortStringField{4577, 255}.Get(out)), "127.0.0.1;10.*.*.*");
  EXPECT_EQ((ShortStringField{256, 255}.Get(out)), install + "temp\\");
  EXPECT_EQ((ShortStringField{512, 255}.Get(out)), "/srv/mail\\");
  EXPECT_EQ((ShortStringField{768, 255}.Get(out)), install + "logs\\");
  EXPECT_EQ((ShortStringField{3385, 240}.Get(out)), "archive\\");
  EXPECT_EQ((ShortStringField{1477, 31}.Get(out)), "MAILER-DAEMON");
  EXPECT_EQ((ShortStringField{1509, 31}.Get(out)), "Mail Delivery Subsystem");
  EXPECT_EQ((ShortStringField{24759, 255}.Get(out)), "127.0.0.1;192.168.*.*;10.*.*.*;172.16-31.*.*");
  EXPECT_EQ((ShortStringField{26710, 127}.Get(out)), "admin");
  EXPECT_EQ((ShortStringField{26838, 127}.Get(out)), "secret");
  EXPECT_EQ((ShortStringField{29586, 63}.Get(out)), "pw");
  EXPECT_FALSE(BoolField{1444}.Get(out));
  EXPECT_TRUE(BoolField{1464}.Get(out));

  // Only one of the two flags: kept.
  BoolField{1464}.Set(rec, false);
  WriteSettingsFile(stored);
  EXPECT_TRUE(BoolField{1444}.Get(RecordView(Load())));

  // Queue folders follow the mail folder.
  EXPECT_EQ(testsupport::OutgoingQueueText(), "/srv/mail\\_outgoing\\");
  EXPECT_EQ(testsupport::IncomingQueueText(), "/srv/mail\\_incoming\\");
  EXPECT_EQ(testsupport::RetryQueueText(), "/srv/mail\\_outgoing\\retry\\");
}

TEST_F(SettingsFileTest, PathOverridesReachTheRecordAndTheFolders) {
  dir.Put("path.dat",
          "\r\n\r\n\r\n  tagA  \r\n\r\n\r\n\r\n" + dir.Sys("out") + "\r\n" + dir.Sys("retry") + "\r\n10.9.8.7|\r\n" +
              "override.example\r\n\r\n" + dir.Sys("in") + "\r\n");
  // Has to run before the load, which lays the overrides over the values from the file. That is
  // why the stored host name does not appear below.
  LoadPathOverrides(install);
  WriteSettingsFile(BaseImage());
  TServerSettingsImage image = Load();
  EXPECT_EQ((ShortStringField{0, 127}.Get(RecordView(image))), "override.example");
  EXPECT_EQ((ShortStringField{1176, 127}.Get(RecordView(image))), "10.9.8.7");
  EXPECT_EQ(GetLogNameTag(), "tagA");
  EXPECT_EQ(testsupport::OutgoingQueueText(), dir.Sys("out") + "\\");
  EXPECT_EQ(testsupport::RetryQueueText(), dir.Sys("retry") + "\\");
  EXPECT_EQ(testsupport::IncomingQueueText(), dir.Sys("in") + "\\");
}

// The configuration folder is taken to lie directly inside the installation folder, so the parent
// of the first stands in for the second when that is empty.
TEST_F(SettingsFileTest, EmptyInstallationFolderIsDerivedFromTheConfigurationFolder) {
  SetInstallDir("");
  LoadServerSettings(false, true, false);
  EXPECT_EQ(GetInstallDir(), config + "..\\");
}

TEST_F(SettingsFileTest, PostLoadStepRunsWithCaches) {
  WriteSettingsFile(BaseImage());
  // Passes true as the third argument, which the Load helper leaves false, so this is the test
  // that goes through the extra step after loading.
  EXPECT_TRUE(LoadServerSettings(true, false, true));
  EXPECT_EQ(ServerSettings().Get(ByteField{22121}), '\\');
}

// Defaults can be applied without any file. The port is filled in either way, but the backup name
// is a first-run value and appears only when the argument is true.
TEST_F(SettingsFileTest, ApplySettingDefaultsWorksOnTheLiveRecord) {
  ServerSettings().Set(UInt16Field{1028}, 0);
  ServerSettings().Set(ShortStringField{22287, 255}, "");
  ApplySettingDefaults(false);
  EXPECT_EQ(ServerSettings().Get(UInt16Field{1028}), 25);
  EXPECT_EQ(ServerSettings().Get(ShortStringField{22287, 255}), "");
  ApplySettingDefaults(true);
  EXPECT_EQ(ServerSettings().Get(ShortStringField{22287, 255}), "backup\\\"yyyymmdd\".zip");
}

TEST_F(SettingsFileTest, NewSettingsFileIsPrivateAndHoldsTheScrambledRecord) {
  ServerSettings().Set(ShortStringField{28857, 63}, "archive-password");
  EXPECT_TRUE(SaveServerSettings(true, false));
  std::string bytes = testsupport::ReadWholeFile(SettingsPath());
  ASSERT_EQ(bytes.size(), kServerSettingsSize);
  // The password must not be readable in the file, while undoing the scrambling must give back the
  // full record, byte for byte.
  EXPECT_EQ(bytes.find("archive-password"), std::string::npos);
  EXPECT_EQ(Unscrambled(bytes), ServerSettings().Snapshot());
  auto perms = std::filesystem::status(SettingsPath()).permissions();
  // Masking with all leaves out the special mode bits. The rest must be exactly read and write for
  // the owner, with nothing for group or others.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(SettingsFileTest, SaveCreatesAMissingConfigurationFolder) {
  std::filesystem::remove_all(dir.Lx("config"));
  EXPECT_TRUE(SaveServerSettings(true, false));
  EXPECT_EQ(testsupport::ReadWholeFile(SettingsPath()).size(), kServerSettingsSize);
}

// Bytes the program has no field for must survive a load followed by a save. Random content makes
// a stretch that was cleared, shifted or cut visible.
TEST_F(SettingsFileTest, RoundTripKeepsReservedStretchesByteForByte) {
  std::mt19937 rng(42);
  TServerSettingsImage stored = BaseImage();
  for (const TSettingsField& f : SettingsFields())
    if (f.kind == TSettingsKind::Reserved || f.kind == TSettingsKind::LegacyDomainTable)
      for (int32_t i = 0; i < f.size; ++i) stored[size_t(f.offset + i)] = uint8_t(rng());
  WriteSettingsFile(stored);
  TServerSettingsImage first = Load();

  ASSERT_TRUE(SaveServerSettings(true, false));
  // Without this reset the second load could pass merely because the right bytes were still in the
  // record.
  ResetRecord();
  TServerSettingsImage second = Load();
  // The whole record can be compared only because the generated passwords are stable: the first
  // load creates them, the save stores them, and the second load finds them set and keeps them.
  EXPECT_EQ(second, first);
  for (const TSettingsField& f : SettingsFields())
    if (f.kind == TSettingsKind::Reserved || f.kind == TSettingsKind::LegacyDomainTable) {
      EXPECT_TRUE(std::equal(stored.begin() + f.offset, stored.begin() + f.End(), second.begin() + f.offset))
          << "reserved stretch at " << f.offset;
    }
}

TEST_F(SettingsFileTest, FailedSaveLeavesTheOldFileWhole) {
  WriteSettingsFile(BaseImage());
  const std::string before = testsupport::ReadWholeFile(SettingsPath());
  // The record now differs from the file, so an attempt that did write something could not go
  // unnoticed.
  ServerSettings().Set(ShortStringField{0, 127}, "changed.example");

  // No write succeeds at all, so this save fails while it is still producing the new content.
  gWritesAllowed = 0;
  platform::FileSyscallTable().write = FailingWriteAfterAllowed;
  EXPECT_FALSE(SaveServerSettings(true, false));
  platform::ResetFileSyscalls();
  EXPECT_EQ(testsupport::ReadWholeFile(SettingsPath()), before);

  // Now the content is written in full and only the last step fails, the one that would put it in
  // place of the old file.
  gFailRename = true;
  platform::FileSyscallTable().rename = FailingRename;
  EXPECT_FALSE(SaveServerSettings(true, false));
  platform::ResetFileSyscalls();
  gFailRename = false;
  EXPECT_EQ(testsupport::ReadWholeFile(SettingsPath()), before);

  // No temporary files are left behind.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Lx("config"))) files += e.is_regular_file();
  // Only settings.cfg may remain, so both failed attempts must have removed what they had written.
  EXPECT_EQ(files, 1u);

  EXPECT_TRUE(SaveServerSettings(true, false));
  // The record still holds the changed host name, and with the real calls back the same save goes
  // through.
  EXPECT_NE(testsupport::ReadWholeFile(SettingsPath()), before);
}

TEST_F(SettingsFileTest, DomainListIsWrittenOnlyWhenOneIsLoaded) {
  dir.Put("config/domains.cfg", "existing list");
  // SetUp marked the list as not loaded. Writing it anyway would replace the existing file with an
  // empty one.
  EXPECT_TRUE(SaveServerSettings(false, false));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("config/domains.cfg")), "existing list");

  // An item starts with a length byte, followed by the name. Both names have 11 characters, and
  // the second item begins at byte 96.
  std::string list(2 * kDomainListItemSize, '\0');
  list[0] = 11;
  std::memcpy(&list[1], "example.com", 11);
  list[96] = 11;
  std::memcpy(&list[97], "example.net", 11);
  SetDomainListImageForTest(list, true);
  // True as the first argument leaves the domain list out and saves only the settings.
  EXPECT_TRUE(SaveServerSettings(true, false));  // skipped
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("config/domains.cfg")), "existing list");
  EXPECT_TRUE(SaveServerSettings(false, false));
  // The domain list goes to disk as it is in memory. Unlike the settings record it is not
  // scrambled.
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("config/domains.cfg")), list);

  // A failing domain list write fails the save but keeps the old list.
  SetDomainListImageForTest(std::string(kDomainListItemSize, 'z'), true);
  gFailRename = true;
  platform::FileSyscallTable().rename = FailingRename;
  EXPECT_FALSE(SaveServerSettings(false, false));
  platform::ResetFileSyscalls();
  gFailRename = false;
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("config/domains.cfg")), list);
}

TEST_F(SettingsFileTest, TouchOnlySetsTheFileTime) {
  EXPECT_FALSE(SaveServerSettings(true, true));  // no file to touch
  EXPECT_FALSE(std::filesystem::exists(SettingsPath()));

  WriteSettingsFile(BaseImage());
  const std::string before = testsupport::ReadWholeFile(SettingsPath());
  // If touching also wrote the record, this name would change the content of the file.
  ServerSettings().Set(ShortStringField{0, 127}, "not.written.example");
  // The clock counts microseconds, hence the factor of 1000000, while the file time below is in
  // seconds. The time set on the file has to come from this clock and not from the system.
  platform::FakeClock clock(int64_t(1577836800) * 1000000);  // 2020-01-01 00:00 UTC
  platform::ScopedClock use(clock);
  EXPECT_TRUE(SaveServerSettings(true, true));
  EXPECT_EQ(testsupport::ReadWholeFile(SettingsPath()), before);
  platform::FileInfo info;
  ASSERT_EQ(platform::GetFileInfo(dir.Sys("config/settings.cfg"), false, info), 0);
  EXPECT_EQ(info.mtimeSec, 1577836800);
}

// A load has to prepare the new image apart from the shared one, with defaults applied, and swap
// it in as a whole. Otherwise a reader could see the port while it is still 0, or the host name of
// one file beside the list of the other.
TEST_F(SettingsFileTest, ReadersNeverSeeAHalfLoadedRecord) {
  // Two stored records that differ in two fields and leave a port at 0.
  TServerSettingsImage a = BaseImage(), b = BaseImage();
  ShortStringField{0, 127}.Set(RecordSpan(a), "alpha.example");
  ShortStringField{1048, 127}.Set(RecordSpan(a), "alpha");
  ShortStringField{0, 127}.Set(RecordSpan(b), "beta.example");
  ShortStringField{1048, 127}.Set(RecordSpan(b), "beta");
  const std::string fileA = ScrambledBytes(a.data(), a.size());
  const std::string fileB = ScrambledBytes(b.data(), b.size());
  dir.Put("config/settings.cfg", fileA);
  // The record must hold one of the two pairs before the readers start, because the built-in
  // values do not match each other and would count as errors.
  Load();

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        if (ServerSettings().Get(UInt16Field{1028}) == 0) ++bad;
        // Both names are read inside one call, so they belong to the same state of the record.
        // With two separate Get calls a load could come in between, and a mismatch would prove
        // nothing.
        ServerSettings().Read([&](const uint8_t* image) {
          RecordView rec(image, kServerSettingsSize);
          std::string host = ShortStringField{0, 127}.Get(rec);
          std::string list = ShortStringField{1048, 127}.Get(rec);
          if (host != list + ".example") ++bad;
          if (UInt16Field{1028}.Get(rec) == 0) ++bad;
        });
      }
    });
  for (int i = 0; i < 200; ++i) {
    // The first round writes the second file, and the rounds then alternate, so each load really
    // changes the record under the readers.
    dir.Put("config/settings.cfg", i % 2 ? fileA : fileB);
    LoadServerSettings(true, true, false);
  }
  // The readers loop until they see this flag, so it has to be set before the joins, which would
  // otherwise wait forever.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

// ---- Database back end

class SettingsDatabaseTest : public SettingsFileTest {
protected:
  void SetUp() override {
    // The base class has to run first, since it creates the folder that receives the library. Any
    // library still loaded is then dropped, so that each test starts unconnected.
    SettingsFileTest::SetUp();
    UnloadDatabaseLibrary();
    std::filesystem::copy_file(testsupport::BuildDir() + "/fakes/db.so", dir.Lx("db.so"));
    logPath = dir.Lx("db.log");
    // Tells the fake library where to log its calls. The tests read the order and arguments of the
    // calls from that file.
    setenv("TOLVANE_FAKEDB_LOG", logPath.c_str(), 1);
  }
  void TearDown() override {
    UnloadDatabaseLibrary();
    unsetenv("TOLVANE_FAKEDB_LOG");
    SettingsFileTest::TearDown();
  }
  // Removing the log after reading means that each check sees only the calls made since the last
  // one. With no calls there is no file, and the result is empty.
  std::string TakeLog() {
    std::string s = testsupport::ReadWholeFile(logPath);
    std::filesystem::remove(logPath);
    return s;
  }
  std::string logPath;
};

TEST_F(SettingsDatabaseTest, EnsureDatabaseLayerConnectsOnceUnlessForced) {
  ServerSettings().Set(ShortStringField{2356, 255}, "Driver=fake; Db=one");
  ASSERT_TRUE(EnsureDatabaseLayer(false));
  EXPECT_TRUE(DatabaseLibraryLoaded());
  // The connection text must reach the library before DBLoadConfig, and both go out on a connect.
  // A second request without force sends nothing, and a forced one repeats the pair.
  EXPECT_EQ(TakeLog(), "DBSetConnection\tDriver=fake; Db=one\nDBLoadConfig\t" + install + "\n");
  EXPECT_TRUE(EnsureDatabaseLayer(false));
  EXPECT_EQ(TakeLog(), "");
  EXPECT_TRUE(EnsureDatabaseLayer(true));
  EXPECT_EQ(TakeLog(), "DBSetConnection\tDriver=fake; Db=one\nDBLoadConfig\t" + install + "\n");
}

TEST_F(SettingsDatabaseTest, MissingLibraryGivesFalse) {
  // The library is present in the folder, so it is hidden by name. The switch outlives the call
  // and has to be turned back for later tests.
  platform::SetLibraryMissingForTest("db.dll", true);
  EXPECT_FALSE(EnsureDatabaseLayer(false));
  platform::SetLibraryMissingForTest("db.dll", false);
  EXPECT_FALSE(DatabaseLibraryLoaded());
}

TEST_F(SettingsDatabaseTest, LoadReconnectsWhenTheConnectionTextChangesInCase) {
  ServerSettings().Set(ShortStringField{2356, 255}, "Db=One");
  ASSERT_TRUE(EnsureDatabaseLayer(false));
  // Discards the calls of the first connect, so that the checks below see only what the loads
  // cause.
  TakeLog();

  TServerSettingsImage stored = BaseImage();
  ShortStringField{2356, 255}.Set(RecordSpan(stored), "Db=One");
  WriteSettingsFile(stored);
  EXPECT_TRUE(LoadServerSettings(true, false, false));
  EXPECT_EQ(TakeLog(), "");  // unchanged: no reconnect

  // Only one letter changes its case. The comparison must be exact, since parts of a connection
  // text can depend on case.
  ShortStringField{2356, 255}.Set(RecordSpan(stored), "Db=one");
  WriteSettingsFile(stored);
  EXPECT_TRUE(LoadServerSettings(true, false, false));
  // The remembered text is the one from before this load, although the library has already been
  // given the new one.
  EXPECT_EQ(GetRememberedDatabaseConnection(), "Db=One");
  EXPECT_EQ(TakeLog(), "DBSetConnection\tDb=one\nDBLoadConfig\t" + install + "\n");

  // A save hands the installation folder to the back end again.
  EXPECT_TRUE(SaveServerSettings(true, false));
  // Only DBLoadConfig is repeated. The connection text has not changed, so a save does not connect
  // again.
  EXPECT_EQ(TakeLog(), "DBLoadConfig\t" + install + "\n");
}

}  // namespace
