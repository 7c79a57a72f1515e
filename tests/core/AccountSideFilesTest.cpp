// The account side files (decoded by Python's struct module), the quota
// check as a table of cases, and the quota warning sent once per crossing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/AccountSideFiles.h"
#include "core/CommonRoutines.h"
#include "core/FolderSizeUnit.h"
#include "ClockTestSupport.h"
#include "DomainTestSupport.h"
#include "platform/Clock.h"
#include "support/AccountTestSupport.h"

namespace {

namespace fs = std::filesystem;
using U = TUserSettings::User;
using clocktest::WallOf;

// Settings are addressed by their byte offset in the settings image. A test changes them through
// Rec(), and the routines see the change once Apply() has copied the image.
constexpr platform::ByteField kWarnPercent{204};
constexpr platform::BoolField kDiskQuotas{1466};
constexpr platform::BoolField kDefaultQuota{6994};
constexpr platform::BoolField kAccessTimes{7005};
constexpr platform::BoolField kPopBeforeSmtp{28989};
constexpr platform::BoolField kDomainTotals{29650};

// The values of a file unpacked by Python's struct module, separated by
// blanks (floats as Python's repr, bytes as b'...'), after the file's size.
std::string Unpack(const std::string& format, const std::string& linuxPath) {
  std::string out;
  // struct.unpack insists on exactly the bytes its format describes. A file of another size raises
  // an error, so the run ends with a nonzero status and the check below fails instead of comparing
  // shifted values.
  const int rc = testsupport::RunProgram(
      {"/usr/bin/python3", "-c",
       "import struct, sys\n"
       "d = open(sys.argv[2], 'rb').read()\n"
       "print(len(d), *struct.unpack(sys.argv[1], d))\n",
       format, linuxPath},
      out);
  EXPECT_EQ(rc, 0) << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Warnings the recording hook received.
struct Warning {
  std::string recipients;
  bool mailbox;
};
// Guards the list below, because some tests let several threads run quota checks and each may call
// the hook.
std::mutex gWarningsMu;
std::vector<Warning> gWarnings;

// Takes the place of the real sending and keeps what the quota check passed on, so tests can count
// the warnings and read their recipients.
void RecordWarning(uint8_t* context, const std::string& recipients, bool mailbox) {
  std::lock_guard<std::mutex> g(gWarningsMu);
  EXPECT_EQ(context, nullptr);
  gWarnings.push_back({recipients, mailbox});
}

class AccountSideFilesTest : public domaintest::DomainStoreTest {
protected:
  // The base class goes first, then the clock and the hook are installed. Every test starts at
  // 46000.25, which is six in the morning of day 46000.
  void SetUp() override {
    DomainStoreTest::SetUp();
    platform::SetClock(&clock);
    clock.SetWall(WallOf(46000.25));
    NeighbourHooks().SendQuotaWarning = RecordWarning;
    std::lock_guard<std::mutex> g(gWarningsMu);
    gWarnings.clear();
  }
  void TearDown() override {
    // The clock is a member of this fixture and dies with it, so the process-wide pointer has to
    // let go of it first.
    platform::SetClock(nullptr);
    DomainStoreTest::TearDown();
  }

  // Applies the settings changed through Rec().
  void Apply() { ServerSettings().Replace(image.data(), kServerSettingsSize); }

  // The record of the account most tests share. Its path names the same folder that Box() gives in
  // the form std::filesystem takes; a test passes another path to try other folders.
  TUserSettings John(const std::string& path = "example.test\\john") {
    TUserSettings u = accounttest::User("john", "pw", "john");
    U::kMailboxPath.Set(u.bytes, path);
    return u;
  }
  std::string Box(const std::string& file = "") const { return dir.Lx("mail/example.test/john/" + file); }

  // A message file of the given size in the mailbox (sparse).
  void Fill(int64_t bytes) {
    // Opening the file cuts it to nothing, one byte is written, and the resize then sets the exact
    // length. A later call can therefore make the mailbox smaller as well as larger.
    fs::create_directories(Box());
    std::ofstream(Box("msg.tmp"), std::ios::binary).put('x');
    fs::resize_file(Box("msg.tmp"), uint64_t(bytes));
  }

  // Takes the lock itself, so a caller must not hold it: the mutex isn't recursive.
  size_t WarningCount() {
    std::lock_guard<std::mutex> g(gWarningsMu);
    return gWarnings.size();
  }

  platform::FakeClock clock;
};

// ---------------------------------------------------------------------------
// useraccess.dat

TEST_F(AccountSideFilesTest, AccessTimesAndAddressesLandAtTheirOffsets) {
  const TUserSettings john = John();
  fs::create_directories(Box());
  // The formats give the offsets: three times at 0, 8 and 16, an address at 24, a time at 88 and
  // an address at 96, together 160 bytes.
  const std::string layout = "<ddd64pd64p";  // 64p: length byte and 63 bytes

  // The address is passed but not stored: a sent message changes the time at 0 and nothing else.
  ASSERT_TRUE(RecordAccountAccess(john.bytes, kAccessSent, "192.0.2.9"));
  EXPECT_EQ(Unpack(layout, Box("useraccess.dat")), "160 46000.25 0.0 0.0 b'' 0.0 b''");

  clock.SetWall(WallOf(46000.5));
  ASSERT_TRUE(RecordAccountAccess(john.bytes, kAccessReceived, "192.0.2.9"));
  clock.SetWall(WallOf(46000.75));
  // A login is the first kind here that stores its address, at 24 beside the time at 16.
  ASSERT_TRUE(RecordAccountAccess(john.bytes, kAccessLogin, "192.0.2.1"));
  EXPECT_EQ(Unpack(layout, Box("useraccess.dat")), "160 46000.25 46000.5 46000.75 b'192.0.2.1' 0.0 b''");

  // Kind 3 with no address keeps the stored one and copies both.
  clock.SetWall(WallOf(46001.0));
  // A mailbox login writes the times at 16 and 88 and copies the address from 24 to 96, so the
  // second pair keeps the last mailbox login when later logins change the first.
  ASSERT_TRUE(RecordAccountAccess(john.bytes, kAccessMailboxLogin, ""));
  EXPECT_EQ(Unpack(layout, Box("useraccess.dat")),
            "160 46000.25 46000.5 46001.0 b'192.0.2.1' 46001.0 b'192.0.2.1'");

  // Kind 2 with no address keeps offset 24; the kind-3 fields stay.
  clock.SetWall(WallOf(46001.5));
  ASSERT_TRUE(RecordAccountAccess(john.bytes, kAccessLogin, ""));
  EXPECT_EQ(Unpack(layout, Box("useraccess.dat")),
            "160 46000.25 46000.5 46001.5 b'192.0.2.1' 46001.0 b'192.0.2.1'");

  // An address is cut to 63 characters; an unknown kind changes nothing.
  ASSERT_TRUE(RecordAccountAccess(john.bytes, kAccessLogin, std::string(100, 'a')));
  EXPECT_EQ(Unpack(layout, Box("useraccess.dat")),
            "160 46000.25 46000.5 46001.5 b'" + std::string(63, 'a') + "' 46001.0 b'192.0.2.1'");
  // Compared as raw bytes, so a rewrite that moved a time would show even though the answer was
  // false.
  const std::string before = testsupport::ReadWholeFile(Box("useraccess.dat"));
  EXPECT_FALSE(RecordAccountAccess(john.bytes, 4, "192.0.2.7"));
  EXPECT_EQ(testsupport::ReadWholeFile(Box("useraccess.dat")), before);
}

TEST_F(AccountSideFilesTest, MailboxLoginRegistersPopBeforeSmtpWhenBothSettingsAreOn) {
  const TUserSettings john = John();
  fs::create_directories(Box());
  kPopBeforeSmtp.Set(Rec(), true);
  // With access times off the record is still written and the answer is true; what is missing is
  // the registration of the address.
  kAccessTimes.Set(Rec(), false);
  Apply();
  ASSERT_TRUE(RecordAccountAccess(john.bytes, kAccessMailboxLogin, "192.0.2.5"));
  EXPECT_FALSE(CheckPopBeforeSmtp("192.0.2.5", false));
  kAccessTimes.Set(Rec(), true);
  Apply();
  // Uses the same address as the other steps, so the checks that expect no registration have to
  // come before the mailbox login that makes one.
  ASSERT_TRUE(RecordAccountAccess(john.bytes, kAccessLogin, "192.0.2.5"));  // kind 2 never registers
  EXPECT_FALSE(CheckPopBeforeSmtp("192.0.2.5", false));
  ASSERT_TRUE(RecordAccountAccess(john.bytes, kAccessMailboxLogin, "192.0.2.5"));
  EXPECT_TRUE(CheckPopBeforeSmtp("192.0.2.5", false));
}

TEST_F(AccountSideFilesTest, DamagedOrMissingPlacesGiveACleanAnswer) {
  // A short useraccess.dat keeps the bytes it holds; the rest reads zero.
  fs::create_directories(Box());
  // Twelve bytes cover the first time and half of the second. The rest of the record is missing.
  std::string shortFile(12, '\0');
  shortFile[0] = 'Z';
  dir.Put("mail/example.test/john/useraccess.dat", shortFile);
  ASSERT_TRUE(RecordAccountAccess(John().bytes, kAccessReceived, ""));
  const std::string access = testsupport::ReadWholeFile(Box("useraccess.dat"));
  // The update brings the file to its full 160 bytes, and the first byte shows that what was there
  // has been kept.
  ASSERT_EQ(access.size(), kUserAccessSize);
  EXPECT_EQ(access[0], 'Z');
  // Skips the first eight bytes, which hold the 'Z' and aren't a sensible time.
  EXPECT_EQ(Unpack("<8xdd64pd64p", Box("useraccess.dat")), "160 46000.25 0.0 b'' 0.0 b''");

  // No mailbox path, a path leading outside the mail root, another account
  // type: nothing is kept and nothing is created.
  for (const TUserSettings& account :
       {John(""), John("..\\..\\outside"), accounttest::OfType(kAccountList, "john")}) {
    // Both routines give false for each of these accounts, and the checks below look in the places
    // where a wrongly built path would have put the files.
    EXPECT_FALSE(RecordAccountAccess(account.bytes, kAccessSent, ""));
    EXPECT_FALSE(UpdateSendLimits(account.bytes, "", 1, 10));
  }
  EXPECT_FALSE(fs::exists(dir.Lx("outside")));
  EXPECT_FALSE(fs::exists(dir.Lx("mail/useraccess.dat")));
  EXPECT_FALSE(fs::exists(dir.Lx("mail/limits.dat")));

  // useraccess.dat is not created with its folder.
  EXPECT_FALSE(RecordAccountAccess(John("example.test\\nobody").bytes, kAccessSent, ""));
  EXPECT_FALSE(fs::exists(dir.Lx("mail/example.test/nobody")));

  // A read-only limits.dat is left as it is.
  dir.Put("mail/example.test/john/limits.dat", "0123456789abcdef");
  // Replacing a file by renaming needs write access to the folder, not to the file. The update
  // therefore has to respect the file's own mode to leave it alone.
  fs::permissions(Box("limits.dat"), fs::perms::owner_read | fs::perms::group_read);
  EXPECT_FALSE(UpdateSendLimits(John().bytes, "", 1, 10));
  EXPECT_EQ(testsupport::ReadWholeFile(Box("limits.dat")), "0123456789abcdef");
}

// ---------------------------------------------------------------------------
// limits.dat

TEST_F(AccountSideFilesTest, SendCountersAddUpWithinADayAndStartAgainOnTheNext) {
  const TUserSettings john = John();
  // Count times size is divided by 1024 and the remainder dropped: 2 x 1000 gives 1 KB. The next
  // call adds 3 x 1024, or 3 KB, which makes 5 messages and 4 KB.
  ASSERT_TRUE(UpdateSendLimits(john.bytes, "", 2, 1000));  // folder created; 2000 bytes: 1 KB
  ASSERT_TRUE(UpdateSendLimits(john.bytes, "", 3, 1024));  // + 3 KB
  // One 8-byte date and two 32-bit counters make 16 bytes. The date is the day without its time,
  // which is what later calls compare with.
  EXPECT_EQ(Unpack("<dii", Box("limits.dat")), "16 46000.0 5 4");

  clock.SetWall(WallOf(46000.999));  // the same day, late
  // A message of 0 bytes still counts as a message.
  ASSERT_TRUE(UpdateSendLimits(john.bytes, "", 1, 0));
  EXPECT_EQ(Unpack("<dii", Box("limits.dat")), "16 46000.0 6 4");

  clock.SetWall(WallOf(46001.01));  // the first message of the next day resets both counters
  // The new day replaces the old one and the counters hold this message alone: 1 message and 5000
  // / 1024 = 4 KB.
  ASSERT_TRUE(UpdateSendLimits(john.bytes, "", 1, 5000));
  EXPECT_EQ(Unpack("<dii", Box("limits.dat")), "16 46001.0 1 4");

  TSendLimitsRecord rec;
  ASSERT_TRUE(ReadSendLimits(dir.Sys("mail/example.test/john/limits.dat"), rec));
  EXPECT_EQ(TSendLimitsRecord::kMessages.Get(rec.bytes), 1);
  // Reuses a record that holds the values read before, so the zero below shows that it was
  // cleared. A missing file counts as a successful read.
  ASSERT_TRUE(ReadSendLimits(dir.Sys("mail/none/limits.dat"), rec));  // missing: all zero
  EXPECT_EQ(TSendLimitsRecord::kDay.Get(rec.bytes), 0.0);

  // Negative numbers change nothing.
  EXPECT_FALSE(UpdateSendLimits(john.bytes, "", -1, 10));
  EXPECT_FALSE(UpdateSendLimits(john.bytes, "", 1, -10));
  EXPECT_EQ(Unpack("<dii", Box("limits.dat")), "16 46001.0 1 4");
}

TEST_F(AccountSideFilesTest, LargeProductsCountInSixtyFourBitsAndSaturate) {
  const TUserSettings john = John();
  struct Case {
    std::string before;  // limits.dat before ("" = missing)
    int32_t count, bytes;
    std::string after;  // as Python unpacks "<dii"
  } cases[] = {
      // 5 x 10^9 bytes is above 2^32: 4882812 KB, not the 688508 KB of a
      // 32-bit product.
      {"", 5, 1000000000, "16 46000.0 5 4882812"},
      {"", INT32_MAX, INT32_MAX, "16 46000.0 2147483647 2147483647"},
      // Today's counters near the top stay at the top.
      {"today 2147483000 2147483000", 1000, 1048576, "16 46000.0 2147483647 2147483647"},
      // Damaged: a short file, a day that is not a number, negative counters.
      {"short", 1, 2048, "16 46000.0 1 2"},
      {"nan 7 7", 1, 2048, "16 46000.0 1 2"},
      {"today -5 -5", 1, 2048, "16 46000.0 -4 -3"},
  };
  // Each case builds its own starting file. "today 2147483000 2147483000" plus 1000 messages of 1
  // MB would give 2147484000 messages, beyond the 32-bit maximum, so both counters stop at
  // 2147483647 instead of turning negative.
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove(Box("limits.dat"), ec);
    fs::create_directories(Box());
    if (!c.before.empty()) {
      TSendLimitsRecord rec;
      int32_t messages = 0, kilobytes = 0;
      // Seven characters and the closing zero, which is why the scan below is limited to %7s.
      char day[8] = {};
      std::sscanf(c.before.c_str(), "%7s %d %d", day, &messages, &kilobytes);
      // Any word other than "nan" stands for today. A date that is not a number equals no day, so
      // its counters have to start again.
      TSendLimitsRecord::kDay.Set(rec.bytes, std::string(day) == "nan" ? std::nan("") : 46000.0);
      TSendLimitsRecord::kMessages.Set(rec.bytes, messages);
      TSendLimitsRecord::kKilobytes.Set(rec.bytes, kilobytes);
      std::string bytes(reinterpret_cast<const char*>(rec.bytes.data()), rec.bytes.size());
      // Keeps 5 of the 16 bytes, less than even the date needs, so the counters start from zero.
      if (c.before == "short") bytes = bytes.substr(0, 5);
      dir.Put("mail/example.test/john/limits.dat", bytes);
    }
    ASSERT_TRUE(UpdateSendLimits(john.bytes, "", c.count, c.bytes)) << c.before;
    EXPECT_EQ(Unpack("<dii", Box("limits.dat")), c.after) << c.before << " + " << c.count << " x " << c.bytes;
  }
}

TEST_F(AccountSideFilesTest, DomainTotalsGoToTheDomainFolderWhenSwitchedOn) {
  const TUserSettings john = John();
  // With domain totals off, a domain name is accepted and left unused.
  ASSERT_TRUE(UpdateSendLimits(john.bytes, "example.test", 2, 4096));
  EXPECT_FALSE(fs::exists(dir.Lx("mail/example.test/limits.dat")));

  kDomainTotals.Set(Rec(), true);
  Apply();
  ASSERT_TRUE(UpdateSendLimits(john.bytes, "example.test", 2, 4096));
  ASSERT_TRUE(UpdateSendLimits(john.bytes, "other.test", 1, 1024));  // a domain folder is created
  // The mailbox has all three calls: 2 + 2 + 1 messages and 8 + 8 + 1 KB. The domain file below
  // has just the one made after the switch was turned on.
  EXPECT_EQ(Unpack("<dii", Box("limits.dat")), "16 46000.0 5 17");
  EXPECT_EQ(Unpack("<dii", dir.Lx("mail/example.test/limits.dat")), "16 46000.0 2 8");
  EXPECT_EQ(Unpack("<dii", dir.Lx("mail/other.test/limits.dat")), "16 46000.0 1 1");

  // A name that would lead outside the mail root is not used.
  ASSERT_TRUE(UpdateSendLimits(john.bytes, "..", 1, 1024));
  ASSERT_TRUE(UpdateSendLimits(john.bytes, "..\\evil", 1, 1024));
  ASSERT_TRUE(UpdateSendLimits(john.bytes, "../evil", 1, 1024));
  EXPECT_FALSE(fs::exists(dir.Lx("limits.dat")));
  EXPECT_FALSE(fs::exists(dir.Lx("evil")));
}

TEST_F(AccountSideFilesTest, ParallelUpdatesEachCount) {
  kDomainTotals.Set(Rec(), true);
  // A lock chosen by the text of the path would let two spellings run side by side, and updates
  // would be lost.
  Apply();
  // Each thread uses its own spelling of the folder: the same file.
  const std::vector<std::string> paths = {"example.test\\john", "EXAMPLE.test\\John", "example.test/john"};
  // 240 messages of 2 KB each, so both files have to end at 240 and 480. A lost update leaves a
  // smaller number.
  constexpr int kThreads = 6, kEach = 40;
  fs::create_directories(Box());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Six threads share three spellings, so each spelling is used by two threads.
      const TUserSettings mine = John(paths[size_t(t) % paths.size()]);
      for (int i = 0; i < kEach; ++i) UpdateSendLimits(mine.bytes, "example.test", 1, 2048);
    });
  for (std::thread& t : threads) t.join();
  const std::string total = std::to_string(kThreads * kEach);
  const std::string kb = std::to_string(kThreads * kEach * 2);
  EXPECT_EQ(Unpack("<dii", Box("limits.dat")), "16 46000.0 " + total + " " + kb);
  EXPECT_EQ(Unpack("<dii", dir.Lx("mail/example.test/limits.dat")), "16 46000.0 " + total + " " + kb);
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(Box()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(AccountSideFilesTest, AnotherProcessTakingTheFileLockIsNotLost) {
  // A second process updates the same limits.dat the way this one does:
  // flock, check that the name still gives the locked file, read, replace
  // through a renamed temporary file.
  const char* script =
      "import fcntl, os, struct, sys\n"
      "path, n, today = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])\n"
      "for i in range(n):\n"
      "    while True:\n"
      "        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)\n"
      "        fcntl.flock(fd, fcntl.LOCK_EX)\n"
      "        if os.fstat(fd).st_ino == os.stat(path).st_ino: break\n"
      "        os.close(fd)\n"
      "    day, m, k = struct.unpack('<dii', os.read(fd, 16).ljust(16, b'\\0'))\n"
      "    if day != today: day, m, k = today, 0, 0\n"
      "    with open(path + '.py', 'wb') as f: f.write(struct.pack('<dii', day, m + 1, k + 2))\n"
      "    os.rename(path + '.py', path)\n"
      "    os.close(fd)\n";
  // The folder has to exist before both sides start, since the script creates the file but not its
  // folder.
  fs::create_directories(Box());
  const TUserSettings john = John();
  // The script adds 300 messages and the threads 3 x 100, each of 2 KB, so the file has to end at
  // 600 and 1200. The inode check in the script matters because the file is replaced by renaming:
  // a lock gained on the old file no longer protects the new one.
  constexpr int kPython = 300, kThreads = 3, kEach = 100;
  std::string output;
  int rc = -1;
  // This thread writes the status and the output, and the test reads them after the join, so they
  // need no lock.
  std::thread python([&] {
    rc = testsupport::RunProgram({"/usr/bin/python3", "-c", script, Box("limits.dat"), std::to_string(kPython),
                                  "46000.0"},
                                 output);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) UpdateSendLimits(john.bytes, "", 1, 2048);
    });
  for (std::thread& t : threads) t.join();
  python.join();
  ASSERT_EQ(rc, 0) << output;
  const int total = kPython + kThreads * kEach;
  EXPECT_EQ(Unpack("<dii", Box("limits.dat")),
            "16 46000.0 " + std::to_string(total) + " " + std::to_string(2 * total));
}

