// Domain records: storage in domain.cfg and the back end, the record cache,
// the checks (enabled, expiry, quota), and the rename and delete operations
// with their files, folders and service calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "DomainTestSupport.h"
#include "core/PipeUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "support/FakeService.h"

namespace {

using namespace domaintest;
using D = TDomainSettings;

// The free text serves as a label: the tests load a record and tell from it which version they
// were given.
TDomainSettings Record(const std::string& freeText) {
  TDomainSettings d;
  D::kFreeText.Set(d.bytes, freeText);
  return d;
}

std::string FreeText(const TDomainSettings& d) { return D::kFreeText.Get(d.bytes); }

// Local wall time as fake-clock microseconds (the tests run with TZ=UTC).
int64_t WallAt(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  platform::TDateTime t = 0;
  platform::TryEncodeDateTime({year, month, day, hour, minute, second, 0, 0}, t);
  // The date value counts days. The distance to the Unix epoch becomes seconds, is cast to a whole
  // number and then scaled, so one day after the epoch gives 86400 * 1000000.
  return int64_t((t - platform::kUnixEpochDays) * 86400.0) * 1000000;
}

// Rewrites a file in place (same file, same size) and puts its old
// modification time back: only the content differs.
void RewriteKeepingStamp(const std::string& path, const std::string& bytes) {
  // The time has to be read before the write, which changes it.
  const auto stamp = fs::last_write_time(path);
  // Truncating and writing keeps the same file. Replacing it by a rename would give it a new
  // identity, which the cache could notice.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::last_write_time(path, stamp);
}

class DomainRecords : public DomainStoreTest {
protected:
  std::string DomainFile(const std::string& domain) { return dir.Lx("config/" + domain + "/domain.cfg"); }
  std::string Loaded(const std::string& domain) {
    TDomainSettings d;
    // The buffer starts with bytes that are not zero, so that a load which leaves it untouched
    // cannot pass for an empty record.
    d.bytes.fill(0xAB);
    if (!LoadDomainByName(domain, d.bytes)) return "<none>";
    return FreeText(d);
  }
};

// Takes a record with text, whole, fractional and negative values to disk and back. The
// comparisons use all bytes of the record, not just the fields set here.
TEST_F(DomainRecords, StoredScrambledAndReadBack) {
  Install({"primary.test", "second.test"});
  TDomainSettings d = Record("free text");
  D::kDiskQuota.Set(d.bytes, 123456);
  D::kExpiryDate.Set(d.bytes, 39000.75);
  D::kMailboxRoot.Set(d.bytes, "roots\\second");
  D::kNumber1173.Set(d.bytes, -7);
  ASSERT_TRUE(WriteDomainRecord(d.bytes, 1, true, ""));
  EXPECT_EQ(testsupport::ReadWholeFile(DomainFile("second.test")), Scrambled(RecordBytes(d)));

  TDomainSettings back;
  ASSERT_TRUE(LoadDomainByIndex(back.bytes, 1));
  EXPECT_EQ(RecordBytes(back), RecordBytes(d));
  // The name is looked up without regard to case; an unknown one gives an empty root.
  EXPECT_EQ(GetDomainMailboxRoot("SECOND.test"), "roots\\second");
  EXPECT_EQ(GetDomainMailboxRoot("nothing.test"), "");

  // Nothing to read: false and a zero record.
  TDomainSettings none;
  // Filled first, so the zero bytes expected below can come only from the failed load.
  none.bytes.fill(0xAB);
  EXPECT_FALSE(LoadDomainByName("nothing.test", none.bytes));
  EXPECT_EQ(RecordBytes(none), std::string(kDomainSettingsSize, '\0'));
  EXPECT_FALSE(LoadDomainByIndex(none.bytes, 9));

  // Names that would leave the configuration folder are not read.
  dir.Put("escape.cfg/domain.cfg", Scrambled(RecordBytes(Record("outside"))));
  EXPECT_EQ(Loaded("../escape.cfg"), "<none>");
  EXPECT_EQ(Loaded(".."), "<none>");
}

TEST_F(DomainRecords, AShortFileFillsWhatItHolds) {
  Install({"primary.test"});
  TDomainSettings d;
  // Neighbouring bytes differ by 7, starting with 1, 8, 15, so data read at a shifted position
  // would not match.
  for (size_t i = 0; i < d.bytes.size(); ++i) d.bytes[i] = uint8_t(i * 7 + 1);
  // The file stops after 1000 bytes. The record has 1177, so the last 177 must come back as zero.
  PutRecord("primary.test", d, 1000);
  TDomainSettings back;
  ASSERT_TRUE(LoadDomainByName("primary.test", back.bytes));
  EXPECT_EQ(RecordBytes(back).substr(0, 1000), RecordBytes(d).substr(0, 1000));
  EXPECT_EQ(RecordBytes(back).substr(1000), std::string(177, '\0'));

  // An empty file still counts as a record: the load answers true with zero bytes, where a missing
  // file answers false.
  dir.Put("config/primary.test/domain.cfg", "");
  back.bytes.fill(0xAB);
  ASSERT_TRUE(LoadDomainByName("primary.test", back.bytes));
  EXPECT_EQ(RecordBytes(back), std::string(kDomainSettingsSize, '\0'));
}

// The host has no folder of its own; the mapping leads to second.test, and the record of that
// domain is returned.
TEST_F(DomainRecords, SubdomainHostNamesLoadTheirDomain) {
  dir.Put("config/subdomains.dat", "*.second.test=second.test\r\n");
  Install({"primary.test", "second.test"});
  PutRecord("second.test", Record("second"));
  EXPECT_EQ(Loaded("mail.second.test"), "second");
}

// The lines are tried from the top and the first that fits decides, with "*" fitting any name.
// That is why b.test gets 20 although its own line says 30.
TEST_F(DomainRecords, LookupDomainValueTakesTheFirstMatchingLine) {
  dir.Put("config/diskquot.dat",
          "# quotas in KB\r\n"
          "a.testx=5\r\n"
          "A.test=10 // the a domain\r\n"
          "*=20\r\n"
          "b.test=30\n");
  const std::string file = dir.Sys("config/diskquot.dat");
  // The name must match up to the sign: a.testx=5 is passed over for a.test. Case does not matter,
  // and the remark after // is not part of the value.
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {{"a.test", "10"}, {"A.TEST", "10"}, {"b.test", "20"}, {"c.test", "20"}, {"a.testx", "5"}};
  for (const Case& c : cases) {
    EXPECT_EQ(LookupDomainValue(file, c.name), c.value) << c.name;
  }
  EXPECT_EQ(LookupDomainInteger(file, "b.test"), 20);
  // A missing file reads as an empty value, and as 0 when a number is asked for.
  EXPECT_EQ(LookupDomainValue(dir.Sys("config/missing.dat"), "a.test"), "");
  EXPECT_EQ(LookupDomainInteger(dir.Sys("config/missing.dat"), "a.test"), 0);
}

TEST_F(DomainRecords, QuotaFromRecordOrDiskquotDat) {
  Install({"q.test"});
  // The message files in the folder and its subfolder add up to 600 + 400 = 1000 KB, or 1024000
  // bytes. Counting notes.txt would add 5000 and show in the reported size.
  dir.Put("mail/q.test/a.imap", std::string(600 * 1024, 'a'));
  dir.Put("mail/q.test/inbox/b.imap", std::string(400 * 1024, 'b'));
  dir.Put("mail/q.test/notes.txt", std::string(5000, 'n'));  // not a message file
  const int32_t exactly = 1000 * 1024;

  TDomainSettings d;
  // A record passed in is used as it stands, so nothing has to be stored for these first checks.
  D::kDiskQuota.Set(d.bytes, 1000);
  // No size can be -7, so the value shows whether the call has written to it.
  int32_t size = -7;
  EXPECT_FALSE(CheckDomainQuota("q.test", d.bytes.data(), &size)) << "1000 KB in a 1000 KB quota is over it";
  EXPECT_EQ(size, exactly);
  // The usage must be below the quota, not equal to it: 1024000 bytes pass against 1001 KB, which
  // is 1025024. The size may be left out by passing null.
  D::kDiskQuota.Set(d.bytes, 1001);
  EXPECT_TRUE(CheckDomainQuota("q.test", d.bytes.data(), nullptr));

  // The stored record, then diskquot.dat.
  D::kDiskQuota.Set(d.bytes, 1000);
  PutRecord("q.test", d);
  EXPECT_FALSE(CheckDomainQuota("q.test", nullptr, nullptr));
  // A stored quota of 0 sets no limit, so from here on diskquot.dat is asked.
  PutRecord("q.test", TDomainSettings{});
  struct Case {
    const char* file;
    bool within;
  } cases[] = {
      {"*=1000\r\n", false},
      {"q.test=5000\r\n*=1000\r\n", true},
      {"*=1000\r\nq.test=5000\r\n", false},  // "*=" before the domain's own line wins
      {"other.test=1\r\n", true},             // no quota at all
  };
  // The size is reset in each round, so the check after the loop sees what the last case left, the
  // one without a quota.
  for (const Case& c : cases) {
    dir.Put("config/diskquot.dat", c.file);
    size = -7;
    EXPECT_EQ(CheckDomainQuota("q.test", nullptr, &size), c.within) << c.file;
  }
  EXPECT_EQ(size, -7) << "without a quota the size is not reported";

  // One byte less fits.
  dir.Put("config/diskquot.dat", "*=1000\r\n");
  // The total is now 1023999 bytes, one below the quota of 1024000.
  dir.Put("mail/q.test/inbox/b.imap", std::string(400 * 1024 - 1, 'b'));
  EXPECT_TRUE(CheckDomainQuota("q.test", nullptr, &size));
  EXPECT_EQ(size, exactly - 1);
}

// The time of day in the expiry date does not count. The domain works through the whole day and
// stops with the next one.
TEST_F(DomainRecords, ADomainWorksOnItsExpiryDay) {
  platform::FakeClock clock(WallAt(2024, 5, 10, 10));
  platform::ScopedClock scoped(clock);
  Install({"primary.test", "ex.test"});
  platform::TDateTime day = 0;
  ASSERT_TRUE(platform::TryEncodeDate(2024, 5, 10, day));
  TDomainSettings d;
  D::kExpires.Set(d.bytes, true);
  // Three quarters of a day is 18:00, yet the check at 23:59:59 of that day must still pass.
  D::kExpiryDate.Set(d.bytes, day + 0.75);
  PutRecord("ex.test", d);
  EXPECT_TRUE(IsDomainUnexpired("ex.test"));
  clock.SetWall(WallAt(2024, 5, 10, 23, 59, 59));
  EXPECT_TRUE(IsDomainUnexpired("ex.test"));
  clock.SetWall(WallAt(2024, 5, 11, 0, 0, 1));
  EXPECT_FALSE(IsDomainUnexpired("ex.test"));

  // The date is already past at this point, so the result depends on the switch alone.
  D::kExpires.Set(d.bytes, false);
  PutRecord("ex.test", d);
  EXPECT_TRUE(IsDomainUnexpired("ex.test"));
  D::kExpires.Set(d.bytes, true);
  D::kExpiryDate.Set(d.bytes, 0);
  PutRecord("ex.test", d);
  EXPECT_TRUE(IsDomainUnexpired("ex.test")) << "no date: no expiry";
  // A name without a record has no expiry date and counts as unexpired.
  EXPECT_TRUE(IsDomainUnexpired("nothing.test"));
}

// An unknown name falls back to entry 0 for this question. While the primary domain has no record
// both are enabled; once its record is disabled, the unknown name is disabled with it.
TEST_F(DomainRecords, UnknownNamesAnswerForThePrimaryDomainWhenEnabledIsAsked) {
  Install({"primary.test", "second.test"});
  EXPECT_TRUE(IsDomainEnabled("nothing.test")) << "no record: enabled";
  TDomainSettings off;
  D::kDisabled.Set(off.bytes, true);
  PutRecord("primary.test", off);
  // A zero record is an enabled one, so second.test shows that the primary domain's setting does
  // not spread to listed domains.
  PutRecord("second.test", TDomainSettings{});
  EXPECT_FALSE(IsDomainEnabled("nothing.test"));
  EXPECT_FALSE(IsDomainEnabled("primary.test"));
  EXPECT_TRUE(IsDomainEnabled("second.test"));
}

// ---- The record cache

TEST_F(DomainRecords, FileModeCacheFollowsTheFile) {
  Install({"primary.test"});
  const std::string file = DomainFile("primary.test");
  PutRecord("primary.test", Record("first"));
  // The first load puts the record into the cache, together with what is needed to recognise the
  // file again.
  EXPECT_EQ(Loaded("primary.test"), "first");

  // Same time, size and file: the cached copy answers.
  RewriteKeepingStamp(file, Scrambled(RecordBytes(Record("other"))));
  EXPECT_EQ(Loaded("primary.test"), "first");

  // Half a second later, well within one DOS time step: read again.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::milliseconds(500));
  EXPECT_EQ(Loaded("primary.test"), "other");

  // Another size with the old time: read again.
  const auto stamp = fs::last_write_time(file);
  // The first 100 bytes still hold the label. The old time is restored below, so the size is what
  // gives the change away.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << Scrambled(RecordBytes(Record("short"))).substr(0, 100);
  fs::last_write_time(file, stamp);
  EXPECT_EQ(Loaded("primary.test"), "short");

  // A record written here is read back at once, however close in time.
  for (const char* text : {"saved 1", "saved 2", "saved 3"}) {
    // These files are equal in size and may be written within one step of the file clock.
    // Comparing stamps alone could miss a change, so the write itself has to take care of the
    // cached copy.
    ASSERT_TRUE(WriteDomainRecord(Record(text).bytes, 0, false, ""));
    EXPECT_EQ(Loaded("primary.test"), text);
  }

  // The file gone: not found.
  fs::remove(file);
  // A cached copy must not answer for a file that no longer exists.
  EXPECT_EQ(Loaded("primary.test"), "<none>");
}

// The same rewrite with an unchanged stamp that goes unnoticed with the cache on is seen here,
// because nothing is kept between two loads.
TEST_F(DomainRecords, CachesOffReadTheFileEveryTime) {
  kCachesOff.Set(Rec(), true);
  Install({"primary.test"});
  PutRecord("primary.test", Record("first"));
  EXPECT_EQ(Loaded("primary.test"), "first");
  RewriteKeepingStamp(DomainFile("primary.test"), Scrambled(RecordBytes(Record("other"))));
  EXPECT_EQ(Loaded("primary.test"), "other");
}

TEST_F(DomainRecords, CacheLimitEvictsTheLeastRecentlyUsed) {
  platform::FakeClock clock(WallAt(2024, 5, 10, 10));
  platform::ScopedClock scoped(clock);
  kCacheLimit.Set(Rec(), 2);
  Install({"lru-a.test", "lru-b.test", "lru-c.test"});
  // The label names the version and the domain, so both a stale record and a mixed-up one would
  // show.
  for (const char* n : {"lru-a.test", "lru-b.test", "lru-c.test"}) PutRecord(n, Record(std::string("old ") + n));

  EXPECT_EQ(Loaded("lru-a.test"), "old lru-a.test");
  // The clock is moved between loads so that each use has a time of its own and the oldest is
  // never in doubt.
  clock.Advance(4000000);
  EXPECT_EQ(Loaded("lru-b.test"), "old lru-b.test");
  clock.Advance(4000000);
  EXPECT_EQ(Loaded("lru-a.test"), "old lru-a.test");  // a hit: a is used again
  clock.Advance(4000000);
  EXPECT_EQ(Loaded("lru-c.test"), "old lru-c.test");  // at the limit: b goes
  clock.Advance(4000000);

  // Content changes but the stamps do not: a record still in the cache answers "old", one that has
  // to be read answers "new".
  for (const char* n : {"lru-a.test", "lru-b.test"})
    RewriteKeepingStamp(DomainFile(n), Scrambled(RecordBytes(Record(std::string("new ") + n))));
  // The order of these two checks matters. The cache holds a and c at this point; asking for b
  // first would push out a, which was used before c.
  EXPECT_EQ(Loaded("lru-a.test"), "old lru-a.test") << "still cached";
  EXPECT_EQ(Loaded("lru-b.test"), "new lru-b.test") << "evicted, read again";
}

// In this mode a cached record is judged by its age since the last use and not by the file. Each
// hit starts the thirty seconds again.
TEST_F(DomainRecords, StorageModeTwoCacheLivesThirtySecondsFromItsLastUse) {
  platform::FakeClock clock(WallAt(2024, 5, 10, 10));
  platform::ScopedClock scoped(clock);
  kStorageMode.Set(Rec(), 2);
  UseFakeBackEnd("");  // a back end without domains: the list comes from the files
  Install({"mode2.test"});
  // This has to come after Install. Set earlier, the back end's own list would have replaced the
  // one from the files.
  setenv("TOLVANE_FAKEDB_DOMAINS", "in-db.test", 1);  // mode2.test is not there: its file answers
  PutRecord("mode2.test", Record("file 1"));

  EXPECT_EQ(Loaded("mode2.test"), "file 1");
  const std::vector<std::string> oneCall = {"DBGetDomain\tmode2.test\trecord"};
  // The back end was asked once and did not have the domain, so the file answered and its record
  // went into the cache.
  EXPECT_EQ(BackEndCalls({"DBGetDomain"}), oneCall);
  // A change of the file does not matter in this mode.
  PutRecord("mode2.test", Record("file 2"));
  // The hits lie 20, 45 and 74 seconds after the first load, but each is less than 30 after the
  // one before. A lifetime counted from the first load would fail at the second step.
  for (int64_t step : {20, 25, 29}) {
    clock.Advance(step * 1000000);
    EXPECT_EQ(Loaded("mode2.test"), "file 1") << "a hit after " << step << " s";
  }
  EXPECT_EQ(BackEndCalls({"DBGetDomain"}), oneCall);
  // Now 31 seconds have passed since the last hit, so the back end is asked again and the changed
  // file is read.
  clock.Advance(31 * 1000000);
  EXPECT_EQ(Loaded("mode2.test"), "file 2");
  EXPECT_EQ(BackEndCalls({"DBGetDomain"}).size(), 2u);

  // A record of the back end is not cached; a write goes to both.
  EXPECT_EQ(Loaded("in-db.test"), "db:in-db.test");
  EXPECT_EQ(Loaded("in-db.test"), "db:in-db.test");
  // Two loads of in-db.test made two more calls, 2 + 2 = 4. With a cached record there would have
  // been three.
  EXPECT_EQ(BackEndCalls({"DBGetDomain"}).size(), 4u);
  ASSERT_TRUE(WriteDomainRecord(Record("written").bytes, 0, false, ""));
  // The back end gets the record, and the check below shows that domain.cfg is written as well.
  EXPECT_EQ(BackEndCalls({"DBSetDomain"}), std::vector<std::string>{"DBSetDomain\tmode2.test\trecord"});
  EXPECT_EQ(testsupport::ReadWholeFile(DomainFile("mode2.test")), Scrambled(RecordBytes(Record("written"))));
}

// ---- Rename and delete

// remote.cfg records with the given domain fields.
std::string RemoteFile(const std::vector<std::string>& domains) {
  std::string file;
  for (size_t i = 0; i < domains.size(); ++i) {
    // A record has 1828 bytes; all but the account text and the domain stay zero.
    std::string rec(1828, '\0');
    // The span refers to the bytes of rec itself, so setting a field through it changes the
    // string.
    platform::RecordSpan span(reinterpret_cast<uint8_t*>(rec.data()), rec.size());
    platform::ShortStringField{0, 63}.Set(span, "account " + std::to_string(i));
    platform::ShortStringField{1182, 63}.Set(span, domains[i]);
    // Each record is scrambled by itself and then appended, so one can be rewritten without
    // touching its neighbours.
    file += Scrambled(rec);
  }
  return file;
}

class DomainRename : public DomainRecords {
protected:
  // Builds a whole domain for the tests to move: settings, a binding, a nested list folder, mail
  // in two levels and remote accounts. Each test calls Install itself, after its own preparations.
  void SetUp() override {
    DomainRecords::SetUp();
    platform::RecordSpan rec = Rec();
    // This text and the next turn up again as the user and password of the LoginUser call.
    platform::ShortStringField{26710, 127}.Set(rec, "gwadmin");
    platform::ShortStringField{26838, 127}.Set(rec, "gwpass");
    dir.Put("config/old.test/users.cfg", "accounts");
    dir.Put("config/old.test/bind.dat", "192.0.2.44\r\n");
    dir.Put("config/old.test/lists/members.txt", "a@old.test\r\n");
    dir.Put("mail/old.test/a.imap", "message a");
    dir.Put("mail/old.test/inbox/b.imap", "message b");
    // Old.Test differs in case only. It is there to show which spellings the rename replaces.
    dir.Put("config/remote.cfg", RemoteFile({"old.test", "other.test", "Old.Test", "old.test"}));
    PutRecord("old.test", Record("old record"));
    fs::create_directories(dir.Lx("run"));
    // The fake service is started on the same folder, which is how the calls find it.
    setenv("TOLVANE_RUNDIR", dir.Lx("run").c_str(), 1);
  }

