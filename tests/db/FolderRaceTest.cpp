// Two adds whose mailbox folders clash, made at once by two hosts that
// share the directory (here a SQLite file; the back end's own test of the
// save with its check runs on both engines, FolderClash): one account is
// stored, the other add answers -7, and no two stored accounts ever have
// folders that equal or nest in one another. First with the other host's
// add made between this add's check and its write (a test hook), then with
// two processes adding round after round.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "api/ApiTestSupport.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/DatabaseBackEnd.h"
#include "platform/Process.h"
#include "support/AccountTestSupport.h"

namespace {

namespace fs = std::filesystem;
using apitest::ApiTest;
using accounttest::User;
using U = TUserSettings::User;

constexpr int32_t kRaceRecord = int32_t(kUserSettingsSize);
constexpr int32_t kRaceStorageModeId = 117;
constexpr int32_t kRaceConnectionId = 97;
constexpr int kRaceRounds = 30;

TUserSettings UserAt(const std::string& alias, const std::string& path) {
  TUserSettings u = User(alias, "Pw-1");
  U::kMailboxPath.Set(u.bytes, path);
  return u;
}

// True when one folder key equals the other or lies below it.
bool KeysClash(const std::string& a, const std::string& b) {
  const auto within = [](const std::string& inner, const std::string& outer) {
    return inner == outer || inner.rfind(outer + "\\", 0) == 0;
  };
  return !a.empty() && !b.empty() && (within(a, b) || within(b, a));
}

// An installation in storage mode 2 whose directory is at a connection
// text: the host of a test, or one of the hosts a test starts.
class FolderRaceHost : public ApiTest {
protected:
  void TearDown() override {
    SetBeforeAccountWriteHookForTest(nullptr);
    UnloadDatabaseLibrary();
    ClearAccountStateForTest();
    ApiTest::TearDown();
  }

  void Join(const std::string& connection) {
    ClearAccountStateForTest();
    InitInstallation();
    fs::copy_file(testsupport::BuildDir() + "/lib/db.so", install_.Lx("db.so"), fs::copy_options::overwrite_existing);
    const uint8_t mode = 2;
    ASSERT_EQ(SetConfigSetting(kRaceStorageModeId, &mode, 1), 0);
    ASSERT_EQ(SetText(kRaceConnectionId, connection.c_str()), 0);
    ASSERT_EQ(SaveConfig(), 0);
    ASSERT_EQ(Init(InstallArg().c_str()), 0);
    // The domain list from the database, as a host started in storage mode
    // 2 reads it.
    ASSERT_TRUE(LoadDomainList());
  }