// ---------------------------------------------------------------------------
// active.dat

TEST_F(AccountSideFilesTest, ActivityFileIsWrittenAnewAndAgesInDays) {
  const std::string file = dir.Sys("mail/example.test/john/active.dat");
  // A missing marker gives 0, the same as one just written, so the age alone doesn't tell a caller
  // whether the file exists.
  EXPECT_EQ(TouchActivityFile(file, false), 0.0);  // missing
  EXPECT_EQ(TouchActivityFile(file, true, "marker"), 0.0);  // folders created
  EXPECT_EQ(testsupport::ReadWholeFile(Box("active.dat")), "marker");
  // Writing without a text replaces the old content and leaves an empty marker.
  EXPECT_EQ(TouchActivityFile(file, true), 0.0);
  EXPECT_EQ(testsupport::ReadWholeFile(Box("active.dat")), "");

  // The clock counts in microseconds and file times in seconds.
  const int64_t written = (WallOf(46000.25) / 1000000);
  ASSERT_EQ(platform::SetFileModifyTime(file, false, written), 0);
  clock.SetWall(WallOf(46002.75));
  // From 46000.25 to 46002.75 is 2.5 days. The comparison allows a small error because the age is
  // computed with fractions.
  EXPECT_NEAR(TouchActivityFile(file, false), 2.5, 1e-6);
  EXPECT_EQ(TouchActivityFile(dir.Sys("mail"), false), 0.0);  // a folder is no marker
}

