// User statistics in process: the record file kept per day and archived per
// year on the injected clock, read and written by Python's struct as the
// reference; concurrent updates; the report with its columns, filter,
// limit, day lists and closing lines, recomputed by Python's csv; and the
// server object's two report calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/APIObject.h"
#include "api/VariantText.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/DomainUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/DeliveryToolSupport.h"
#include "delivery/statistics/UserStatistics.h"
#include "platform/Automation.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"

namespace user_statistics_test {

namespace fs = std::filesystem;
using deliverytest::InstallationTest;
using deliverytest::RunPython;
using testsupport::ReadWholeFile;
using U = TUserSettings::User;

// Prints each record of each file as "day rm sm om rb sb ob" (day as a
// whole number when it is one), "-" for a missing file.
constexpr char kReadScript[] = R"PY(import struct, sys, os
for path in sys.argv[1:]:
    if not os.path.exists(path):
        print('-'); continue
    data = open(path, 'rb').read()
    print(' | '.join(' '.join(str(int(v)) if i == 0 and v.is_integer() else str(v)
                     for i, v in enumerate(struct.unpack_from('<d6i', data, at)))
                     for at in range(0, len(data) - len(data) % 32, 32)))
)PY";

// Writes a file of records: PATH then "day,rm,sm,om,rb,sb,ob" arguments,
// each date as yyyy-mm-dd.
constexpr char kWriteScript[] = R"PY(import struct, sys, datetime, os
path = sys.argv[1]
os.makedirs(os.path.dirname(path), exist_ok=True)
out = b''
for item in sys.argv[2:]:
    f = item.split(',')
    d = (datetime.date.fromisoformat(f[0]) - datetime.date(1899, 12, 30)).days
    out += struct.pack('<d6i', float(d), *[int(x) for x in f[1:]])
open(path, 'wb').write(out)
)PY";

// The day count of a date.
double Day(int y, int m, int d) {
  double v = 0;
  EXPECT_TRUE(platform::TryEncodeDate(y, m, d, v));
  return v;
}

class UserStatistics : public InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    platform::SetClock(&clock_);
    SetTime(2024, 3, 10, 12);
  }
  void TearDown() override {
    platform::SetClock(nullptr);
    platform::SetFileLockTimeoutForTest(std::chrono::milliseconds(0));
    SetAddUserStatisticsForTest(nullptr);
    ClearAccountStateForTest();
    InstallationTest::TearDown();
  }
  // The clock at that local time.
  void SetTime(int y, int m, int d, int hour) {
    clock_.SetWall(platform::LocalDateTimeToUnix(Day(y, m, d) + hour / 24.0) * 1000000);
  }
  static TUserSettings User(const std::string& aliases, const std::string& domain = "example.test") {
    const std::string first = aliases.substr(0, aliases.find(';'));
    TUserSettings u = accounttest::User(aliases, "pw", first);
    U::kMailboxPath.Set(u.bytes, domain + "\\" + first + "\\");
    return u;
  }
  void Save(TUserSettings u, const std::string& domain = "example.test") {
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount(domain, u.bytes, index));
  }
  std::string Folder(const std::string& rel) const { return dir.Lx("mail/" + rel); }
  std::string Records(const std::vector<std::string>& files) const {
    std::vector<std::string> paths;
    for (const std::string& f : files) paths.push_back(Folder(f));
    return RunPython(kReadScript, paths);
  }
  void WriteRecords(const std::string& rel, const std::vector<std::string>& records) const {
    std::vector<std::string> args = {Folder(rel)};
    args.insert(args.end(), records.begin(), records.end());
    RunPython(kWriteScript, args);
  }
  static TUserStatRecord Received(int32_t messages, int32_t bytes) {
    TUserStatRecord d;
    d.receivedMessages = messages;
    d.receivedBytes = bytes;
    return d;
  }
  // The report's text (empty with a failure when it was not written).
  std::string Report(const std::string& from, const std::string& to, const std::string& filter, bool days = false) {
    const std::string out = dir.Sys("temp/report.csv");
    EXPECT_TRUE(BuildUserStatisticsReport(from, to, filter, out, days));
    return ReadWholeFile(dir.Lx("temp/report.csv"));
  }

  platform::FakeClock clock_;
};

// 2024-03-10 and 2024-03-11 as day counts.
const std::string kJoeDay1 = "45361";
const std::string kJoeDay2 = "45362";