  // Checks the traces of a finished rename: the list, the index, both folder trees, the record and
  // the remote accounts.
  void ExpectRenamed() {
    EXPECT_EQ(Names(), (std::vector<std::string>{"primary.test", "new.test"}));
    EXPECT_EQ(FindDomainIndex("old.test"), -1);
    EXPECT_FALSE(fs::exists(dir.Lx("config/old.test")));
    EXPECT_FALSE(fs::exists(dir.Lx("mail/old.test")));
    EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("config/new.test/users.cfg")), "accounts");
    // Folders move with their files as they are. The address inside the member list still names
    // the old domain.
    EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("config/new.test/lists/members.txt")), "a@old.test\r\n");
    EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("mail/new.test/inbox/b.imap")), "message b");
    EXPECT_EQ(Loaded("new.test"), "old record");
    // The first and last records match exactly and are rewritten. Old.Test keeps its spelling, and
    // the account texts must come through unchanged.
    EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("config/remote.cfg")),
              RemoteFile({"new.test", "other.test", "Old.Test", "new.test"}));
  }

  // The rename runs under the global lock, which is released when the function returns.
  bool Rename(const std::string& from, const std::string& to) {
    TGlobalLockGuard lock(0);
    return RenameDomainData(from, to);
  }
};

TEST_F(DomainRename, MovesFoldersRecordsAndTellsTheGroupwareService) {
  // The service must be running before the rename. Its reply to the login provides the session
  // that the later calls have to carry.
  testsupport::FakeService groupware(dir.Lx("run"), {"HalvorenCalendar"}, {"--reply", "LoginUser=sess-1"});
  ASSERT_TRUE(groupware.Started()) << groupware.Error();
  Install({"primary.test", "old.test"});
  ASSERT_TRUE(Rename("old.test", "new.test"));
  ExpectRenamed();
  std::vector<std::string> lines = groupware.WaitForLines(3);
  ASSERT_EQ(lines.size(), 3u);
  // A search limited to position 0 that returns 0 means the line begins with this text. What
  // follows the last semicolon is left open.
  EXPECT_EQ(lines[0].rfind("HalvorenCalendar call 4105 LoginUser;gwadmin;gwpass;", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("HalvorenCalendar call 4105 RenameDomain;sess-1;old.test;new.test;", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("HalvorenCalendar call 4105 LogoutUser;sess-1;", 0), 0u) << lines[2];
}

// Without a session there is nobody to rename or log out for, so the login stays the single call.
// With the switch set, even the login is left out.
TEST_F(DomainRename, NoSessionNoRenameCallAndGroupwareOffNoCallAtAll) {
  testsupport::FakeService groupware(dir.Lx("run"), {"HalvorenCalendar"}, {"--reply", "LoginUser="});
  ASSERT_TRUE(groupware.Started()) << groupware.Error();
  Install({"primary.test", "old.test"});
  NotifyGroupwareDomainRename("a.test", "b.test");
  ServerSettings().Set(kGroupwareSwitch, uint8_t(1));
  NotifyGroupwareDomainRename("a.test", "b.test");
  std::string reply;
  // The marker is sent last. Had either notification made a further call, that call would be the
  // second line and not this one.
  CallGroupWareServiceFunction(reply, "Marker");  // ends what the service gets
  const std::vector<std::string> lines = groupware.WaitForLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("HalvorenCalendar call 4105 LoginUser;", 0), 0u) << "the login only: " << lines[0];
  EXPECT_EQ(lines[1].rfind("HalvorenCalendar call 4105 Marker;", 0), 0u) << "nothing with groupware off";
}

// Folder renames fail as they would between two file systems.
int g_realRenameCalls = 0;
// The table takes a plain function, which cannot carry state of its own, so the real rename is
// kept here for it.
int (*g_realRename)(const char*, const char*) = nullptr;
// A folder gets the error that two file systems would give, while a file goes to the real call.
// This forces the path that copies a folder and then removes the source.
int CrossDeviceRename(const char* from, const char* to) {
  std::error_code ec;
  // The status is taken without following links, so a link to a folder counts as a file here.
  if (fs::is_directory(fs::symlink_status(from, ec))) {
    errno = EXDEV;
    return -1;
  }
  ++g_realRenameCalls;
  return g_realRename(from, to);
}

TEST_F(DomainRename, FolderMovesWorkAcrossFileSystems) {
  Install({"primary.test", "old.test"});
  // The real function has to be saved before the table is changed; afterwards the table would give
  // back the replacement.
  g_realRename = platform::FileSyscallTable().rename;
  platform::FileSyscallTable().rename = CrossDeviceRename;
  // Taken before the move, because the source is gone afterwards.
  const auto stamp = fs::last_write_time(dir.Lx("mail/old.test/a.imap"));
  ASSERT_TRUE(Rename("old.test", "new.test"));
  // The table is shared by the whole process, so the real calls are put back before anything else
  // uses files.
  platform::ResetFileSyscalls();
  ExpectRenamed();
  EXPECT_EQ(fs::last_write_time(dir.Lx("mail/new.test/a.imap")), stamp) << "copies keep their time";
}

TEST_F(DomainRename, AFolderThatCannotBeCopiedWholeStaysWhereItWas) {
  testsupport::TempDir outside("tolvane-outside");
  outside.Put("keep.txt", "outside");
  // A link inside the mail folder that leads out of the test's own tree: the copy must not follow
  // it, and the clean-up must not delete through it.
  fs::create_directory_symlink(outside.path(), dir.Lx("mail/old.test/linked"));
  Install({"primary.test", "old.test"});
  g_realRename = platform::FileSyscallTable().rename;
  platform::FileSyscallTable().rename = CrossDeviceRename;
  // The result is not checked here. What matters is that no mail is lost, so the test looks at the
  // files that remain.
  Rename("old.test", "new.test");
  platform::ResetFileSyscalls();
  // The link is not copied, so the source is kept whole.
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("mail/old.test/a.imap")), "message a");
  EXPECT_TRUE(fs::is_symlink(dir.Lx("mail/old.test/linked")));
  EXPECT_EQ(testsupport::ReadWholeFile(outside.Lx("keep.txt")), "outside");
}