// ---------------------------------------------------------------------------
// Links planted in the mailbox folder

TEST_F(AccountSideFilesTest, ALinkInPlaceOfASideFileIsNeverFollowed) {
  // The warning and the password expiry have to be switched on, otherwise their steps would end
  // before they reached their file.
  kWarnPercent.Set(Rec(), 90);
  kSettingsPasswordExpiryOn.Set(Rec(), true);
  platform::Int32Field{20852}.Set(Rec(), 30);  // password expiry days
  Apply();
  const TUserSettings john = John();
  const std::string box = dir.Sys("mail/example.test/john/");
  // What stands at the side file's name once the step has run.
  enum class After { Link, RegularFile, Nothing };
  // One step on one side file, with the answer it gives and what has to stand at the name
  // afterwards. A step that writes puts a regular file in place of the link; one that reads leaves
  // the link where it is.
  struct Case {
    const char* file;
    const char* step;
    std::function<bool()> run;  // the step's answer
    bool answer;
    After after;
  };
  // The steps below capture these by reference, so they have to live as long as the table. They
  // keep their values from one step to the next.
  int64_t size = -1, count = -1;
  std::string content = "unchanged";
  TFailedLoginRecord failed;
  TSendLimitsRecord limits;
  int32_t daysLeft = 0;
  // Each step is folded into one truth value. The filter.dat step gives true if loading succeeds
  // or leaves any text, so false stands for both a failure and an empty result. Clearing has no
  // result to test, so that step simply gives true.
  const Case cases[] = {
      {"login.dat", "a failed login counts from zero", [&] { return CountFailedLogin(box, 3, 10); }, false,
       After::RegularFile},
      {"login.dat", "reading the count fails", [&] { return ReadFailedLogins(box, failed); }, false, After::Link},
      {"login.dat", "clearing deletes the link", [&] { ClearFailedLogins(box); return true; }, true, After::Nothing},
      {"useraccess.dat", "an access is recorded", [&] { return RecordAccountAccess(john.bytes, kAccessLogin, "192.0.2.1"); },
       true, After::RegularFile},
      {"limits.dat", "a sent message counts from zero", [&] { return UpdateSendLimits(john.bytes, "", 1, 2048); }, true,
       After::RegularFile},
      {"limits.dat", "reading the counters fails", [&] { return ReadSendLimits(box + "limits.dat", limits); }, false,
       After::Link},
      {"active.dat", "the marker is written", [&] { return TouchActivityFile(box + "active.dat", true) == 0; }, true,
       After::RegularFile},
      {"active.dat", "a link is no marker: age 0", [&] { return TouchActivityFile(box + "active.dat", false) == 0; },
       true, After::Link},
      {"flags.dat", "a link reads as no warning sent; the flag is set",
       [&] { CheckQuotaWarning(john.bytes, 90, 95, "john@example.test"); return WarningCount() == 1; }, true,
       After::RegularFile},
      {"passchg.dat", "a password change is stamped", [&] { return CheckPasswordExpiry(john.bytes, false); }, true,
       After::RegularFile},
      {"passchg.dat", "the link gives no time of change",
       [&] { return CheckPasswordExpiry(john.bytes, true, &daysLeft); }, false, After::Link},
      {"filter.dat", "reading fails and gives nothing",
       [&] { return LoadSideFile(box + "filter.dat", content) || !content.empty(); }, false, After::Link},
      {"responder.dat", "writing replaces the link", [&] { return SaveSideFile(box + "responder.dat", "away"); }, true,
       After::RegularFile},
      {"responder.dat", "writing nothing deletes the link",
       [&] { return SaveSideFile(box + "responder.dat", "", true); }, true, After::Nothing},
      {"size.dat", "the totals are written", [&] { return WriteFolderSizeFile(box, 5, 1); }, true, After::RegularFile},
      {"size.dat", "the totals read as none",
       [&] { return ReadFolderSizeFile(box, size, count) && size == 0 && count == 0; }, true, After::Link},
  };
  // The link leads outside the mail root: to a file the account must not
  // reach, or to a name where nothing may be created.
  const std::string secret(kUserAccessSize, 'S');
  // Every step runs twice: once with a link to an existing file, which must not be read or
  // changed, and once with a link to a missing name, which must not be created.
  for (const bool dangling : {false, true}) {
    for (const Case& c : cases) {
      const std::string what = std::string(c.file) + ": " + c.step + (dangling ? " (dangling link)" : "");
      std::error_code ec;
      // Both folders are rebuilt for each step, so what one step leaves behind can't help or spoil
      // the next.
      fs::remove_all(Box(), ec);
      fs::remove_all(dir.Lx("outside"), ec);
      fs::create_directories(Box());
      dir.Put("outside/secret.dat", secret);
      // Two days back, so that a write shows in the file time even if it leaves the content the
      // same.
      fs::last_write_time(dir.Lx("outside/secret.dat"), fs::file_time_type::clock::now() - std::chrono::hours(48));
      const auto written = fs::last_write_time(dir.Lx("outside/secret.dat"));
      const std::string target = dir.Lx(dangling ? "outside/created.dat" : "outside/secret.dat");
      fs::create_symlink(target, Box(c.file));
      {
        std::lock_guard<std::mutex> g(gWarningsMu);
        // The flags.dat step expects exactly one warning, so those of the earlier round have to
        // go.
        gWarnings.clear();
      }

      EXPECT_EQ(c.run(), c.answer) << what;

      EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("outside/secret.dat")), secret) << what;
      EXPECT_EQ(fs::last_write_time(dir.Lx("outside/secret.dat")), written) << what;
      EXPECT_FALSE(fs::exists(dir.Lx("outside/created.dat"))) << what;
      // Asks about the name itself. The plain status call would follow the link, report the
      // target's type and take a dangling link for a missing file.
      const fs::file_status status = fs::symlink_status(Box(c.file));
      switch (c.after) {
        case After::Link: EXPECT_TRUE(fs::is_symlink(status)) << what; break;
        case After::RegularFile: EXPECT_TRUE(fs::is_regular_file(status)) << what; break;
        case After::Nothing: EXPECT_FALSE(fs::exists(status)) << what; break;
      }
    }
  }
  // A count that starts again from zero on the file that replaced the link.
  fs::remove_all(Box());
  fs::create_directories(Box());
  fs::create_symlink(dir.Lx("outside/secret.dat"), Box("login.dat"));
  // The limit is 2 here: the first failure replaces the link and counts 1, the second reaches the
  // limit and gives true. Had the link's content been taken over, the count would not start at 1.
  EXPECT_FALSE(CountFailedLogin(box, 2, 10));
  EXPECT_TRUE(CountFailedLogin(box, 2, 10));
  ASSERT_TRUE(ReadFailedLogins(box, failed));
  EXPECT_EQ(TFailedLoginRecord::kCount.Get(failed.bytes), 2);
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("outside/secret.dat")), secret);
}