// Three messages on one day make one record; the next day appends a
// second; sent, sent out and received go to their own offsets.
TEST_F(UserStatistics, OneRecordPerDayAtTheRecordOffsets) {
  const TUserSettings joe = User("joe");
  for (int i = 0; i < 3; ++i) AddUserStatistics("joe@example.test", joe, Received(1, 100));
  TUserStatRecord sent;
  sent.sentMessages = 2;
  sent.sentBytes = 7;
  sent.sentOutMessages = 3;
  sent.sentOutBytes = 21;
  sent.day = 12345;  // ignored
  AddUserStatistics("joe@example.test", joe, sent);
  EXPECT_EQ(Records({"example.test/joe/userstat.dat"}), kJoeDay1 + " 3 2 3 300 7 21\n");
  SetTime(2024, 3, 11, 0);
  AddUserStatistics("joe@example.test", joe, Received(1, 5));
  EXPECT_EQ(Records({"example.test/joe/userstat.dat"}),
            kJoeDay1 + " 3 2 3 300 7 21 | " + kJoeDay2 + " 1 0 0 5 0 0\n");
  // Counters saturate instead of wrapping.
  AddUserStatistics("joe@example.test", joe, Received(0, 2147483647));
  EXPECT_EQ(Records({"example.test/joe/userstat.dat"}),
            kJoeDay1 + " 3 2 3 300 7 21 | " + kJoeDay2 + " 1 0 0 2147483647 0 0\n");
}

// 31 December to 1 January: the file goes to "~stat\2023.dat" and the new
// one holds the new day only. A year file already there is appended to,
// never replaced.
TEST_F(UserStatistics, NewYearArchivesTheFileAndKeepsAnExistingYearFile) {
  const TUserSettings joe = User("joe");
  SetTime(2023, 12, 31, 23);
  AddUserStatistics("joe@example.test", joe, Received(1, 10));
  SetTime(2024, 1, 1, 0);
  AddUserStatistics("joe@example.test", joe, Received(2, 20));
  const std::string dec31 = std::to_string(int(Day(2023, 12, 31)));
  const std::string jan1 = std::to_string(int(Day(2024, 1, 1)));
  EXPECT_EQ(Records({"example.test/joe/~stat/2023.dat", "example.test/joe/userstat.dat"}),
            dec31 + " 1 0 0 10 0 0\n" + jan1 + " 2 0 0 20 0 0\n");

  // ann: a 2023 year file exists (written earlier), her current file ends
  // in 2023 too.
  const TUserSettings ann = User("ann");
  WriteRecords("example.test/ann/~stat/2023.dat", {"2023-02-01,5,0,0,50,0,0"});
  WriteRecords("example.test/ann/userstat.dat", {"2023-11-30,1,1,1,1,1,1", "2023-12-30,2,2,2,2,2,2"});
  AddUserStatistics("ann@example.test", ann, Received(1, 1));
  EXPECT_EQ(Records({"example.test/ann/~stat/2023.dat", "example.test/ann/userstat.dat"}),
            std::to_string(int(Day(2023, 2, 1))) + " 5 0 0 50 0 0 | " + std::to_string(int(Day(2023, 11, 30))) +
                " 1 1 1 1 1 1 | " + std::to_string(int(Day(2023, 12, 30))) + " 2 2 2 2 2 2\n" + jan1 +
                " 1 0 0 1 0 0\n");
}

// Damaged or odd files: a torn last record is cut away, a damaged day is
// a day of this year, an empty file starts at the first record.
TEST_F(UserStatistics, DamagedFilesGetWholeRecords) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;  // the records afterwards
  };
  std::string nanDay(32, '\0');
  for (int i = 0; i < 8; ++i) nanDay[i] = char(0xFF);
  TUserStatRecord march1;
  march1.day = Day(2024, 3, 1);
  march1.receivedMessages = 4;
  const TUserStatRecord::Image image = march1.ToImage();
  const std::string earlier(image.begin(), image.end());
  const std::string today = kJoeDay1 + " 1 0 0 9 0 0";
  const Case cases[] = {
      {"empty", "", today + "\n"},
      {"short", std::string(20, 'x'), today + "\n"},
      {"one and a torn one", earlier + std::string(7, 'y'), "45352 4 0 0 0 0 0 | " + today + "\n"},
      {"damaged day", nanDay, "nan 0 0 0 0 0 0 | " + today + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Put("mail/example.test/joe/userstat.dat", c.content);
    AddUserStatistics("joe@example.test", User("joe"), Received(1, 9));
    EXPECT_EQ(Records({"example.test/joe/userstat.dat"}), c.expected);
    EXPECT_FALSE(fs::exists(Folder("example.test/joe/~stat")));
  }
}