// With the back end in use, the rename makes two calls there, first for the domain and then for
// the challenge store. The answer of the second becomes the result.
TEST_F(DomainRename, TheBackEndStepsDecideTheResult) {
  kStorageMode.Set(Rec(), 2);
  UseFakeBackEnd("");
  Install({"primary.test", "old.test"});
  ASSERT_TRUE(Rename("old.test", "new.test"));
  EXPECT_EQ(BackEndCalls({"DBRenameDomain", "DBChallengeRenameDomain"}),
            (std::vector<std::string>{"DBRenameDomain\told.test\tnew.test",
                                      "DBChallengeRenameDomain\tspam\\antispam.db;;;;7;3\told.test\tnew.test"}));
  // The fake back end takes its answers from the environment, "0" standing for a failed call.
  setenv("TOLVANE_FAKEDB_RESULT_DBRenameDomain", "0", 1);
  EXPECT_TRUE(Rename("new.test", "third.test")) << "the challenge store's answer comes last";
  setenv("TOLVANE_FAKEDB_RESULT_DBChallengeRenameDomain", "0", 1);
  EXPECT_FALSE(Rename("third.test", "fourth.test"));
  // Both variables belong to the process and would otherwise reach later tests.
  unsetenv("TOLVANE_FAKEDB_RESULT_DBRenameDomain");
  unsetenv("TOLVANE_FAKEDB_RESULT_DBChallengeRenameDomain");
  // The last rename reported failure, yet the list already has the new name: a false result does
  // not mean that nothing was changed.
  EXPECT_EQ(GetDomainNameByIndex(1), "fourth.test");
}