// A side file that has a second name (another account's file linked in
// beside this account's own by a second process) is not read, as a link in
// its place is not; writing replaces the name and leaves the other file as
// it was.
TEST_F(AccountSideFilesTest, ASideFileWithASecondNameIsNotRead) {
  const std::string box = dir.Sys("mail/example.test/john/");
  fs::create_directories(Box());
  dir.Put("mail/example.test/ann/00000001.imap", "ANN-PRIVATE\r\n");
  // A hard link is a regular file with nothing to follow; what gives it away is that the file has
  // two names.
  fs::create_hard_link(dir.Lx("mail/example.test/ann/00000001.imap"), Box("responder.dat"));
  std::string content = "unchanged";
  EXPECT_FALSE(LoadSideFile(box + "responder.dat", content));
  EXPECT_EQ(content, "");
  // Puts a new file at this name instead of writing into the shared one. The new file has a single
  // name, so the load that follows succeeds.
  EXPECT_TRUE(SaveSideFile(box + "responder.dat", "away"));
  EXPECT_TRUE(LoadSideFile(box + "responder.dat", content));
  EXPECT_EQ(content, "away");
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("mail/example.test/ann/00000001.imap")), "ANN-PRIVATE\r\n");
}

// ---------------------------------------------------------------------------
// Quota