// Nothing is counted for an account that is not a user without an
// address, for a user without a mailbox path, or while the file stays
// locked by another process (the wait gives up; the file is unchanged).
TEST_F(UserStatistics, NothingCountedWithoutAFolderOrTheLock) {
  AddUserStatistics("", accounttest::OfType(2, "list"), Received(1, 1));
  TUserSettings noPath = accounttest::User("kim");
  AddUserStatistics("kim@example.test", noPath, Received(1, 1));
  EXPECT_TRUE(deliverytest::StoredMessages(Folder("")).empty());
  std::error_code ec;
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(Folder(""), ec); it != fs::recursive_directory_iterator(); ++it)
    files += it->is_regular_file();
  EXPECT_EQ(files, 0u);

  // Another account type is counted in the folder its address names.
  AddUserStatistics("list@other.test", accounttest::OfType(2, "list"), Received(1, 4));
  EXPECT_EQ(Records({"other.test/list/userstat.dat"}), kJoeDay1 + " 1 0 0 4 0 0\n");

  AddUserStatistics("joe@example.test", User("joe"), Received(1, 9));
  platform::File holder;
  ASSERT_EQ(holder.Open(dir.Sys("mail/example.test/joe/userstat.dat"), false, platform::FileAccess::Read,
                        platform::FileCreate::OpenExisting),
            0);
  ASSERT_EQ(platform::LockFile(holder, true), 0);
  platform::SetFileLockTimeoutForTest(std::chrono::milliseconds(50));
  AddUserStatistics("joe@example.test", User("joe"), Received(1, 9));
  EXPECT_EQ(Records({"example.test/joe/userstat.dat"}), kJoeDay1 + " 1 0 0 9 0 0\n");
  holder.Close();
  AddUserStatistics("joe@example.test", User("joe"), Received(1, 9));
  EXPECT_EQ(Records({"example.test/joe/userstat.dat"}), kJoeDay1 + " 2 0 0 18 0 0\n");
}

// The disk as a process killed after a number of changes leaves it: every
// change after those is refused (reads still work), so the routine stops
// at that point as if killed there. renameNoReplace may be refused as some
// file systems do, which sends a move through link and unlink.
struct KilledDisk {
  static inline std::atomic<int> budget{0};
  static inline std::atomic<int> refused{0};
  static inline bool refuseNoReplace = false;
  static inline platform::FileSyscalls real;

  static bool Spend() {
    if (budget.fetch_sub(1) > 0) return true;
    ++refused;
    errno = EIO;
    return false;
  }
  static void Install(int changes, bool noReplaceRefused) {
    platform::ResetFileSyscalls();
    real = platform::FileSyscallTable();
    budget = changes;
    refused = 0;
    refuseNoReplace = noReplaceRefused;
    platform::FileSyscalls& t = platform::FileSyscallTable();
    t.open = [](const char* path, int flags, unsigned mode) {
      if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) && !Spend()) return -1;
      return real.open(path, flags, mode);
    };
    t.write = [](int fd, const void* data, size_t size) -> long { return Spend() ? real.write(fd, data, size) : -1; };
    t.fsync = [](int fd) { return Spend() ? real.fsync(fd) : -1; };
    t.ftruncate = [](int fd, int64_t size) { return Spend() ? real.ftruncate(fd, size) : -1; };
    t.rename = [](const char* from, const char* to) { return Spend() ? real.rename(from, to) : -1; };
    t.unlink = [](const char* path) { return Spend() ? real.unlink(path) : -1; };
    t.mkdir = [](const char* path, unsigned mode) { return Spend() ? real.mkdir(path, mode) : -1; };
    t.rmdir = [](const char* path) { return Spend() ? real.rmdir(path) : -1; };
    t.link = [](const char* from, const char* to) { return Spend() ? real.link(from, to) : -1; };
    t.renameNoReplace = [](const char* from, const char* to) {
      if (!Spend()) return -1;
      if (refuseNoReplace) {
        errno = EINVAL;
        return -1;
      }
      return real.renameNoReplace(from, to);
    };
    t.syncfs = [](int fd) { return Spend() ? real.syncfs(fd) : -1; };
  }
};

