// The remote-account store on a configuration folder of its own: record
// counts and indexes, appends and refused indexes, the per-record
// scrambling, deletes with their side files, failures that must leave
// remote.cfg whole, and side-file bases that stay inside the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "FailingWrite.h"
#include "core/CommandUnit.h"
#include "core/RemoteAccountUnit.h"
#include "core/StructureUnit.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using R = TRASettings;
using syscalltest::FailingWrite;

// While set, each rename made through the syscall table fails with EIO. It is atomic because it
// may be read from other threads than the one that sets it, and TearDown clears it so that a test
// ending early does not pass the failure on.
std::atomic<bool> g_failRename{false};
using RenameFn = int (*)(const char*, const char*);
RenameFn g_remoteRealRename = nullptr;
int MaybeFailingRename(const char* from, const char* to) {
  if (g_failRename) {
    errno = EIO;
    return -1;
  }
  return g_remoteRealRename(from, to);
}

// A record whose every byte is set (the unused blocks included), with the
// given account text, domain and side-file base.
TRASettings MakeRecord(const std::string& account, const std::string& domain = "",
                       const std::string& base = "", unsigned seed = 1) {
  // Noise goes in first and the three fields over it, so bytes lost or zeroed anywhere in a record
  // show up in a whole-record compare. The same arguments give the same record again, which lets
  // tests rebuild an expected record instead of keeping it.
  TRASettings rec;
  const std::string noise = testsupport::RandomBytes(kRemoteAccountSize, seed);
  std::memcpy(rec.bytes.data(), noise.data(), noise.size());
  R::kAccountText.Set(rec.bytes, account);
  R::kDomain.Set(rec.bytes, domain);
  R::kSideFileBase.Set(rec.bytes, base);
  return rec;
}

// Works on a copy, so the caller's record stays plain. The last argument is 0 for each record, so
// a record gives the same bytes wherever it sits, and an expected remote.cfg is these strings
// joined.
std::string ScrambledRecord(const TRASettings& rec) {
  std::string bytes(reinterpret_cast<const char*>(rec.bytes.data()), rec.bytes.size());
  ScrambleRecord(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), 0);
  return bytes;
}

class RemoteAccounts : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    fs::create_directories(dir.Lx("config"));
    SetConfigDir(dir.Sys("config/"));
    // Must come before the next line: saved afterwards, the pointer would be MaybeFailingRename
    // itself, which would then call itself without end.
    g_remoteRealRename = platform::FileSyscallTable().rename;
    platform::FileSyscallTable().rename = MaybeFailingRename;
  }
  void TearDown() override {
    // Undoes the rename hook, and any write hook a test put in, even when a failed ASSERT left the
    // test early.
    platform::ResetFileSyscalls();
    g_failRename = false;
    SetRemoteAccountBaseMakerForTest(nullptr);
    SetConfigDir("");
  }

  std::string File() const { return dir.Lx("config/remote.cfg"); }
  std::string Stored() const { return testsupport::ReadWholeFile(File()); }
  // Files left in the configuration folder (names only).
  std::vector<std::string> ConfigEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.Lx("config"))) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting makes the list comparable with an expected
    // one.
    std::sort(names.begin(), names.end());
    return names;
  }
  void PutSideFiles(const std::string& rel) const {
    // One of the suffixes is empty, so the base file itself is among those made. Five files come
    // of it, which together with remote.cfg explains the 6 entries the failure tests count.
    for (const char* suffix : kRemoteSideFileSuffixes) dir.Put(rel + suffix, "side");
  }
  bool AnySideFile(const std::string& rel) const {
    for (const char* suffix : kRemoteSideFileSuffixes)
      if (fs::exists(dir.Lx(rel + suffix))) return true;
    return false;
  }

  // The fixture is built anew for each test, so every test starts without a remote.cfg.
  testsupport::TempDir dir{"tolvane-remote"};
};