// Which fields hold a path depends on the account type in byte 0. Each row sets one field at its
// offset and says what the rename makes of it.
TEST(DomainPaths, AccountPathFieldsFollowTheDomain) {
  struct Field {
    size_t offset;
    size_t capacity;
  };
  struct Case {
    uint8_t type;
    Field field;
    std::string before;
    std::string after;
  };
  // 9 + 118 = 127 characters fill the field. The new name is as long as the old, so nothing is cut
  // off.
  const std::string longPath = "old.test\\" + std::string(118, 'p');  // 127 characters
  // A path changes only where it begins with the exact old name and a backslash, so old.testing
  // and OLD.TEST stay. At offset 1032 each part of a list is looked at, and type 7 gains a closing
  // semicolon; at 2065 the second path stays as it was.
  const std::vector<Case> cases = {
      {0, {1028, 127}, "old.test\\john\\", "new.test\\john\\"},
      {0, {1028, 127}, "mail\\old.test\\john\\", "mail\\old.test\\john\\"},
      {0, {1028, 127}, "old.testing\\john\\", "old.testing\\john\\"},
      {0, {1028, 127}, "OLD.TEST\\john\\", "OLD.TEST\\john\\"},
      {0, {1028, 127}, longPath, ("new.test\\" + std::string(118, 'p')).substr(0, 127)},
      {1, {774, 255}, "old.test\\members.txt;opt", "new.test\\members.txt;opt"},
      {1, {1032, 255}, "old.test\\a.txt;old.test\\b.txt", "new.test\\a.txt;new.test\\b.txt"},
      {6, {1032, 255}, "x\\a.txt;old.test\\b.txt", "x\\a.txt;new.test\\b.txt"},
      {7, {1032, 255}, "old.test\\a.txt", "new.test\\a.txt;"},
      {7, {1289, 255}, "old.test\\header.txt", "new.test\\header.txt"},
      {1, {1545, 255}, "old.test\\footer.txt", "new.test\\footer.txt"},
      {6, {2065, 255}, "old.test\\help.txt;old.test\\report.txt", "new.test\\help.txt;old.test\\report.txt"},
      {3, {1304, 255}, "old.test\\cf.dat", "new.test\\cf.dat"},
      {3, {2072, 255}, "old.test\\note.txt", "new.test\\note.txt"},
      {4, {1030, 255}, "old.test\\filter.exe", "new.test\\filter.exe"},
      {4, {773, 255}, "old.test\\cf.dat", "new.test\\cf.dat"},
      {5, {516, 255}, "old.test\\catalog.dat", "new.test\\catalog.dat"},
      {2, {516, 255}, "old.test\\program.exe", "old.test\\program.exe"},
      {0, {516, 127}, "old.test\\login", "old.test\\login"},  // not a path field of a user
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " @" + std::to_string(c.field.offset) + " " + c.before);
    // All other fields are zero, so a change reported by the call must come from the one set here.
    std::vector<uint8_t> account(kUserSettingsSize, 0);
    account[0] = c.type;
    const platform::ShortStringField field{c.field.offset, c.field.capacity};
    field.Set(account, c.before);
    // The return value tells whether anything was changed, so a row with equal texts expects
    // false.
    EXPECT_EQ(RewriteAccountDomainPaths(account, "old.test", "new.test"), c.after != c.before);
    EXPECT_EQ(field.Get(account), c.after);
  }
  EXPECT_EQ(ReplaceDomainPathPrefix("old.test\\x", "old.test", "n.test"), "n.test\\x");
  // The name without a backslash after it is no path prefix. In the next line an empty old name
  // must not match either, although the text begins with a backslash.
  EXPECT_EQ(ReplaceDomainPathPrefix("old.test", "old.test", "n.test"), "old.test");
  EXPECT_EQ(ReplaceDomainPathPrefix("\\x", "", "n.test"), "\\x");
}

