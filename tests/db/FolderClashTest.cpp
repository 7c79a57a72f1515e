// The mailbox folder keys the back end keeps per account and the clash
// lookup over them (DBFindFolderClash), on both engines: equal folders,
// folders above and below, absolute and relative forms, letter case, "."
// and "..", a list's folder from its alias, the skipped account, another
// domain's accounts, a domain rename, and a directory written before the
// keys existed, which gets them on first use.
#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/AccountRecord.h"
#include "db/BackEndTestSupport.h"
#include "support/MariaDBServer.h"

namespace {

using U = TUserSettings::User;

enum class FolderEngine { SQLite, MariaDB };

std::string FolderEngineName(const ::testing::TestParamInfo<FolderEngine>& info) {
  return info.param == FolderEngine::SQLite ? "SQLite" : "MariaDB";
}

TDBUserSettings FolderRecord(uint8_t type, const std::string& aliases, const std::string& path = "") {
  TDBUserSettings r;
  std::memset(r.bytes, 0, sizeof r.bytes);
  const platform::RecordSpan rec(r.bytes, sizeof r.bytes);
  TUserSettings::kType.Set(rec, type);
  TUserSettings::kAliases.Set(rec, aliases);
  if (type == kAccountUser) U::kMailboxPath.Set(rec, path);
  return r;
}

class FolderClash : public dbtest::BackEndTest, public ::testing::WithParamInterface<FolderEngine> {
protected:
  void SetUp() override {
    dbtest::BackEndTest::SetUp();
    if (GetParam() == FolderEngine::MariaDB) {
      testsupport::MariaDBServer& server = testsupport::ProgramMariaDB();
      ASSERT_TRUE(server.ok()) << server.error();
      ASSERT_EQ("", server.FreshDatabase(kDatabase));
      ASSERT_EQ(1, CallDBSetConnection(server.ConnectionText(kDatabase).c_str())) << Error();
    }
    ASSERT_EQ(1, CallDBAddDomain("a.test")) << Error();
    ASSERT_EQ(1, CallDBAddDomain("b.test")) << Error();
  }

  void Add(const std::string& domain, const TDBUserSettings& account, int32_t expectedIndex) {
    int32_t index = -1;
    ASSERT_EQ(1, CallDBSaveUsers(domain.c_str(), &account, &index)) << Error();
    ASSERT_EQ(expectedIndex, index);
  }

  // The accounts every case is looked up against.
  void AddAccounts() {
    Add("a.test", FolderRecord(kAccountUser, "john", "A.Test\\John\\"), 0);
    Add("a.test", FolderRecord(kAccountList, "news;info"), 1);
    Add("a.test", FolderRecord(kAccountUser, "abs", "/srv/Boxes/abs/"), 2);
    Add("a.test", FolderRecord(kAccountUser, "carl", "../mail/a.test/carl"), 3);
    Add("b.test", FolderRecord(kAccountUser, "bob", "b.test/./x/../bob/"), 0);
    Add("b.test", FolderRecord(kAccountUser, "nofolder", ""), 1);
    Add("b.test", FolderRecord(kAccountGroup, ";team"), 2);  // no first alias: no folder
  }

  static int32_t Find(const std::string& keys, const char* skipDomain = nullptr, int32_t skipIndex = -1) {
    return CallDBFindFolderClash(keys.c_str(), skipDomain, skipIndex);
  }