TEST_F(RemoteAccounts, ReadAnswersTheCountOnlyForAnIndexBelowIt) {
  const TRASettings a = MakeRecord("first", "", "", 1), b = MakeRecord("second", "", "", 2);
  // The four bytes of "tail" are less than a record, so the count must round down: 3660 / 1828
  // gives 2.
  dir.Put("config/remote.cfg", ScrambledRecord(a) + ScrambledRecord(b) + "tail");  // 3656 bytes and a partial record
  EXPECT_EQ(RemoteAccountCount(), 2);
  struct Case {
    int32_t index;
    int32_t result;
  };
  // 2 is the first index past the end. -1 asks for an append when writing but names no record when
  // reading.
  for (const Case& c : {Case{0, 2}, Case{1, 2}, Case{2, 0}, Case{-1, 0}, Case{INT32_MIN, 0}, Case{INT32_MAX, 0}}) {
    TRASettings got;
    // A marker value, so that a refused read which still wrote to the start of the buffer is
    // noticed.
    got.bytes.fill(0xEE);
    EXPECT_EQ(ReadRemoteAccount(got.bytes, c.index), c.result) << c.index;
    if (c.result) {
      EXPECT_EQ(got.bytes, (c.index == 0 ? a : b).bytes) << c.index;
    } else {
      EXPECT_EQ(got.bytes[0], 0xEE) << "an index that is no record leaves the buffer";
    }
  }
  fs::remove(File());
  TRASettings got;
  // A missing file reads as an empty store: the count is 0, so even index 0 is no record.
  EXPECT_EQ(ReadRemoteAccount(got.bytes, 0), 0);
  EXPECT_EQ(RemoteAccountCount(), 0);
}

TEST_F(RemoteAccounts, EveryRecordIsScrambledFromItsOwnFirstByte) {
  const TRASettings rec = MakeRecord("same");
  ASSERT_TRUE(WriteRemoteAccount(rec.bytes, -1));  // creates remote.cfg
  ASSERT_TRUE(WriteRemoteAccount(rec.bytes, -1));
  ASSERT_TRUE(WriteRemoteAccount(rec.bytes, 2));  // index == count appends too
  // Three equal blocks show that the scrambling starts over with each record; were it carried on
  // through the file, the second and third could differ from the first.
  EXPECT_EQ(Stored(), ScrambledRecord(rec) + ScrambledRecord(rec) + ScrambledRecord(rec));
  // The unused blocks come back byte for byte.
  TRASettings back;
  ASSERT_EQ(ReadRemoteAccount(back.bytes, 2), 3);
  EXPECT_EQ(back.bytes, rec.bytes);
}

TEST_F(RemoteAccounts, WriteRefusesAnIndexOutsideTheRecordsAndChangesNothing) {
  // With a missing file only -1 and 0 may create it.
  for (int32_t index : {1, -2, 5}) {
    EXPECT_FALSE(WriteRemoteAccount(MakeRecord("x").bytes, index)) << index;
    EXPECT_FALSE(fs::exists(File())) << index;
  }
  // With no file the count is 0, so index 0 equals the count and appends.
  ASSERT_TRUE(WriteRemoteAccount(MakeRecord("one").bytes, 0));
  const std::string before = Stored();
  // The count is now 1. Indexes 1 and -1 are left out because both would append; 2 is the first
  // one refused.
  for (int32_t index : {2, 3, -2, INT32_MIN, INT32_MAX}) {
    EXPECT_FALSE(WriteRemoteAccount(MakeRecord("x").bytes, index)) << index;
    EXPECT_EQ(Stored(), before) << index;
  }
  ASSERT_TRUE(WriteRemoteAccount(MakeRecord("two").bytes, 0));  // replaces in place
  EXPECT_EQ(Stored(), ScrambledRecord(MakeRecord("two")));
}