// The first update of a new year moves userstat.dat to the year file. A
// kill at each change it makes (the marker record, the year file, the emptied
// file, the rename or the link and unlink of a first move) loses no record
// and counts none twice: the report right after the kill sees each once,
// and the next update finishes the move, so each record stands once in
// the files.
TEST_F(UserStatistics, AKillAtEachStepOfTheYearlyMoveCountsEachRecordOnce) {
  Save(User("ann"));
  const auto image = [](int y, int m, int d, int32_t received) {
    TUserStatRecord r;
    r.day = Day(y, m, d);
    r.receivedMessages = received;
    const TUserStatRecord::Image i = r.ToImage();
    return std::string(i.begin(), i.end());
  };
  // "day received" per record, " | " between; "-" for a missing file.
  const auto list = [&](const std::string& rel) {
    if (!fs::exists(Folder(rel))) return std::string("-");
    const std::string bytes = ReadWholeFile(Folder(rel));
    std::string out;
    for (size_t at = 0; at + kUserStatRecordSize <= bytes.size(); at += kUserStatRecordSize) {
      const TUserStatRecord r = TUserStatRecord::FromImage(
          platform::RecordView(reinterpret_cast<const uint8_t*>(bytes.data()) + at, kUserStatRecordSize));
      out += (out.empty() ? "" : " | ") + std::to_string(int(r.day)) + " " + std::to_string(r.receivedMessages);
    }
    return out;
  };
  const std::string feb1 = std::to_string(int(Day(2023, 2, 1))) + " 5";
  const std::string moved = std::to_string(int(Day(2023, 11, 30))) + " 1 | " + std::to_string(int(Day(2023, 12, 30))) + " 2";
  const std::string jan1 = std::to_string(int(Day(2024, 1, 1)));
  struct Scenario {
    const char* what;
    bool yearFile;
    bool noReplaceRefused;
  };
  const Scenario scenarios[] = {
      {"appended to the year file", true, false},
      {"renamed to the year file", false, false},
      {"linked to the year file", false, true},
  };
  for (const Scenario& sc : scenarios) {
    bool finished = false;
    for (int changes = 0; changes < 60 && !finished; ++changes) {
      SCOPED_TRACE(std::string(sc.what) + ", killed after " + std::to_string(changes) + " changes");
      fs::remove_all(Folder("example.test/ann"));
      if (sc.yearFile) dir.Put("mail/example.test/ann/~stat/2023.dat", image(2023, 2, 1, 5));
      dir.Put("mail/example.test/ann/userstat.dat", image(2023, 11, 30, 1) + image(2023, 12, 30, 2));
      SetTime(2024, 1, 1, 10);

      KilledDisk::Install(changes, sc.noReplaceRefused);
      AddUserStatistics("ann@example.test", User("ann"), Received(1, 0));
      platform::ResetFileSyscalls();
      finished = KilledDisk::refused == 0;

      // 2023 as the report sees it before anything is finished.
      const std::string report = Report("2023/01/01", "2023/12/31", "ann@example.test");
      const std::string line = std::string("\r\nexample.test,ann,") + (sc.yearFile ? "8," : "3,");
      EXPECT_NE(report.find(line), std::string::npos) << report;

      AddUserStatistics("ann@example.test", User("ann"), Received(1, 0));
      EXPECT_EQ(list("example.test/ann/~stat/2023.dat"), sc.yearFile ? feb1 + " | " + moved : moved);
      EXPECT_EQ(list("example.test/ann/userstat.dat"), jan1 + (finished ? " 2" : " 1"));
    }
    EXPECT_TRUE(finished) << sc.what;
  }
}

// The marker of a yearly move is acted on only in a file this account
// wrote and no one else may write: in one planted by another account or
// opened to others the records stay where they are.
TEST_F(UserStatistics, AMoveMarkerOnlyCountsInTheLibrarysOwnFile) {
  Save(User("ann"));
  const auto image = [](const TUserStatRecord& r) {
    const TUserStatRecord::Image i = r.ToImage();
    return std::string(i.begin(), i.end());
  };
  TUserStatRecord kept;
  kept.day = Day(2024, 1, 1);
  kept.receivedMessages = 7;
  // A marker saying the move reached a year file of 32 bytes.
  TUserStatRecord marker;
  marker.day = -1.0e7;
  marker.receivedMessages = 2023;
  marker.sentMessages = 0;
  marker.sentOutMessages = 32;
  const struct {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool actedOn;
  } cases[] = {
      {"another account's", 65534, 0644, false},
      {"writable by others", ::geteuid(), 0666, false},
      {"this account's own", ::geteuid(), 0644, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root can give a file away
    fs::remove_all(Folder("example.test/ann"));
    dir.Put("mail/example.test/ann/~stat/2023.dat", std::string(32, 'x'));
    const std::string planted = image(kept) + image(marker);
    dir.Put("mail/example.test/ann/userstat.dat", planted);
    const std::string file = Folder("example.test/ann/userstat.dat");
    ASSERT_EQ(::chown(file.c_str(), c.owner, ::getegid()), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    SetTime(2024, 1, 1, 10);
    AddUserStatistics("ann@example.test", User("ann"), Received(1, 0));
    if (c.actedOn) {
      EXPECT_NE(ReadWholeFile(file), planted);
    } else {
      EXPECT_EQ(ReadWholeFile(file), planted) << "left alone";
    }
  }
}

// Eight threads counting into one account at once lose no increment.
TEST_F(UserStatistics, ConcurrentUpdatesEachCount) {
  const TUserSettings joe = User("joe");
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) AddUserStatistics("joe@example.test", joe, Received(1, 3));
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Records({"example.test/joe/userstat.dat"}),
            kJoeDay1 + " " + std::to_string(kThreads * kEach) + " 0 0 " + std::to_string(3 * kThreads * kEach) +
                " 0 0\n");
}