TEST_F(AccountSideFilesTest, QuotaStepsDecideWhetherAMessageFits) {
  // The domain has to exist before the cases store their own quota values in its record.
  Install({"example.test"});
  struct Case {
    const char* what;
    bool quotaOn;
    int32_t quotaKB, maxMessageKB;
    bool defaultQuota, diskQuotas;
    int32_t domainUserQuotaKB, domainDiskQuotaKB;
    int64_t usedKB;
    int32_t messageBytes;
    bool fits;
  } cases[] = {
      {"no quota of any kind", false, 0, 0, false, false, 0, 0, 5000, 1 << 30, true},
      {"990 KB + 20 KB over 1000 KB", true, 1000, 0, false, false, 0, 0, 990, 20 * 1024, false},
      {"990 KB + 10 KB is exactly 1000 KB", true, 1000, 0, false, false, 0, 0, 990, 10 * 1024, true},
      {"1000 KB + 1023 bytes still 1000 KB", true, 1000, 0, false, false, 0, 0, 1000, 1023, true},
      {"a recipient check over quota", true, 1000, 0, false, false, 0, 0, 1001, 0, false},
      {"quota flag with 0 KB: none", true, 0, 0, false, false, 0, 0, 5000, 1 << 20, true},
      {"domain default quota", false, 0, 0, true, false, 1000, 0, 990, 20 * 1024, false},
      {"own quota before the default", true, 2000, 0, true, false, 1000, 0, 990, 20 * 1024, true},
      {"default quota off: domain value unused", false, 0, 7, false, false, 1000, 0, 990, 20 * 1024, true},
      {"domain disk quota exceeded", false, 0, 7, false, true, 0, 500, 990, 0, false},
      {"domain disk quota kept", false, 0, 0, false, true, 0, 2000, 990, 0, true},
      {"account fits, domain does not", true, 5000, 0, false, true, 0, 500, 990, 0, false},
  };
  // The account's own quota comes first, if its flag is on and the value isn't 0. Otherwise the
  // domain's user quota applies, if the default is switched on. The domain disk quota is a
  // separate test that can still refuse a message the account has room for. Sizes count in whole
  // KB: 1000 KB and 1023 bytes are still 1000 and fit.
  for (const Case& c : cases) {
    kDefaultQuota.Set(Rec(), c.defaultQuota);
    kDiskQuotas.Set(Rec(), c.diskQuotas);
    Apply();
    TDomainSettings d;
    TDomainSettings::kUserQuota.Set(d.bytes, c.domainUserQuotaKB);
    TDomainSettings::kDiskQuota.Set(d.bytes, c.domainDiskQuotaKB);
    PutRecord("example.test", d);
    // Without this a cached record could hide the quotas just stored and the case would run with
    // those of the case before.
    ClearDomainCacheForTest();
    TUserSettings john = John();
    U::kQuotaOn.Set(john.bytes, c.quotaOn);
    U::kQuota.Set(john.bytes, c.quotaKB);
    U::kMaxMessageSize.Set(john.bytes, c.maxMessageKB);
    Fill(c.usedKB * 1024);
    EXPECT_EQ(CheckAccountQuota(john.bytes, c.messageBytes, "john@example.test", "example.test"), c.fits)
        << c.what;
  }
  EXPECT_EQ(WarningCount(), 0u);  // no warning percentage
  // Other account types have no mailbox quota here.
  TUserSettings list = accounttest::OfType(kAccountList, "john");
  // These offsets belong to other fields in a list record, so the type has to be looked at before
  // the quota: read as one, 1 KB would refuse this message.
  U::kQuotaOn.Set(list.bytes, true);
  U::kQuota.Set(list.bytes, 1);
  EXPECT_TRUE(CheckAccountQuota(list.bytes, 1 << 30, "john@example.test", "example.test"));
}