TEST_F(RemoteAccounts, DeleteRemovesTheRecordAndThenItsSideFiles) {
  fs::create_directories(dir.Lx("config/d.test"));
  PutSideFiles("config/d.test/remote.a.0A.dat");
  PutSideFiles("config/d.test/remote.b.0B.dat");
  // The stored base uses a backslash and is relative to the configuration folder, while the files
  // above were made with Linux paths; the delete has to map one to the other.
  const TRASettings a = MakeRecord("a", "d.test", "d.test\\remote.a.0A.dat", 1);
  const TRASettings b = MakeRecord("b", "d.test", "d.test\\remote.b.0B.dat", 2);
  dir.Put("config/remote.cfg", ScrambledRecord(a) + ScrambledRecord(b));

  // An index that is no record copies every record and succeeds.
  for (int32_t index : {5, -1, 2}) {
    EXPECT_TRUE(DeleteRemoteAccount(index)) << index;
    EXPECT_EQ(Stored(), ScrambledRecord(a) + ScrambledRecord(b)) << index;
  }
  EXPECT_TRUE(DeleteRemoteAccount(0));
  // The second record has moved up to index 0, which is why the next delete passes 0 again.
  EXPECT_EQ(Stored(), ScrambledRecord(b));
  EXPECT_FALSE(AnySideFile("config/d.test/remote.a.0A.dat"));
  EXPECT_TRUE(fs::exists(dir.Lx("config/d.test/remote.b.0B.dat.rules.dat")));

  // The last record: remote.cfg goes too, and no temporary file stays.
  EXPECT_TRUE(DeleteRemoteAccount(0));
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_FALSE(AnySideFile("config/d.test/remote.b.0B.dat"));
  // The domain folder stays, although its last side file is gone.
  EXPECT_EQ(ConfigEntries(), std::vector<std::string>{"d.test"});
  // Without remote.cfg a delete fails.
  EXPECT_FALSE(DeleteRemoteAccount(0));
}

TEST_F(RemoteAccounts, AFailedReplaceKeepsRemoteCfgAndTheSideFiles) {
  PutSideFiles("config/remote.a.01.dat");
  const TRASettings a = MakeRecord("a", "", "remote.a.01.dat", 1), b = MakeRecord("b", "", "", 2);
  dir.Put("config/remote.cfg", ScrambledRecord(a) + ScrambledRecord(b));
  // Set after remote.cfg is in place and cleared right after the delete, so the failure hits that
  // one call.
  g_failRename = true;
  // The record is still in remote.cfg after the failed rename, so its side files must remain too;
  // this is why they may go only once the replace has succeeded.
  EXPECT_FALSE(DeleteRemoteAccount(0));
  g_failRename = false;
  EXPECT_EQ(Stored(), ScrambledRecord(a) + ScrambledRecord(b));
  EXPECT_TRUE(fs::exists(dir.Lx("config/remote.a.01.dat.hdr")));
  EXPECT_EQ(ConfigEntries().size(), 6u) << "no temporary file is left";
}

TEST_F(RemoteAccounts, AFailedCopyKeepsRemoteCfgAndLeavesNoTemporaryFile) {
  PutSideFiles("config/remote.a.01.dat");
  const TRASettings a = MakeRecord("a", "", "remote.a.01.dat", 1), b = MakeRecord("b", "", "", 2);
  dir.Put("config/remote.cfg", ScrambledRecord(a) + ScrambledRecord(b));
  const auto realWrite = platform::FileSyscallTable().write;
  // Here the failure comes earlier than in the rename test: the new contents cannot be written at
  // all. Both a delete and a replace in place are tried, and neither may have altered remote.cfg
  // by then.
  platform::FileSyscallTable().write = FailingWrite;  // a full disk
  EXPECT_FALSE(DeleteRemoteAccount(0));
  EXPECT_FALSE(WriteRemoteAccount(b.bytes, 0));
  platform::FileSyscallTable().write = realWrite;
  EXPECT_EQ(Stored(), ScrambledRecord(a) + ScrambledRecord(b));
  EXPECT_TRUE(fs::exists(dir.Lx("config/remote.a.01.dat")));
  EXPECT_EQ(ConfigEntries().size(), 6u);
}