// ---- The report

constexpr char kHeader[] =
    "[Domain],[Alias],[Received Messages],[Received Amount],[Sent Messages],[Sent Amount],[Sent Out Messages],"
    "[Sent Out Amount],[Last Sent],[Last Received],[Last Login],[Messages Count],[Messages Amount],[Created],"
    "[LastIP],[Mailbox Quota]\r\n";

// Writes useraccess.dat: PATH, the three times as "yyyy-mm-dd hh:mm:ss" and
// the address.
constexpr char kAccessScript[] = R"PY(import struct, sys, datetime
path, times, ip = sys.argv[1], sys.argv[2:5], sys.argv[5].encode()
def day(t):
    d = datetime.datetime.fromisoformat(t) - datetime.datetime(1899, 12, 30)
    return d.days + d.seconds / 86400.0
rec = struct.pack('<3d', *[day(t) for t in times]) + bytes([len(ip)]) + ip.ljust(63, b'\0')
open(path, 'wb').write(rec.ljust(160, b'\0'))
)PY";

// Recomputes a report from its fixture files: the per-account sums over
// the range (every year file between), the amounts in KB, the quota, and
// checks them and the totals line against the report given.
constexpr char kCheckScript[] = R"PY(import csv, struct, sys, os, datetime, glob
report, root, first, last = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
quotas = dict(q.split('=') for q in sys.argv[5].split(';'))
base = datetime.date(1899, 12, 30)
lo = (datetime.date.fromisoformat(first) - base).days
hi = (datetime.date.fromisoformat(last) - base).days
rows = list(csv.reader(open(report, newline='')))
assert rows[0][0] == '[Domain]' and len(rows[0]) == 16, rows[0]
tot = [0] * 6; count = size = 0
for row in rows[1:-1]:
    if row[0] == '-':
        assert row[2:] == ['0'] * 6 + ['', '', '', '0', '0', '', '', ''], row; continue
    folder = os.path.join(root, row[0], row[1])
    files = [os.path.join(folder, 'userstat.dat')] + sorted(glob.glob(os.path.join(folder, '~stat', '*.dat')))
    s = [0] * 6
    for f in files:
        data = open(f, 'rb').read() if os.path.exists(f) else b''
        for at in range(0, len(data) // 32 * 32, 32):
            r = struct.unpack_from('<d6i', data, at)
            if lo <= r[0] <= hi:
                for i, off in enumerate((1, 4, 2, 5, 3, 6)): s[i] += r[off]
    want = [s[0], s[1] // 1024, s[2], s[3] // 1024, s[4], s[5] // 1024]
    assert [int(v) for v in row[2:8]] == want, (row, want)
    msgs = [m for m in glob.glob(os.path.join(folder, '**', '*.imap'), recursive=True)]
    b = sum(os.path.getsize(m) for m in msgs)
    assert int(row[11]) == len(msgs) and int(row[12]) == b // 1024, (row, len(msgs), b)
    q = int(quotas.get(row[1], '0'))
    assert row[15] == ('%d %%' % min(int(b / q / 10), 100) if q else ''), (row, q)
    tot = [a + c for a, c in zip(tot, s)]; count += len(msgs); size += b
t = rows[-1]
assert t[:2] == ['*', '*'] and t[14:] == ['', ''], t
assert [int(v) for v in t[2:8]] == [tot[0], tot[1] // 1024, tot[2], tot[3] // 1024, tot[4], tot[5] // 1024], t
assert int(t[11]) == count and int(t[12]) == size // 1024, t
print(len(rows) - 2)
)PY";

class UserStatisticsReport : public UserStatistics {
protected:
  void SetUp() override {
    UserStatistics::SetUp();
    // joe: own quota 10000 KB and 5 MB in two messages; ann: none (the
    // domain has no default); sam of other.test: aliases sam;samuel.
    TUserSettings joe = User("joe");
    U::kQuotaOn.Set(joe.bytes, true);
    U::kQuota.Set(joe.bytes, 10000);
    Save(joe);
    Save(User("ann"));
    Save(User("sam;samuel", "other.test"), "other.test");
    dir.Put("mail/example.test/joe/1.imap", std::string(4194304, 'a'));
    dir.Put("mail/example.test/joe/sub/2.imap", std::string(1048576, 'b'));
    fs::create_directories(Folder("example.test/ann"));
    fs::create_directories(Folder("other.test/sam"));
    // Records over three years, some outside the range 2022/12/30 to
    // 2024/01/02.
    WriteRecords("example.test/joe/~stat/2022.dat",
                 {"2022-12-29,100,0,0,0,0,0", "2022-12-30,1,2,3,2048,4096,6144", "2022-12-31,1,0,0,1024,0,0"});
    WriteRecords("example.test/joe/~stat/2023.dat", {"2023-06-01,4,0,1,4096,0,1500"});
    WriteRecords("example.test/joe/userstat.dat", {"2024-01-01,1,1,0,100,1000,0", "2024-01-03,50,0,0,0,0,0"});
    WriteRecords("other.test/sam/userstat.dat", {"2023-12-31,7,7,7,70000,70000,70000"});
    RunPython(kAccessScript,
              {Folder("example.test/joe/useraccess.dat"), "2024-01-02 10:11:12", "2024-01-01 00:00:01",
               "2023-05-06 07:08:09", "192.0.2.7"});
    RunPython(kAccessScript,
              {Folder("other.test/sam/useraccess.dat"), "2023-01-02 10:11:12", "2024-02-01 23:59:58",
               "2022-05-06 07:08:09", "198.51.100.1"});
  }
  // The fields of a line (a trailing empty field kept).
  static std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
      const size_t comma = line.find(',', start);
      fields.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) return fields;
      start = comma + 1;
    }
  }
  // "yyyy/mm/dd hh:nn:ss".
  static bool IsStamp(const std::string& s) {
    const std::string form = "9999/99/99 99:99:99";
    if (s.size() != form.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
      if (form[i] == '9' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != form[i]) return false;
    return true;
  }
  std::vector<std::string> Lines(const std::string& report) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < report.size()) {
      const size_t end = report.find("\r\n", start);
      EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
      if (end == std::string::npos) break;
      lines.push_back(report.substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }
};

