// Mailbox folders kept apart: the comparison key of a folder, the path a
// save stores, and the check over every account of the installation (the
// domains' own folders, other account types, the account itself), answered
// from the file store's index: every clash kind, changes by another
// process, a new mail root, and work that does not grow with the domain.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "DomainTestSupport.h"
#include "core/AccountAuth.h"
#include "core/AccountUnit.h"
#include "core/MailboxFolders.h"
#include "support/AccountTestSupport.h"

namespace {

using namespace domaintest;
using accounttest::OfType;
using accounttest::User;
using U = TUserSettings::User;
using FolderParts = std::vector<std::string>;

TEST(MailboxFolderKey, ComponentsAsTheFileLayerFindsThem) {
  struct Case {
    const char* folder;
    FolderParts key;
  };
  const Case cases[] = {
      {"", {}},
      {"  ", {}},
      {"a.test\\John\\", {"A.TEST", "JOHN"}},
      {"a.test/john", {"A.TEST", "JOHN"}},                  // "/" is a separator too
      {"\\mail\\\\a.test\\.\\john\\", {"\\", "MAIL", "A.TEST", "JOHN"}},
      {"/mail/x/../a.test/john/..", {"\\", "MAIL", "A.TEST"}},
      {"\\..\\..\\mail", {"\\", "MAIL"}},                   // no climbing above the top
      {"a.test\\\xE9t\xE9", {"A.TEST", "\xE9T\xE9"}},       // only A-Z are folded
      {"a.test\\john \\", {"A.TEST", "JOHN "}},            // a blank is part of a name
  };
  for (const Case& c : cases) EXPECT_EQ(MailboxFolderKey(c.folder), c.key) << c.folder;
}

// The key a database back end keeps needs no settings: relative folders
// stay relative to the mail root (a climb out of it kept as leading ".."),
// and the lookup meets it through every form a full folder can take.
TEST(StoredMailboxFolderKey, KeptWithoutTheMailRoot) {
  struct Case {
    uint8_t type;
    const char* aliases;
    const char* path;
    const char* key;
  };
  const Case cases[] = {
      {kAccountUser, "john", "a.test\\John\\", "A.TEST\\JOHN"},
      {kAccountUser, "john", "a.test/./x/../john", "A.TEST\\JOHN"},
      {kAccountUser, "john", "/srv/Mail//x/", "\\SRV\\MAIL\\X"},
      {kAccountUser, "john", "/srv/../../x", ""},  // above the top: no folder to compare
      {kAccountUser, "john", "c:\\boxes\\x", "C:\\BOXES\\X"},
      {kAccountUser, "john", "../out/x", "..\\OUT\\X"},
      {kAccountUser, "john", "x/../../..", "..\\.."},
      {kAccountUser, "john", "x/..", "."},  // the mail root itself
      {kAccountUser, "john", "", ""},
      {kAccountUser, "john", "  ", ""},
      {kAccountList, "news;info", "ignored", "A.TEST\\NEWS"},
      {kAccountGroup, " sp ;x", "", "A.TEST\\ SP "},  // the first alias as it is written
      {kAccountList, ";info", "", ""},
      {kAccountGroup, "..", "", "."},
  };
  for (const Case& c : cases) {
    TUserSettings a = OfType(c.type, c.aliases);
    if (c.type == kAccountUser) U::kMailboxPath.Set(a.bytes, c.path);
    EXPECT_EQ(StoredMailboxFolderKey(a.bytes, "A.Test"), c.key) << c.aliases << " " << c.path;
  }
}

TEST(StoredMailboxFolderKey, CandidatesCoverEveryStoredForm) {
  struct Case {
    const char* folder;
    const char* root;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"/m/mail/a.test/john/", "/m/mail/",
       {"..\\..\\M\\MAIL\\A.TEST\\JOHN", "..\\MAIL\\A.TEST\\JOHN", "A.TEST\\JOHN", "\\M\\MAIL\\A.TEST\\JOHN"}},
      {"/m/other/x", "/m/mail", {"..\\..\\M\\OTHER\\X", "..\\OTHER\\X", "\\M\\OTHER\\X"}},
      {"mail\\a\\b\\", "mail\\", {"..\\MAIL\\A\\B", "A\\B"}},
      {"x\\y", "", {"X\\Y"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(StoredFolderKeyCandidates(c.folder, MailboxFolderKey(c.folder), MailboxFolderKey(c.root)), c.keys)
        << c.folder;
}

class MailboxFolders : public DomainStoreTest {
protected:
  void SetUp() override {
    DomainStoreTest::SetUp();
    ClearAccountStateForTest();
    Install({"a.test", "b.test"});
  }
  void TearDown() override {
    ClearAccountStateForTest();
    DomainStoreTest::TearDown();
  }
  int32_t Save(const std::string& domain, TUserSettings a) {
    int32_t index = -1;
    return SaveAccount(domain, a.bytes, index) ? index : -100;
  }
  static TUserSettings WithPath(const std::string& aliases, const std::string& path) {
    TUserSettings u = User(aliases);
    U::kMailboxPath.Set(u.bytes, path);
    return u;
  }
};

TEST_F(MailboxFolders, PathOnSaveFollowsTheStoreRules) {
  const TUserSettings stored = WithPath("john;jd", "a.test\\john\\");
  struct Case {
    TUserSettings account;
    const TUserSettings* stored;
    const char* path;
  };
  const Case cases[] = {
      {User("jo*hn"), nullptr, "a.test\\john\\"},                     // new: the default, characters dropped
      {WithPath("x", "custom\\x\\"), nullptr, "custom\\x\\"},        // a path given stays
      {WithPath("jane;jd", "a.test\\john\\"), &stored, "a.test\\jane\\"},  // renamed: the folder moves
      {WithPath("jane", "a.test\\j2\\"), &stored, "a.test\\j2\\"},   // renamed with a new path
      {WithPath("john;x", "a.test\\john\\"), &stored, "a.test\\john\\"},  // the first alias kept
      {WithPath("*", "a.test\\john\\"), &stored, "a.test\\\\"},     // nothing left of the name
      {OfType(kAccountGroup, "team"), nullptr, ""},                  // other types keep their field
  };
  for (const Case& c : cases)
    EXPECT_EQ(MailboxPathOnSave("a.test", c.account.bytes, c.stored), c.path)
        << TUserSettings::kAliases.Get(c.account.bytes);
  // A domain's mailbox root is the base of its default folders.
  TDomainSettings d;
  TDomainSettings::kMailboxRoot.Set(d.bytes, "boxes\\a");
  PutRecord("a.test", d);
  ClearDomainCacheForTest();
  EXPECT_EQ(MailboxPathOnSave("a.test", User("john").bytes, nullptr), "boxes\\a\\john\\");
}

TEST_F(MailboxFolders, EveryAccountAndDomainFolderIsKeptApart) {
  TDomainSettings d;
  TDomainSettings::kMailboxRoot.Set(d.bytes, "boxes\\b");
  PutRecord("b.test", d);
  ClearDomainCacheForTest();
  ASSERT_EQ(Save("a.test", User("john")), 0);              // a.test\john\ .
  ASSERT_EQ(Save("a.test", OfType(kAccountList, "news")), 1);  // a list's folder: a.test\news\ .
  ASSERT_EQ(Save("b.test", User("bob")), 0);               // boxes\b\bob\ .
  struct Case {
    const char* domain;
    TUserSettings account;
    bool free;
    const char* why;
  };
  const Case cases[] = {
      {"a.test", WithPath("x", "a.test\\JOHN\\"), false, "john's folder"},
      {"a.test", WithPath("x", "a.test\\news\\"), false, "a list's folder"},
      {"a.test", OfType(kAccountGroup, "john"), false, "a group of john's name in his folder"},
      {"a.test", WithPath("x", "boxes\\b\\"), false, "b.test's mailbox root"},
      {"a.test", WithPath("x", "boxes\\"), false, "above b.test's mailbox root"},
      {"a.test", WithPath("x", "b.test\\"), false, "b.test's folder below the mail root"},
      {"a.test", WithPath("x", dir.Sys("mail")), false, "the mail root"},
      {"a.test", WithPath("x", "boxes\\b\\bob\\x\\"), false, "inside bob's folder"},
      {"a.test", WithPath("x", "boxes\\c\\"), true, "a folder of its own"},
      {"b.test", WithPath("x", "a.test\\johnny\\"), true, "a name that begins like john's"},
      {"a.test", OfType(kAccountGroup, "team"), true, "a group's own folder"},
      {"a.test", WithPath("x", ""), true, "no folder at all"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsMailboxFolderFree(c.domain, -1, c.account.bytes), c.free) << c.why;

  // The account at index is the one saved: only the others count.
  TUserSettings john;
  ASSERT_GT(ReadAccountByIndex("a.test", john.bytes, 0), 0);
  EXPECT_TRUE(IsMailboxFolderFree("a.test", 0, john.bytes));
  EXPECT_FALSE(IsMailboxFolderFree("a.test", 1, john.bytes));
  EXPECT_FALSE(IsMailboxFolderFree("b.test", 0, john.bytes)) << "index 0 of another domain is bob";
  U::kMailboxPath.Set(john.bytes, "a.test\\john\\archive\\");
  EXPECT_TRUE(IsMailboxFolderFree("a.test", 0, john.bytes)) << "below its own folder";
}

// A stored mailbox path that climbs above the top of the file system names
// no folder that can be compared: it clashes with nothing, and adds go on.
TEST_F(MailboxFolders, AFolderAboveTheTopBlocksNoAdd) {
  std::string climb;  // more ".." than the mail root is deep
  for (int i = 0; i < 16; ++i) climb += "..\\";
  const std::vector<std::string> bad = {"\\..\\..\\x\\", "\\..\\..", "/../x/../..", climb + "x\\", climb};
  for (size_t i = 0; i < bad.size(); ++i)
    ASSERT_EQ(Save("a.test", WithPath("bad" + std::to_string(i), bad[i])), int32_t(i)) << bad[i];
  EXPECT_EQ(Save("b.test", User("bob")), 0) << "a default folder below the mail root";
  EXPECT_EQ(Save("a.test", User("john")), int32_t(bad.size()));
  EXPECT_TRUE(IsMailboxFolderFree("a.test", -1, WithPath("abs", dir.Sys("elsewhere/abs/")).bytes))
      << "an absolute folder";
  // Folders that do clash are still found.
  EXPECT_EQ(Save("b.test", User("bob")), -100) << "bob's folder is taken";
  EXPECT_FALSE(IsMailboxFolderFree("a.test", -1, WithPath("x", "b.test\\bob\\sub\\").bytes));
  // The administrator learns of them from the error log.
  std::string logged;
  for (const auto& entry : fs::directory_iterator(dir.Lx("logs")))
    if (entry.path().filename().string()[0] == 'e') logged += testsupport::ReadWholeFile(entry.path().string());
  EXPECT_NE(logged.find("climbs above the top of the file system"), std::string::npos) << logged;
}

// Every kind of clash, each against accounts of both domains, exactly as
// the comparison by components has it: a relative folder meets its
// absolute form, "." and ".." are resolved, ASCII letters fold.
TEST_F(MailboxFolders, EveryClashKindIsFoundAcrossDomains) {
  const std::string mail = dir.Sys("mail");
  ASSERT_EQ(Save("a.test", WithPath("john", "a.test\\john\\")), 0);
  ASSERT_EQ(Save("a.test", WithPath("deep", "shared\\x\\deep\\")), 1);
  ASSERT_EQ(Save("a.test", OfType(kAccountGroup, "Team")), 2);  // a.test\team\ .
  ASSERT_EQ(Save("b.test", WithPath("abs", mail + "\\b.test\\abs\\")), 0);
  ASSERT_EQ(Save("b.test", WithPath("dots", "b.test\\x\\..\\.\\dots\\")), 1);
  ASSERT_EQ(Save("b.test", WithPath("\xE9t\xE9", "b.test\\\xE9t\xE9\\")), 2);
  struct Case {
    const char* domain;
    std::string path;
    bool free;
    const char* why;
  };
  const Case cases[] = {
      {"a.test", "a.test\\john\\", false, "the same folder"},
      {"b.test", "A.TEST\\John\\", false, "the same folder, letters folded, from the other domain"},
      {"b.test", mail + "\\a.test\\john\\", false, "the absolute form of a relative folder"},
      {"a.test", "b.test\\abs\\", false, "the relative form of an absolute folder"},
      {"b.test", "a.test\\john\\inbox\\", false, "below another domain's account"},
      {"a.test", "shared\\", false, "above an account, two levels up"},
      {"a.test", "shared\\X\\", false, "above an account, letters folded"},
      {"b.test", "shared\\x\\deep\\sub\\", false, "below an account two levels down"},
      {"a.test", "b.test\\dots\\", false, "a folder written with . and .."},
      {"a.test", "b.test\\x\\", true, "the .. of a stored path took x back"},
      {"a.test", "a.test\\TEAM\\", false, "a group's folder"},
      {"a.test", "a.test\\team\\..\\john\\x\\", false, "below, reached through .."},
      {"a.test", "b.test\\\xC9T\xC9\\", true, "only A-Z fold"},
      {"a.test", "b.test\\\xE9t\xE9\\", false, "the same 8-bit name"},
      {"a.test", "a.test\\johnny\\", true, "a name that begins like another"},
      {"a.test", "a.test\\joh\\", true, "a name that another begins with"},
      {"b.test", "shared\\y\\", true, "beside an account"},
      {"a.test", "shared\\x\\deep2\\", true, "beside an account, deeper"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsMailboxFolderFree(c.domain, -1, WithPath("new", c.path).bytes), c.free) << c.why << ": " << c.path;
  // Only the record at the index is the account itself; a second record of
  // the same folder still clashes.
  ASSERT_EQ(Save("b.test", WithPath("twin", "A.test\\john\\")), 3);
  TUserSettings john;
  ASSERT_GT(ReadAccountByIndex("a.test", john.bytes, 0), 0);
  EXPECT_FALSE(IsMailboxFolderFree("a.test", 0, john.bytes)) << "the twin in b.test";
  TUserSettings twin;
  ASSERT_GT(ReadAccountByIndex("b.test", twin.bytes, 3), 3);
  EXPECT_FALSE(IsMailboxFolderFree("b.test", 3, twin.bytes)) << "john in a.test";
  ASSERT_TRUE(DeleteAccountRecord("b.test", 3));
  EXPECT_TRUE(IsMailboxFolderFree("a.test", 0, john.bytes));
}

// The folders of relative paths are made again below a new mail root.
TEST_F(MailboxFolders, ANewMailRootMovesTheRelativeFolders) {
  ASSERT_EQ(Save("a.test", WithPath("john", "a.test\\john\\")), 0);
  const std::string old = dir.Sys("mail") + "\\a.test\\john\\";
  EXPECT_FALSE(IsMailboxFolderFree("b.test", -1, WithPath("x", old).bytes));
  kMailDir.Set(Rec(), dir.Sys("mail2/"));
  ServerSettings().Replace(image.data(), kServerSettingsSize);
  EXPECT_TRUE(IsMailboxFolderFree("b.test", -1, WithPath("x", old).bytes));
  EXPECT_FALSE(IsMailboxFolderFree("b.test", -1, WithPath("x", dir.Sys("mail2") + "\\a.test\\john\\sub").bytes));
  // A save under the new root is found at once, and after a return to the
  // old one too.
  ASSERT_EQ(Save("a.test", WithPath("mary", "a.test\\mary\\")), 1);
  EXPECT_FALSE(IsMailboxFolderFree("b.test", -1, WithPath("x", dir.Sys("mail2") + "\\a.test\\mary").bytes));
  kMailDir.Set(Rec(), dir.Sys("mail/"));
  ServerSettings().Replace(image.data(), kServerSettingsSize);
  EXPECT_FALSE(IsMailboxFolderFree("b.test", -1, WithPath("x", dir.Sys("mail") + "\\a.test\\mary").bytes));
}

// Another process adds, renames and deletes an account while this one holds
// a current index of users.cfg: each check here sees the change.
TEST_F(MailboxFolders, ChangesByAnotherProcessAreSeen) {
  ASSERT_EQ(Save("a.test", User("john")), 0);
  const auto inChild = [](const std::function<bool()>& change) {
    // File times come from a coarse clock on some kernels: the change falls
    // in a later tick than the index this process just built.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const pid_t child = fork();
    if (child == 0) _exit(change() ? 0 : 1);
    int status = -1;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  const auto free = [](const char* path) { return IsMailboxFolderFree("b.test", -1, WithPath("x", path).bytes); };
  const auto login = [](const char* name) {
    TUserSettings account;
    std::string domain;
    return AuthenticateAccount(kAuthPlain, name, "pw", "", account, domain, "", true, false, false);
  };
  EXPECT_TRUE(free("a.test\\mary\\"));  // the index is built and current
  EXPECT_FALSE(login("mary"));
  ASSERT_TRUE(inChild([] {
    int32_t index = -1;
    TUserSettings mary = User("mary;m", "pw", "mary");
    return SaveAccount("a.test", mary.bytes, index) && index == 1;
  }));
  EXPECT_FALSE(free("a.test\\mary\\"));
  EXPECT_FALSE(free("a.test\\mary\\inbox\\"));
  EXPECT_EQ(IndexOfAccount("a.test", "m"), 1);
  EXPECT_TRUE(login("mary"));
  // Renamed in place (the record keeps its size): its folder moves.
  ASSERT_TRUE(inChild([] {
    TUserSettings mary;
    if (ReadAccountByIndex("a.test", mary.bytes, 1) < 2) return false;
    TUserSettings::kAliases.Set(mary.bytes, "maria");
    int32_t index = 1;
    return SaveAccount("a.test", mary.bytes, index);
  }));
  EXPECT_TRUE(free("a.test\\mary\\"));
  EXPECT_FALSE(free("a.test\\MARIA\\"));
  EXPECT_EQ(IndexOfAccount("a.test", "m"), -1);
  EXPECT_EQ(IndexOfAccount("a.test", "maria"), 1);
  ASSERT_TRUE(inChild([] { return DeleteAccountRecord("a.test", 1); }));
  EXPECT_TRUE(free("a.test\\maria\\"));
  EXPECT_FALSE(free("a.test\\john\\"));
  EXPECT_EQ(IndexOfAccount("a.test", "maria"), -1);
  EXPECT_FALSE(login("mary"));
}

// The claim's lock file is taken only when it is this account's own file
// that no one else may write: a link in its place (even to a file yet to be
// made), another account's file or one opened to others fails the claim
// and is left as it is.
TEST_F(MailboxFolders, TheClaimTakesOnlyItsOwnLockFile) {
  namespace fs = std::filesystem;
  const std::string lock = dir.Lx("config/mailfolders.lock");
  const struct {
    const char* what;
    bool link;
    uid_t owner;
    mode_t mode;
    bool taken;
  } cases[] = {
      {"a link to a file yet to be made", true, ::geteuid(), 0600, false},
      {"another account's", false, 65534, 0600, false},
      {"writable by others", false, ::geteuid(), 0666, false},
      {"this account's own", false, ::geteuid(), 0600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root can give a file away
    fs::remove(lock);
    fs::remove(dir.Lx("elsewhere.txt"));
    if (c.link) {
      fs::create_symlink(dir.Lx("elsewhere.txt"), lock);
    } else {
      dir.Put("config/mailfolders.lock", "");
      ASSERT_EQ(::chown(lock.c_str(), c.owner, ::getegid()), 0);
      ASSERT_EQ(::chmod(lock.c_str(), c.mode), 0);
    }
    {
      TMailboxFolderClaim claim;
      EXPECT_EQ(claim.ok(), c.taken);
    }
    EXPECT_FALSE(fs::exists(dir.Lx("elsewhere.txt")));
    EXPECT_EQ(fs::is_symlink(lock), c.link);
  }
  fs::remove(lock);
}

// The claim's place in the lock order: after global lock 0, before any
// domain's users.cfg lock. A claim taken while a users.cfg lock is held
// (and no claim) is reported; the right order and nested claims are not.
TEST_F(MailboxFolders, TheClaimComesBeforeTheUsersFileLocks) {
  std::vector<std::string> reported;
  const TLockOrderViolationHandler previous =
      SetLockOrderViolationHandler([&](const std::string& line) { reported.push_back(line); });
  {
    TMailboxFolderClaim claim;
    ASSERT_TRUE(claim.ok());
    EXPECT_TRUE(std::filesystem::exists(dir.Lx("config/mailfolders.lock")));
    TUsersFileLock users("a.test", true);
    ASSERT_TRUE(users.ok());
    TMailboxFolderClaim nested;
    EXPECT_TRUE(nested.ok());
    EXPECT_EQ(Save("a.test", User("inside")), 0) << "a save takes both again, nested";
  }
  EXPECT_EQ(reported, std::vector<std::string>{});
  {
    TUsersFileLock users("b.test", true);
    TMailboxFolderClaim claim;
    EXPECT_TRUE(claim.ok());
  }
  SetLockOrderViolationHandler(previous);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("users.cfg lock of b.test"), std::string::npos) << reported[0];
}

// Checks on one thread while another saves: a check holds the folder keys
// it started with, a save changes a copy, and every answer is right.
TEST_F(MailboxFolders, ChecksWhileAnotherThreadSaves) {
  ASSERT_EQ(Save("a.test", User("john")), 0);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread checker([&] {
    const TUserSettings taken = WithPath("x", "a.test\\john\\inbox\\");
    const TUserSettings open = WithPath("x", "a.test\\nobody\\");
    while (!done) {
      if (IsMailboxFolderFree("b.test", -1, taken.bytes)) ++wrong;
      if (!IsMailboxFolderFree("b.test", -1, open.bytes)) ++wrong;
    }
  });
  for (int i = 0; i < 40; ++i) {
    const TUserSettings u = User("u" + std::to_string(i));
    EXPECT_TRUE(IsMailboxFolderFree("a.test", -1, WithPath("x", "a.test\\u" + std::to_string(i) + "\\").bytes));
    EXPECT_EQ(Save("a.test", u), i + 1);
  }
  done = true;
  checker.join();
  EXPECT_EQ(wrong, 0);
  for (int i = 0; i < 40; ++i)
    EXPECT_FALSE(IsMailboxFolderFree("b.test", -1, WithPath("x", "a.test\\U" + std::to_string(i) + "\\").bytes)) << i;
}

// A check and a save, and a login by mailbox name, read the same number of
// records (none, and the one account) whether the domain holds 1,000 or
// 10,000 accounts, once its index is built.
TEST_F(MailboxFolders, WorkPerCheckAndLoginStaysFlatAsTheDomainGrows) {
  kCachesOff.Set(Rec(), true);
  ServerSettings().Replace(image.data(), kServerSettingsSize);
  for (const int n : {1000, 10000}) {
    SCOPED_TRACE(n);
    ClearAccountStateForTest();
    std::string file;
    file.reserve(size_t(n) * kUserSettingsSize);
    for (int i = 0; i < n; ++i) {
      const std::string s = std::to_string(i);
      TUserSettings u = User("user" + s + ";alt" + s, "pw" + s, "box" + s);
      U::kMailboxPath.Set(u.bytes, "a.test\\box" + s + "\\");
      file += Scrambled(std::string(reinterpret_cast<const char*>(u.bytes.data()), u.bytes.size()));
    }
    dir.Put("config/a.test/users.cfg", file);
    const auto login = [](const std::string& name, const std::string& password) {
      TUserSettings account;
      std::string domain;
      return AuthenticateAccount(kAuthPlain, name, password, "", account, domain, "", true, false, false);
    };
    // The first use builds the index and its folder keys.
    ASSERT_TRUE(IsMailboxFolderFree("a.test", -1, WithPath("x", "a.test\\new0\\").bytes));
    ASSERT_TRUE(login("box7", "pw7"));
    for (int round = 1; round <= 3; ++round) {
      const std::string name = "new" + std::to_string(round);
      const TUserSettings added = WithPath(name, "a.test\\" + name + "\\");
      const TAccountStoreWork before = AccountStoreWorkForTest();
      ASSERT_TRUE(IsMailboxFolderFree("a.test", -1, added.bytes));
      ASSERT_EQ(Save("a.test", added), n + round - 1);
      const TAccountStoreWork saved = AccountStoreWorkForTest();
      EXPECT_EQ(saved.recordsRead - before.recordsRead, 0) << "records read by a check and a save";
      EXPECT_LE(saved.folderKeysMade - before.folderKeysMade, 1) << "folder keys made by a check and a save";
      // The new folder is taken, by the next add or from above.
      EXPECT_FALSE(IsMailboxFolderFree("a.test", -1, WithPath("y", "a.test\\" + name + "\\x").bytes));
      const std::string box = std::to_string((round * 997) % n);
      const TAccountStoreWork beforeLogin = AccountStoreWorkForTest();
      ASSERT_TRUE(login("box" + box, "pw" + box));
      EXPECT_EQ(AccountStoreWorkForTest().recordsRead - beforeLogin.recordsRead, 1) << "records read by a login";
    }
  }
}

}  // namespace