TEST_F(RemoteAccounts, ABaseOutsideTheFolderIsNeverTouchedButTheRecordGoes) {
  testsupport::TempDir outside("tolvane-remote-out");
  outside.Put("victim.dat", "keep");
  outside.Put("victim.dat.hdr", "keep");
  dir.Put("victim.dat", "keep");
  // The first and third both lead to victim.dat one level above config; the third first steps into
  // x, so a check of the leading part alone would miss it. The second is an absolute path into
  // another folder.
  const std::vector<std::string> bases = {"..\\victim.dat", outside.Sys("victim.dat"), "x\\..\\..\\victim.dat"};
  std::string file;
  for (const std::string& base : bases) file += ScrambledRecord(MakeRecord("a", "", base));
  dir.Put("config/remote.cfg", file);
  // Each delete moves the next record to index 0, so three deletes at 0 go through all the bases,
  // and the last takes remote.cfg with it.
  for (size_t i = 0; i < bases.size(); ++i) EXPECT_TRUE(DeleteRemoteAccount(0)) << bases[i];
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_TRUE(fs::exists(outside.Lx("victim.dat")));
  EXPECT_TRUE(fs::exists(outside.Lx("victim.dat.hdr")));
  EXPECT_TRUE(fs::exists(dir.Lx("victim.dat")));
}

TEST_F(RemoteAccounts, BasesResolveOnlyInsideTheConfigurationFolder) {
  const std::string config = dir.Sys("config/");  // ends in "\"
  struct Case {
    std::string base;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"remote.a.01.dat", true},
      {"d.test\\remote.a.01.dat", true},
      {"d.test/remote.a.01.dat", true},
      {config + "d.test\\remote.a.01.dat", true},  // absolute, inside
      {"", false},
      {"..\\remote.a.01.dat", false},
      {"d.test\\..\\..\\x.dat", false},
      {".\\x.dat", false},
      {"d.test\\", false},
      {"C:\\x.dat", false},  // a drive means nothing here
      {"/etc/passwd", false},
      {config.substr(0, config.size() - 1) + "x\\y.dat", false},  // a sibling folder sharing the prefix
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(ResolveRemoteAccountBase(c.base, out), c.inside) << c.base;
    if (c.inside) {
      // The prefix compared includes the closing separator, so a sibling such as "configx" would
      // not pass for "config". Relative and absolute bases alike come out as full paths.
      EXPECT_EQ(out.substr(0, config.size()), config) << c.base;
    } else {
      EXPECT_TRUE(out.empty()) << c.base;
    }
  }
}

TEST_F(RemoteAccounts, ANewBaseIsMadeInTheDomainFolderAndStoredRelative) {
  fs::create_directories(dir.Lx("config/d.test"));
  // Of the account text, the part before the first semicolon, "box", goes into the file name.
  TRASettings rec = MakeRecord("box;pop.example;110", "d.test", "");
  std::string base;
  ASSERT_TRUE(EnsureRemoteAccountBase(rec.bytes, base));
  const std::string stored = R::kSideFileBase.Get(rec.bytes);
  EXPECT_TRUE(testing::internal::RE::FullMatch(stored, "d\\.test\\\\remote\\.box\\.([0-9A-F]{2})+\\.dat")) << stored;
  EXPECT_EQ(base, dir.Sys("config/") + stored);
  // "d.test\" is 7 characters, so substr(7) leaves the bare file name. The base file must exist
  // already, as making it is what claims the name.
  EXPECT_TRUE(fs::exists(dir.Lx("config/d.test/" + stored.substr(7))));
  // A stored base is used as it is.
  std::string again;
  ASSERT_TRUE(EnsureRemoteAccountBase(rec.bytes, again));
  EXPECT_EQ(again, base);

  // A domain or item that would leave the folder makes no base.
  for (const auto& [account, domain] : std::vector<std::pair<std::string, std::string>>{
           {"box", ".."}, {"box", "a\\b"}, {"../box", "d.test"}, {"box", "missing.test"}}) {
    // The first three would lead out of the folder or into another one; the last names a domain
    // folder that does not exist, and it is not made on the way.
    TRASettings bad = MakeRecord(account, domain, "");
    EXPECT_FALSE(EnsureRemoteAccountBase(bad.bytes, base)) << account << " " << domain;
    EXPECT_EQ(R::kSideFileBase.Get(bad.bytes), "");
  }
}