  static constexpr const char* kDatabase = "tolvane_folders";
};

TEST_P(FolderClash, StoredFoldersAreFoundAboveBelowAndEqual) {
  AddAccounts();
  struct Case {
    std::string keys;
    const char* skipDomain;
    int32_t skipIndex;
    int32_t clash;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"A.TEST\\JOHN", nullptr, -1, 1, "john's folder (stored in other letter case)"},
      {"A.TEST", nullptr, -1, 1, "above john's folder"},
      {".", nullptr, -1, 1, "the mail root lies above every folder"},
      {"A.TEST\\JOHN\\SUB\\DEEP", nullptr, -1, 1, "below john's folder"},
      {"A.TEST\\JOHNNY", nullptr, -1, 0, "a name that begins like john's"},
      {"A.TEST\\JOH", nullptr, -1, 0, "a name john's begins with"},
      {"A.TEST\\NEWS", nullptr, -1, 1, "the list's folder, from its first alias"},
      {"A.TEST\\INFO", nullptr, -1, 0, "a list's second alias names no folder"},
      {"\\SRV\\BOXES\\ABS", nullptr, -1, 1, "an absolute folder"},
      {"\\SRV", nullptr, -1, 1, "above an absolute folder"},
      {"\\", nullptr, -1, 1, "the top of the file system"},
      {"\\SRV\\BOXES\\ABS\\X", nullptr, -1, 1, "below an absolute folder"},
      {"\\SRV\\BOXES\\ABSX", nullptr, -1, 0, "beside an absolute folder"},
      {"SRV\\BOXES\\ABS", nullptr, -1, 0, "a relative folder of the same names"},
      {"A.TEST\\CARL", nullptr, -1, 0, "carl's path climbs out of the mail root and back: another form"},
      {"A.TEST\\CARL\r\n..\\MAIL\\A.TEST\\CARL", nullptr, -1, 1, "the form of carl's path among the keys"},
      {"..\\MAIL\\A.TEST\\CARL\\SUB", nullptr, -1, 1, "below carl's folder in the climbing form"},
      {"..\\MAIL", nullptr, -1, 1, "above carl's folder in the climbing form"},
      {"..\\..\\MAIL", nullptr, -1, 0, "a folder beside the mail root's parent is not above carl's"},
      {"..\\..\\..\\..", nullptr, -1, 0, "no stored folder climbs that far"},
      {"B.TEST\\BOB", nullptr, -1, 1, "\".\" and \"..\" of bob's path resolved"},
      {"B.TEST\\X", nullptr, -1, 0, "the folder bob's path passes through"},
      {"B.TEST\\NOFOLDER", nullptr, -1, 0, "an account without a mailbox path has no folder"},
      {"B.TEST\\TEAM", nullptr, -1, 0, "nor has a group without a first alias"},
      {"X\nY\r\n\r\nA.TEST\\JOHN\r\n", nullptr, -1, 1, "any one of several keys"},
      {"X\r\nY", nullptr, -1, 0, "none of several keys"},
      {"", nullptr, -1, 0, "no keys"},
      {"A.TEST\\JOHN", "a.test", 0, 0, "john himself is skipped"},
      {"A.TEST\\JOHN", "A.TEST", 0, 0, "the skipped domain in any case"},
      {"A.TEST\\JOHN", "a.test", 1, 1, "another index of his domain is not john"},
      {"A.TEST\\JOHN", "b.test", 0, 1, "index 0 of another domain is not john"},
      {"A.TEST", "a.test", 0, 1, "above john and the list: skipping john leaves the list"},
      {"B.TEST\\BOB", "a.test", 0, 1, "another domain's account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.clash, Find(c.keys, c.skipDomain, c.skipIndex)) << c.keys << " " << Error();
  }
}

TEST_P(FolderClash, KeysFollowSavesRenamesAndDeletes) {
  AddAccounts();
  // A save moves john's folder: the old one is free, the new one taken.
  int32_t index = 0;
  const TDBUserSettings moved = FolderRecord(kAccountUser, "john", "elsewhere/john");
  ASSERT_EQ(1, CallDBSaveUsers("a.test", &moved, &index)) << Error();
  EXPECT_EQ(0, Find("A.TEST\\JOHN"));
  EXPECT_EQ(1, Find("ELSEWHERE\\JOHN"));
  // The list's folder lies in its domain's folder and follows a rename;
  // users keep their mailbox paths.
  ASSERT_EQ(1, CallDBRenameDomain("a.test", "c.test")) << Error();
  EXPECT_EQ(0, Find("A.TEST\\NEWS"));
  EXPECT_EQ(1, Find("C.TEST\\NEWS"));
  EXPECT_EQ(0, Find("C.TEST\\NEWS", "c.test", 1));
  EXPECT_EQ(1, Find("ELSEWHERE\\JOHN"));
  // A delete renumbers: the skipped index names the account now there.
  ASSERT_EQ(1, CallDBDeleteUsers("c.test", 0)) << Error();
  EXPECT_EQ(0, Find("ELSEWHERE\\JOHN"));
  EXPECT_EQ(0, Find("C.TEST\\NEWS", "c.test", 0));
  EXPECT_EQ(1, Find("C.TEST\\NEWS", "c.test", 1));
}

TEST_P(FolderClash, ADirectoryWithoutKeysGetsThemOnFirstUse) {
  AddAccounts();
  // The directory as it was written before the keys: no column, no index.
  if (GetParam() == FolderEngine::SQLite) {
    ASSERT_EQ(1, CallDBProcessQuery("", "DROP INDEX dir_accounts_by_folder", 0)) << Error();
    ASSERT_EQ(1, CallDBProcessQuery("", "ALTER TABLE dir_accounts DROP COLUMN folder_key", 0)) << Error();
  } else {
    ASSERT_EQ(1, CallDBProcessQuery("", "ALTER TABLE dir_accounts DROP KEY dir_accounts_by_folder, DROP COLUMN folder_key",
                                    0))
        << Error();
  }
  EXPECT_EQ(0, CallDBProcessQuery("", "SELECT folder_key FROM dir_accounts", 1)) << "the column is gone";
  EXPECT_EQ(1, Find("A.TEST\\NEWS")) << Error();
  EXPECT_EQ(1, Find("\\SRV\\BOXES\\ABS\\X")) << Error();
  EXPECT_EQ(1, Find("B.TEST\\BOB", "a.test", 0)) << Error();
  EXPECT_EQ(0, Find("B.TEST\\NOFOLDER")) << Error();
  EXPECT_EQ(1, CallDBProcessQuery("", "SELECT count(*) = 7 FROM dir_accounts WHERE folder_key IS NOT NULL", 1))
      << "every row has its key";
  EXPECT_EQ(1, CallDBProcessQuery("", "SELECT count(*) = 2 FROM dir_accounts WHERE folder_key = ''", 1))
      << "the accounts without a folder";
  // Writes go on with the key.
  Add("b.test", FolderRecord(kAccountUser, "new", "b.test\\new\\"), 3);
  EXPECT_EQ(1, Find("B.TEST\\NEW"));
}

// A save with its folder check stores the account only when no other
// account's folder meets the keys, the check and the write in one
// transaction; a clash answers 2 and stores nothing.
TEST_P(FolderClash, ASaveWithItsCheckStoresOnlyAFreeFolder) {
  AddAccounts();
  const auto save = [](const char* domain, const TDBUserSettings& r, int32_t index, const char* keys) {
    const int32_t answer = CallDBSaveUsersFolderFree(domain, &r, &index, keys);
    return answer == 1 ? index : answer == 2 ? -2 : -1;  // -1: failed
  };
  const TDBUserSettings clashing = FolderRecord(kAccountUser, "x", "a.test\\john\\x\\");
  EXPECT_EQ(-2, save("b.test", clashing, -1, "A.TEST\\JOHN\\X")) << "below john's folder";
  EXPECT_NE(std::string::npos, Error().find("another account")) << Error();
  EXPECT_EQ(-2, save("b.test", clashing, 1, "A.TEST\\JOHN\\X")) << "over nofolder's record";
  TDBUserSettings read;
  EXPECT_EQ(3, CallDBGetUsers("b.test", &read, -1)) << "nothing was added";
  EXPECT_EQ(0, Find("A.TEST\\JOHN\\X", "a.test", 0)) << "nor stored over nofolder";
  // Free folders are stored; the account itself is not compared, and no
  // keys means no check.
  EXPECT_EQ(3, save("b.test", FolderRecord(kAccountUser, "y", "b.test\\y\\"), -1, "B.TEST\\Y"));
  EXPECT_EQ(0, save("a.test", FolderRecord(kAccountUser, "john", "A.Test\\John\\Inbox\\"), 0, "A.TEST\\JOHN\\INBOX"))
      << "john moves below his own folder";
  EXPECT_EQ(4, save("b.test", FolderRecord(kAccountUser, "z", "b.test\\y\\"), -1, nullptr));
  EXPECT_EQ(-1, save("no.test", FolderRecord(kAccountUser, "z", "z"), -1, "Z")) << "an unknown domain fails";
}

// Two writers, each on a connection of its own (to the server they are two
// hosts), store at the same moment, round after round, accounts whose
// folders nest: each round one is stored and the other answers 2.
TEST_P(FolderClash, TwoWritersAtOnceNeverStoreClashingFolders) {
  constexpr int kRounds = 30;
  std::barrier start(2);
  std::vector<int32_t> answers[2];
  const auto writer = [&](int me) {
    for (int r = 0; r < kRounds; ++r) {
      const std::string round = std::to_string(r);
      const std::string folder = "race\\r" + round + (me == 0 ? "\\" : "\\inner\\");
      const std::string keys = "RACE\\R" + round + (me == 0 ? "" : "\\INNER");
      const TDBUserSettings account = FolderRecord(kAccountUser, "w" + std::to_string(me) + "r" + round, folder);
      int32_t index = -1;
      start.arrive_and_wait();
      answers[me].push_back(CallDBSaveUsersFolderFree(me == 0 ? "a.test" : "b.test", &account, &index, keys.c_str()));
    }
  };
  std::thread other(writer, 1);
  writer(0);
  other.join();
  for (int r = 0; r < kRounds; ++r) {
    const int32_t first = answers[0][size_t(r)], second = answers[1][size_t(r)];
    EXPECT_TRUE((first == 1 && second == 2) || (first == 2 && second == 1))
        << "round " << r << ": " << first << " " << second;
  }
  EXPECT_EQ(1, CallDBProcessQuery("", "SELECT count(*) = 30 FROM dir_accounts WHERE folder_key LIKE 'RACE%'", 1))
      << "one account a round";
}

TEST_P(FolderClash, AFailedLookupIsReported) {
  AddAccounts();
  ASSERT_EQ(1, CallDBProcessQuery("", "DROP TABLE dir_aliases", 0)) << Error();
  EXPECT_EQ(-1, Find("A.TEST\\JOHN"));
  EXPECT_NE(std::string::npos, Error().find("incomplete")) << Error();
}

INSTANTIATE_TEST_SUITE_P(Engines, FolderClash, ::testing::Values(FolderEngine::SQLite, FolderEngine::MariaDB),
                         FolderEngineName);

}  // namespace