TEST_F(DomainRecords, DeleteRemovesTheConfigurationFolderButNotWhatLinksPointAt) {
  testsupport::TempDir outside("tolvane-outside");
  outside.Put("keep.txt", "outside");
  Install({"primary.test", "gone.test"});
  PutRecord("gone.test", Record("gone"));
  dir.Put("config/gone.test/users.cfg", "accounts");
  // The link stands inside the folder to be deleted. It has to go as a link, leaving the files
  // behind it alone.
  fs::create_directory_symlink(outside.path(), dir.Lx("config/gone.test/linked"));
  // This load also brings the record into the cache, so the last check shows that no copy outlives
  // the folder.
  EXPECT_EQ(Loaded("gone.test"), "gone");
  {
    // The lock is held for the deletion alone; the block ends before the checks.
    TGlobalLockGuard lock(0);
    EXPECT_TRUE(DeleteDomainData(1, "admin"));
  }
  EXPECT_FALSE(fs::exists(dir.Lx("config/gone.test")));
  EXPECT_EQ(testsupport::ReadWholeFile(outside.Lx("keep.txt")), "outside");
  EXPECT_EQ(Names(), (std::vector<std::string>{"primary.test", "gone.test"})) << "the list entry is the caller's";
  EXPECT_EQ(Loaded("gone.test"), "<none>");
}

}  // namespace