TEST_F(AccountSideFilesTest, WarningIsSentOncePerCrossing) {
  kWarnPercent.Set(Rec(), 90);
  Apply();
  TUserSettings john = John();
  U::kQuotaOn.Set(john.bytes, true);
  U::kQuota.Set(john.bytes, 1000);
  U::kNotifyAddresses.Set(john.bytes, "admin@example.test;boss@example.test");
  // Takes the message size in KB. With a quota of 1000 KB, each 10 KB in the mailbox or the
  // message is one percent.
  const auto check = [&](int messageKB) {
    return CheckAccountQuota(john.bytes, messageKB * 1024, "john@example.test", "example.test");
  };

  Fill(910 * 1024);
  // The message is counted in: 910 + 10 KB is 92 %, which passes the 90 % mark.
  EXPECT_TRUE(check(10));  // 920 KB: 92 %
  ASSERT_EQ(WarningCount(), 1u);
  EXPECT_EQ(gWarnings[0].recipients, "john@example.test;admin@example.test;boss@example.test");
  EXPECT_TRUE(gWarnings[0].mailbox);
  EXPECT_EQ(testsupport::ReadWholeFile(Box("flags.dat")), "1\r\n");
  // Still above the mark, but flags.dat says a warning went out, so none follows. The same holds
  // for the next check at 91 %.
  EXPECT_TRUE(check(10));
  EXPECT_TRUE(check(0));
  // 910 + 200 KB is over the quota. The answer comes before the warning step, so the flag isn't
  // touched either.
  EXPECT_FALSE(check(200));  // does not fit: no warning step
  EXPECT_EQ(WarningCount(), 1u);

  Fill(500 * 1024);  // below 90 %: the flag is cleared
  // Half full. Clearing the flag sends nothing itself, but it is what makes a later warning
  // possible.
  EXPECT_TRUE(check(0));
  EXPECT_EQ(testsupport::ReadWholeFile(Box("flags.dat")), "0\r\n");
  EXPECT_EQ(WarningCount(), 1u);

  Fill(900 * 1024);  // exactly 90 %: a new crossing
  // Reaching the mark is enough, it needn't be passed. The cleared flag lets the second warning go
  // out.
  EXPECT_TRUE(check(0));
  EXPECT_EQ(WarningCount(), 2u);
  EXPECT_EQ(testsupport::ReadWholeFile(Box("flags.dat")), "1\r\n");
}