// Every column of a three-year range, checked by the reference and in
// full for joe's line; the "-" line and the totals line.
TEST_F(UserStatisticsReport, ColumnsSumsQuotaAndClosingLines) {
  const std::string report = Report("2022/12/30", "2024/01/02", "*");
  ASSERT_EQ(report.substr(0, sizeof(kHeader) - 1), kHeader);
  EXPECT_EQ(RunPython(kCheckScript, {dir.Lx("temp/report.csv"), Folder(""), "2022-12-30", "2024-01-02",
                                     "joe=10000"}),
            "4\n");
  const std::vector<std::string> lines = Lines(report);
  ASSERT_EQ(lines.size(), 6u);
  // The middle year (2023) is read too: 7 messages, 7268 bytes received.
  std::vector<std::string> joe = Fields(lines[1]);
  ASSERT_EQ(joe.size(), 16u) << lines[1];
  const std::string created = joe[13];
  EXPECT_TRUE(IsStamp(created)) << created;
  joe[13] = "C";
  EXPECT_EQ(joe, (std::vector<std::string>{"example.test", "joe", "7", "7", "3", "4", "4", "7",
                                           "2024/01/02 10:11:12", "2024/01/01 00:00:01", "2023/05/06 07:08:09", "2",
                                           "5120", "C", "192.0.2.7", "52 %"}));
  // ann: an empty folder, no access file, no quota.
  std::vector<std::string> ann = Fields(lines[2]);
  ASSERT_EQ(ann.size(), 16u) << lines[2];
  EXPECT_TRUE(IsStamp(ann[13])) << ann[13];
  ann[13] = "C";
  EXPECT_EQ(ann, (std::vector<std::string>{"example.test", "ann", "0", "0", "0", "0", "0", "0", "", "", "", "0", "0",
                                           "C", "", ""}));
  EXPECT_EQ(lines[3].substr(0, 50), "other.test,sam,7,68,7,68,7,68,2023/01/02 10:11:12,");
  EXPECT_EQ(lines[4], "-,-,0,0,0,0,0,0,,,,0,0,,,");
  // Latest times over all accounts; LastIP and quota empty.
  std::vector<std::string> totals = Fields(lines[5]);
  ASSERT_EQ(totals.size(), 16u) << lines[5];
  EXPECT_TRUE(IsStamp(totals[13])) << totals[13];
  totals[13] = "C";
  EXPECT_EQ(totals, (std::vector<std::string>{"*", "*", "14", "75", "10", "73", "11", "75", "2024/01/02 10:11:12",
                                              "2024/02/01 23:59:58", "2023/05/06 07:08:09", "2", "5120", "C", "",
                                              ""}));
}