  // The stored folder keys of every account.
  static std::vector<std::string> StoredKeys() {
    std::vector<std::string> keys;
    TPoolGuard pool(kDatabasePool);
    for (const char* domain : {"a.test", "b.test"}) {
      TDBUserSettings r;
      const int32_t count = CallDBGetUsers(domain, &r, -1);
      for (int32_t i = 0; i < count; ++i) {
        EXPECT_EQ(CallDBGetUsers(domain, &r, i), count);
        keys.push_back(StoredMailboxFolderKey(TAccountRecordView(r.bytes, sizeof r.bytes), domain));
      }
    }
    return keys;
  }
};

class FolderRace : public FolderRaceHost {
protected:
  // A fresh directory with the domains a.test and b.test, this process one
  // of its hosts.
  std::string MakeDirectory() {
    const std::string connection = install_.Lx("directory.db") + ";;;;7";
    Join(connection);
    TDomainSettings domain;
    EXPECT_EQ(AddDomain("a.test", domain.bytes.data(), int32_t(kDomainSettingsSize)), 0);
    EXPECT_EQ(AddDomain("b.test", domain.bytes.data(), int32_t(kDomainSettingsSize)), 0);
    return connection;
  }
};

// The other host stores its account after this add's check found the
// folder free, before this add writes: the write refuses the folder.
TEST_F(FolderRace, AnAccountStoredAfterTheCheckTakesTheFolder) {
  ASSERT_FALSE(MakeDirectory().empty());
  struct Case {
    const char* otherPath;  // the other host's account, in b.test
    bool clash;
    const char* why;
  };
  const Case cases[] = {
      {"a.test\\john\\", true, "the same folder"},
      {"A.TEST/John/archive", true, "a folder below it, written otherwise"},
      {"..\\mail\\a.test\\john\\", true, "the same folder by a climb out of the mail root"},
      {"a.test\\johnny\\", false, "a folder beside it"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string other = "other" + std::to_string(n++);
    bool fired = false;
    SetBeforeAccountWriteHookForTest([&] {
      if (fired) return;
      fired = true;
      TDBUserSettings r;
      const TUserSettings u = UserAt(other, c.otherPath);
      std::memcpy(r.bytes, u.bytes.data(), sizeof r.bytes);
      int32_t index = -1;
      TPoolGuard pool(kDatabasePool);
      EXPECT_EQ(CallDBSaveUsers("b.test", &r, &index), 1);
    });
    const TUserSettings john = User("john", "Pw-1");
    const int32_t added = AddUser("a.test", john.bytes.data(), kRaceRecord);
    SetBeforeAccountWriteHookForTest(nullptr);
    EXPECT_TRUE(fired);
    EXPECT_EQ(added, c.clash ? kApiNameInUse : 0);
    const std::vector<std::string> keys = StoredKeys();
    for (size_t i = 0; i < keys.size(); ++i)
      for (size_t j = i + 1; j < keys.size(); ++j)
        EXPECT_FALSE(KeysClash(keys[i], keys[j])) << keys[i] << " and " << keys[j];
    // Both gone again for the next case.
    if (added >= 0) {
      ASSERT_EQ(DeleteUser("a.test", added), 0);
    }
    ASSERT_EQ(DeleteUser("b.test", 0), 0);
  }
  // A move of a folder by an update is checked in its write too.
  const TUserSettings jane = UserAt("jane", "a.test\\jane\\");
  ASSERT_EQ(AddUser("a.test", jane.bytes.data(), kRaceRecord), 0);
  SetBeforeAccountWriteHookForTest([&] {
    SetBeforeAccountWriteHookForTest(nullptr);
    const TUserSettings u = UserAt("mover", "a.test\\moved\\");
    TDBUserSettings r;
    std::memcpy(r.bytes, u.bytes.data(), sizeof r.bytes);
    int32_t index = -1;
    TPoolGuard pool(kDatabasePool);
    EXPECT_EQ(CallDBSaveUsers("b.test", &r, &index), 1);
  });
  const TUserSettings moved = UserAt("jane", "a.test\\moved\\");
  EXPECT_EQ(SaveUser("a.test", 0, moved.bytes.data(), kRaceRecord), kApiNameInUse);
  TUserSettings stored;
  ASSERT_GT(ReadAccountByIndex("a.test", stored.bytes, 0), 0);
  EXPECT_EQ(U::kMailboxPath.Get(stored.bytes), "a.test\\jane\\") << "jane keeps her folder";
}

// Two hosts (processes with installations of their own) add, round after
// round at the same moment, accounts whose folders nest: each round one
// account is stored and the other add answers -7.
TEST_F(FolderRace, TwoHostsAddingClashingFoldersAtOnce) {
  // Writers take turns at the database's lock; on a busy machine a turn can
  // take long, so every host waits as long as the back end allows.
  testsupport::ScopedEnv patient("TOLVANE_DB_BUSY_TIMEOUT_MS", "60000");
  const std::string connection = MakeDirectory();
  ASSERT_FALSE(connection.empty());
  testsupport::TempDir shared("tolvane-race");
  shared.Put("connection", connection);
  std::vector<std::unique_ptr<platform::ChildProcess>> hosts;
  for (int h = 0; h < 2; ++h) {
    platform::ProcessOptions o;
    o.argv = {platform::HostProgramPath(), "--gtest_also_run_disabled_tests",
              "--gtest_filter=FolderRaceHostChild.DISABLED_AddsRoundAfterRound"};
    setenv("TOLVANE_RACE_SHARED", shared.path().c_str(), 1);
    setenv("TOLVANE_RACE_HOST", std::to_string(h).c_str(), 1);
    hosts.push_back(std::make_unique<platform::ChildProcess>());
    ASSERT_TRUE(hosts.back()->Start(o));
  }
  unsetenv("TOLVANE_RACE_SHARED");
  unsetenv("TOLVANE_RACE_HOST");
  for (auto& host : hosts) {
    int code = -1;
    ASSERT_TRUE(host->Wait(120000, code));
    EXPECT_EQ(code, 0);
  }
  std::vector<std::vector<int32_t>> results(2, std::vector<int32_t>(kRaceRounds, -100));
  for (int h = 0; h < 2; ++h) {
    std::ifstream in(shared.Lx("results" + std::to_string(h)));
    int round = 0;
    int32_t code = 0;
    while (in >> round >> code)
      if (round >= 0 && round < kRaceRounds) results[size_t(h)][size_t(round)] = code;
  }
  for (int r = 0; r < kRaceRounds; ++r) {
    const int32_t first = results[0][size_t(r)], second = results[1][size_t(r)];
    EXPECT_TRUE((first >= 0 && second == kApiNameInUse) || (second >= 0 && first == kApiNameInUse))
        << "round " << r << ": " << first << " " << second;
  }
  const std::vector<std::string> keys = StoredKeys();
  EXPECT_EQ(keys.size(), size_t(kRaceRounds));
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = i + 1; j < keys.size(); ++j)
      EXPECT_FALSE(KeysClash(keys[i], keys[j])) << keys[i] << " and " << keys[j];
}

// Runs only as a host of TwoHostsAddingClashingFoldersAtOnce: host 0 adds
// race\r<n>\ in a.test, host 1 race\r<n>\inner\ in b.test; both start each
// round together and note "<round> <answer>" lines.
class FolderRaceHostChild : public FolderRaceHost {};

TEST_F(FolderRaceHostChild, DISABLED_AddsRoundAfterRound) {
  const char* sharedDir = std::getenv("TOLVANE_RACE_SHARED");
  const char* host = std::getenv("TOLVANE_RACE_HOST");
  if (!sharedDir || !host) GTEST_SKIP() << "runs as a host of FolderRace.TwoHostsAddingClashingFoldersAtOnce";
  const std::string shared = sharedDir;
  const int me = std::atoi(host);
  Join(testsupport::ReadWholeFile(shared + "/connection"));
  std::ofstream out(shared + "/results" + std::to_string(me));
  // Each round starts when both hosts have reached it: a mark file per host
  // and round, waited for with short pauses (bounded).
  const auto mark = [&](int h, int r) { return shared + "/at" + std::to_string(h) + "-" + std::to_string(r); };
  for (int r = 0; r < kRaceRounds; ++r) {
    std::ofstream(mark(me, r)).put('x');
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(mark(1 - me, r))) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the other host never reached round " << r;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const std::string folder = "race\\r" + std::to_string(r) + (me == 0 ? "\\" : "\\inner\\");
    const TUserSettings u = UserAt("h" + std::to_string(me) + "r" + std::to_string(r), folder);
    out << r << " " << AddUser(me == 0 ? "a.test" : "b.test", u.bytes.data(), kRaceRecord) << "\n";
  }
}

}  // namespace