TEST_F(AccountSideFilesTest, WarningThresholdAndRecipients) {
  TUserSettings john = John();
  fs::create_directories(Box());
  struct Case {
    uint8_t warnPercent;
    int32_t used;
    bool flagBefore;
    bool sent, flagAfter;
  } cases[] = {
      {250, 99, false, false, false},  // the threshold is held to 100 %
      {250, 100, false, true, true},
      {90, 89, true, false, false},
      {90, 90, true, false, true},
      {0, 0, false, true, true},
  };
  // The used value is a percentage here. A warning goes out when it reaches the threshold and the
  // flag is not set; below the threshold the flag is cleared, as with 89 of 90. A threshold of 0
  // is reached even by an empty mailbox.
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> g(gWarningsMu);
      gWarnings.clear();
    }
    // Puts the flag file in the state the case starts from, because the case before has left its
    // own.
    dir.Put("mail/example.test/john/flags.dat", c.flagBefore ? "1\r\n" : "0\r\n");
    CheckQuotaWarning(john.bytes, c.warnPercent, c.used, "john@example.test");
    EXPECT_EQ(WarningCount(), c.sent ? 1u : 0u) << int(c.warnPercent) << " " << c.used;
    EXPECT_EQ(testsupport::ReadWholeFile(Box("flags.dat")), c.flagAfter ? "1\r\n" : "0\r\n");
  }
  // Without notification addresses the warning goes to the address alone.
  EXPECT_EQ(gWarnings.at(0).recipients, "john@example.test");

  // Checks that run together still warn once.
  {
    std::lock_guard<std::mutex> g(gWarningsMu);
    gWarnings.clear();
  }
  dir.Put("mail/example.test/john/flags.dat", "0\r\n");
  // All eight start with the flag at 0 and a mailbox over the mark. Reading the flag, sending and
  // setting the flag have to be one locked step, otherwise several threads would see 0 and each
  // would warn.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] { CheckQuotaWarning(john.bytes, 90, 95, "john@example.test"); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(WarningCount(), 1u);
}

}  // namespace