// Hands out a base another record already names, then a free one.
int g_draws = 0;
// CreateNew makes the open fail on an existing file, so success means the name was free on disk.
// It says nothing of names held by records alone, which the caller has to check.
bool ClashingMaker(const std::string& folder, const std::string&, std::string& out) {
  out = folder + (g_draws++ == 0 ? "\\remote.box.0A.dat" : "\\remote.box.0B.dat");
  platform::File f;
  return f.Open(out, false, platform::FileAccess::Write, platform::FileCreate::CreateNew) == 0;
}

TEST_F(RemoteAccounts, ABaseAnotherRecordUsesIsDrawnAgain) {
  fs::create_directories(dir.Lx("config/d.test"));
  // The other account's base file is gone, so O_EXCL alone would not see it.
  dir.Put("config/remote.cfg", ScrambledRecord(MakeRecord("box", "d.test", "D.TEST\\remote.box.0A.dat")));
  SetRemoteAccountBaseMakerForTest(ClashingMaker);
  g_draws = 0;
  TRASettings rec = MakeRecord("box", "d.test", "");
  std::string base;
  ASSERT_TRUE(EnsureRemoteAccountBase(rec.bytes, base));
  // The first draw, 0A, is refused although the other record spells the folder "D.TEST", so the
  // names are compared without regard to case.
  EXPECT_EQ(R::kSideFileBase.Get(rec.bytes), "d.test\\remote.box.0B.dat");
  EXPECT_EQ(g_draws, 2);
  EXPECT_FALSE(fs::exists(dir.Lx("config/d.test/remote.box.0A.dat"))) << "the clashing file is removed again";
}

TEST_F(RemoteAccounts, ConcurrentAppendsKeepEveryRecordWhole) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        WriteRemoteAccount(MakeRecord("t" + std::to_string(t) + "-" + std::to_string(i), "", "", unsigned(t)).bytes,
                           -1);
    });
  for (std::thread& th : threads) th.join();
  // The threads ignore the result of their writes; a failed or overwritten append shows here as a
  // count below 4 * 25 = 100.
  ASSERT_EQ(RemoteAccountCount(), kThreads * kEach);
  std::set<std::string> seen;
  for (int32_t i = 0; i < kThreads * kEach; ++i) {
    TRASettings rec;
    ASSERT_EQ(ReadRemoteAccount(rec.bytes, i), kThreads * kEach);
    const std::string name = R::kAccountText.Get(rec.bytes);
    // The digit after "t" is the thread number, which was also the seed: "t2-13" gives 2. This
    // holds for up to ten threads.
    const unsigned seed = unsigned(name[1] - '0');
    // Noise differs between threads, so a record pieced together from two appends would not match
    // the one rebuilt from its name.
    EXPECT_EQ(rec.bytes, MakeRecord(name, "", "", seed).bytes) << name;
    seen.insert(name);
  }
  // A lost append made up for by a doubled one would keep the count at 100 but leave 99 names.
  EXPECT_EQ(seen.size(), size_t(kThreads * kEach));
}

}  // namespace