// Recomputes the day lists of a day-by-day report: for each account row,
// one value per day of the range from every file of the folder.
constexpr char kDaysScript[] = R"PY(import csv, struct, sys, os, datetime, glob
report, root, first, last = sys.argv[1:5]
base = datetime.date(1899, 12, 30)
lo = (datetime.date.fromisoformat(first) - base).days
hi = (datetime.date.fromisoformat(last) - base).days
rows = list(csv.reader(open(report, newline='')))
for row in rows[1:-2]:
    folder = os.path.join(root, row[0], row[1])
    per = {d: [0] * 6 for d in range(lo, hi + 1)}
    for f in [os.path.join(folder, 'userstat.dat')] + glob.glob(os.path.join(folder, '~stat', '*.dat')):
        data = open(f, 'rb').read() if os.path.exists(f) else b''
        for at in range(0, len(data) // 32 * 32, 32):
            r = struct.unpack_from('<d6i', data, at)
            if r[0] in per:
                for i, off in enumerate((1, 4, 2, 5, 3, 6)): per[int(r[0])][i] += r[off]
    for i in range(6):
        want = ''.join('%d;' % (per[d][i] // 1024 if i % 2 else per[d][i]) for d in range(lo, hi + 1))
        assert row[2 + i] == want, (row, i, want)
print(len(rows) - 3)
)PY";

// Four days give four values with their ";" in each count column; the
// closing lines keep the totalled form.
TEST_F(UserStatisticsReport, DayByDayListsOneValuePerDay) {
  const std::string report = Report("2023/12/31", "2024/01/03", "*", true);
  EXPECT_EQ(RunPython(kDaysScript, {dir.Lx("temp/report.csv"), Folder(""), "2023-12-31", "2024-01-03"}), "3\n");
  const std::vector<std::string> lines = Lines(report);
  ASSERT_EQ(lines.size(), 6u);
  const std::vector<std::string> joe = Fields(lines[1]), sam = Fields(lines[3]);
  ASSERT_EQ(joe.size(), 16u);
  ASSERT_EQ(sam.size(), 16u);
  EXPECT_EQ(std::vector<std::string>(joe.begin(), joe.begin() + 8),
            (std::vector<std::string>{"example.test", "joe", "0;1;0;50;", "0;0;0;0;", "0;1;0;0;", "0;0;0;0;",
                                      "0;0;0;0;", "0;0;0;0;"}));
  EXPECT_EQ(std::vector<std::string>(sam.begin(), sam.begin() + 8),
            (std::vector<std::string>{"other.test", "sam", "7;0;0;0;", "68;0;0;0;", "7;0;0;0;", "68;0;0;0;",
                                      "7;0;0;0;", "68;0;0;0;"}));
  EXPECT_EQ(lines[4], "-,-,0,0,0,0,0,0,,,,0,0,,,");
  EXPECT_EQ(lines[5].substr(0, 22), "*,*,58,68,8,69,7,68,20");
  // A range that ends before it starts has no day; bad dates read as 0.
  const std::vector<std::string> none = Lines(Report("2024/01/03", "2024/01/01", "joe@example.test", true));
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(none[1].substr(0, 23), "example.test,joe,,,,,,,");
  EXPECT_EQ(Lines(Report("2024/13/45", "garbage", "ann@example.test")).size(), 3u);
}

// The filter: domain wildcards, aliases (any of the account's, any case),
// a leading "@", ";" lists and the limit; "-" only for all accounts.
TEST_F(UserStatisticsReport, FilterAndLimitPickTheLines) {
  struct Case {
    const char* filter;
    const char* lines;  // domain/alias of each account line, "-" and "*" lines
  };
  const Case cases[] = {
      {"*", "example.test/joe example.test/ann other.test/sam - *"},
      {"", "example.test/joe example.test/ann other.test/sam - *"},
      {"example.test", "example.test/joe example.test/ann *"},
      {"@OTHER.test", "other.test/sam *"},
      {"samuel@other.test", "other.test/sam *"},
      {"SAMUEL@*.test", "other.test/sam *"},
      {"joe@other.test", "*"},
      {"nomatch;ann@example.test", "example.test/ann *"},
      {"*.test|1", "example.test/joe *"},
      {"*|2", "example.test/joe example.test/ann - *"},
      {"*|0", "example.test/joe example.test/ann other.test/sam - *"},
      {"*|x", "example.test/joe example.test/ann other.test/sam - *"},
      {"joe@", "*"},
      {"@", "*"},
      {";;", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const std::vector<std::string> lines = Lines(Report("2024/01/01", "2024/01/01", c.filter));
    std::string got;
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::vector<std::string> f = Fields(lines[i]);
      got += (got.empty() ? "" : " ") + (f[0] == "-" || f[0] == "*" ? f[0] : f[0] + "/" + f[1]);
    }
    EXPECT_EQ(got, c.lines);
  }
}

// The quota: the account's own, else the domain's default with setting
// 160 on, else none; an output file that cannot be made gives false.
TEST_F(UserStatisticsReport, QuotaSourcesAndUnwritableOutput) {
  TDomainSettings domain;
  TDomainSettings::kUserQuota.Set(domain.bytes, 100);
  PutRecord("example.test", domain);
  dir.Put("mail/example.test/ann/1.imap", std::string(51200, 'x'));  // 50 KB of 100 KB
  auto quotas = [&] {
    std::string q;
    for (const std::string& line : Lines(Report("2024/01/01", "2024/01/01", "*.test")))
      q += Fields(line).back() + "|";
    return q;
  };
  EXPECT_EQ(quotas(), "[Mailbox Quota]|52 %||||");
  ASSERT_TRUE(SetConfigFromText(160, "1"));
  EXPECT_EQ(quotas(), "[Mailbox Quota]|52 %|51 %|||");
  // The totals line after an account line with both: LastIP and quota
  // stay empty.
  const std::vector<std::string> lines = Lines(Report("2024/01/01", "2024/01/01", "joe@example.test"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 15), ",192.0.2.7,52 %");
  EXPECT_EQ(lines[2].substr(lines[2].size() - 2), ",,");
  EXPECT_FALSE(BuildUserStatisticsReport("2024/01/01", "2024/01/02", "*", dir.Sys("missing/dir/r.csv"), false));
}

// The "-" line reads nothing of the process's current folder, even when
// statistics files lie there.
TEST_F(UserStatisticsReport, NoLineReadsTheCurrentFolder) {
  WriteRecords("cwd/userstat.dat", {"2024-01-01,9,9,9,9999,9999,9999"});
  WriteRecords("cwd/~stat/2024.dat", {"2024-01-01,9,9,9,9999,9999,9999"});
  const std::string old = fs::current_path().string();
  ASSERT_EQ(chdir(Folder("cwd").c_str()), 0);
  const std::vector<std::string> lines = Lines(Report("2024/01/01", "2024/01/01", "*"));
  ASSERT_EQ(chdir(old.c_str()), 0);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "-,-,0,0,0,0,0,0,,,,0,0,,,");
  EXPECT_EQ(lines[5].substr(0, 22), "*,*,1,0,1,0,0,0,2024/0");
}

// The server object, on an installation made through the exports, answers
// both report calls with the report text from counts kept by
// AddUserStatistics, and leaves no file behind.
class UserStatisticsServerObject : public deliverytest::DeliveryToolTest {};

TEST_F(UserStatisticsServerObject, ReportsInProcess) {
  AddJoe();
  TUserSettings joe;
  ASSERT_TRUE(FindAccountByAddress("joe@local.test", joe.bytes, true));
  const platform::RefPtr<platform::IDispatch> api =
      platform::RefPtr<platform::IDispatch>::Adopt(static_cast<platform::IDispatch*>(CreateAPIObject()));
  platform::FakeClock clock;
  platform::ScopedClock scoped(clock);
  TUserStatRecord delta;
  delta.receivedMessages = 1;
  delta.receivedBytes = 2048;
  clock.SetWall(platform::LocalDateTimeToUnix(Day(2023, 12, 31) + 0.5) * 1000000);
  AddUserStatistics("joe@local.test", joe, delta);
  AddUserStatistics("joe@local.test", joe, delta);
  clock.SetWall(platform::LocalDateTimeToUnix(Day(2024, 1, 1) + 0.5) * 1000000);
  AddUserStatistics("joe@local.test", joe, delta);
  auto call = [&](const char* member, const char* filter) {
    platform::Variant result;
    const std::vector<platform::Variant> args = {apitest::Str("2023/12/31"), apitest::Str("2024/01/01"),
                                                 apitest::Str(filter)};
    EXPECT_EQ(platform::InvokeByName(api.get(), member, platform::kInvokeMethodOrGet, args, &result),
              platform::S_OK);
    return apitest::Ansi(result);
  };
  const std::string total = call("GetUserStatistics", "JOE@local.test");
  EXPECT_EQ(total.substr(0, sizeof(kHeader) - 1), kHeader);
  EXPECT_NE(total.find("\r\nlocal.test,joe,3,6,0,0,0,0,"), std::string::npos) << total;
  EXPECT_NE(total.find("\r\n*,*,3,6,0,0,0,0,"), std::string::npos) << total;
  const std::string days = call("GetUserStatisticsDays", "*");
  EXPECT_NE(days.find("\r\nlocal.test,joe,2;1;,4;2;,0;0;,0;0;,0;0;,0;0;,"), std::string::npos) << days;
  EXPECT_NE(days.find("\r\n-,-,0,0,0,0,0,0,,,,0,0,,,\r\n*,*,3,6,0,0,0,0,"), std::string::npos) << days;
}

}  // namespace user_statistics_test
