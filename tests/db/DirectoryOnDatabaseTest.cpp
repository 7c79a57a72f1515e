// The account store and logins in storage mode 2 on the real back end
// (lib/db.so): lookups, clash checks, saves and deletes with their indexes,
// logins by mailbox name and full address, failed-login counting and the
// cache, the mailbox folder check, as the file store answers them.
#include <cmath>

#include "core/AccountAuth.h"
#include "core/AccountSideFiles.h"
#include "core/AccountUnit.h"
#include "core/DomainTestSupport.h"
#include "core/MailboxFolders.h"
#include "platform/Clock.h"
#include "support/AccountTestSupport.h"

namespace {

using namespace domaintest;
using accounttest::OfType;
using accounttest::User;
using U = TUserSettings::User;

// Fields of the server settings record. SetUp writes this one into the settings before they are
// saved and loaded; the four below are changed later, through SetSettings, on the loaded settings.
constexpr platform::ShortStringField kDatabaseConnection{2356, 255};
constexpr platform::BoolField kTracking{20433};
constexpr platform::Int32Field kLimit{20436};
constexpr platform::Int32Field kWindow{20440};
constexpr platform::BoolField kFullAddressLoginsOnly{3631};

// Gives each test two empty domains, a.test and b.test, in a database file of its own directory,
// with the store running in mode 2. SetUp's order matters: settings are written before Load reads
// them, the back end is up before domains are added, and the domain list is loaded last, so that
// it finds both.
class DatabaseStore : public DomainStoreTest {
protected:
  void SetUp() override {
    DomainStoreTest::SetUp();
    platform::SetClock(&clock);
    // The day difference becomes whole seconds, then microseconds: 20431.5 days are 1765281600 s.
    // llround takes off any floating-point residue before the integer multiplication.
    clock.SetWall(int64_t(std::llround((46000.5 - 25569.0) * 86400.0)) * 1000000);
    ClearAccountStateForTest();
    // The library has to lie in the test's own directory before EnsureDatabaseLayer asks for the
    // layer.
    fs::copy_file(testsupport::BuildDir() + "/lib/db.so", dir.Lx("db.so"), fs::copy_options::overwrite_existing);
    kStorageMode.Set(Rec(), 2);
    kDatabaseConnection.Set(Rec(), "directory.db;;;;7");
    WriteSettings();
    Load();
    ASSERT_TRUE(EnsureDatabaseLayer(true));
    {
      // Direct CallDB calls in this fixture's tests run under the pool guard. Its block ends
      // before the store's own functions are called again.
      TPoolGuard pool(kDatabasePool);
      ASSERT_TRUE(CallDBAddDomain("a.test"));
      ASSERT_TRUE(CallDBAddDomain("b.test"));
    }
    // The domain list comes from the database, as the settings loader reads it.
    ASSERT_TRUE(LoadDomainList());
  }
  void TearDown() override {
    // The platform holds a pointer to the fixture's clock member, so it is taken back before that
    // member is destroyed.
    platform::SetClock(nullptr);
    ClearAccountStateForTest();
    DomainStoreTest::TearDown();
  }
  // Gives the index the account was stored at, or -100 when the save is refused. Index -1 appends:
  // the first account of a domain gets 0, the next 1. The value -100 can be mistaken neither for
  // an index nor for the -1 passed in.
  int32_t Save(const std::string& domain, TUserSettings a, int32_t index = -1) {
    return SaveAccount(domain, a.bytes, index) ? index : -100;
  }
  // Gives the domain of the account that was logged in, or "-" on failure, so one comparison
  // checks both the outcome and which of two like-named mailboxes was chosen.
  std::string Login(const std::string& login, const std::string& secret, bool fullAddress = false) {
    TUserSettings account;
    std::string domain;
    if (!AuthenticateAccount(kAuthPlain, login, secret, "", account, domain, "", true, fullAddress, true)) return "-";
    return domain;
  }
  // Changes the loaded settings without going through the settings file. The whole image is
  // copied, altered and put back, so fields that the change does not touch keep their values.
  void SetSettings(const std::function<void(platform::RecordSpan)>& change) {
    TServerSettingsImage copy = ServerSettings().Snapshot();
    change(platform::RecordSpan(copy));
    ServerSettings().Replace(copy.data(), kServerSettingsSize);
  }
  platform::FakeClock clock;
};

TEST_F(DatabaseStore, StoreAnswersAsTheFiles) {
  EXPECT_EQ(DomainCount(), 2);
  // One record with two aliases, separated by a semicolon, and the mailbox name john. The lookups
  // below reach it by either alias, in any letter case.
  EXPECT_EQ(Save("a.test", User("john;js", "pw", "john")), 0);
  EXPECT_EQ(Save("a.test", OfType(kAccountGroup, "team")), 1);
  // Indexes are counted per domain, so b.test starts at 0 again. This john shares the mailbox name
  // of the first and differs in password.
  EXPECT_EQ(Save("b.test", User("john", "pb", "john")), 0);
  EXPECT_EQ(Save("a.test", User("x"), 5), -100) << "an index past the end writes nothing";
  // No account file appears, which shows that the saves went to the database.
  EXPECT_FALSE(fs::exists(dir.Lx("config/a.test/users.cfg")));

  TUserSettings a;
  // The result is the number of accounts in the domain, here john and team, and not a plain
  // success flag.
  EXPECT_EQ(ReadAccountByIndex("a.test", a.bytes, 0), 2);
  EXPECT_EQ(TUserSettings::kAliases.Get(a.bytes), "john;js");
  EXPECT_EQ(U::kPassword.Get(a.bytes), "pw");
  EXPECT_EQ(IndexOfAccount("a.test", "JS"), 0);
  EXPECT_EQ(IndexOfAccount("a.test", "team"), 1);
  EXPECT_EQ(IndexOfAccount("a.test", "nobody"), -1);
  EXPECT_FALSE(IsAliasAvailable("a.test", "js"));
  EXPECT_TRUE(IsAliasAvailable("a.test", "jane"));
  // A mailbox name and password together must be unique across domains: JOHN with "pb" meets
  // b.test's account, though the question is asked for a.test.
  EXPECT_TRUE(IsMailboxLoginTaken("JOHN", "pb", "other", "a.test")) << "b.test's john has that password";
  EXPECT_FALSE(IsMailboxLoginTaken("john", "pw", "john", "a.test")) << "the account itself";
  {
    TPoolGuard pool(kDatabasePool);
    TDBUserSettings r;
    EXPECT_TRUE(CallDBGetLocalUser("js@a.test", &r));
  }
  EXPECT_TRUE(FindAccountByAddress("js@a.test", a.bytes, false));
  // Three accounts are stored, but the group is not counted as a user.
  EXPECT_EQ(CountUserAccounts(""), 2);

  // A delete moves the later records up.
  EXPECT_TRUE(DeleteAccountRecord("a.test", 0));
  EXPECT_EQ(IndexOfAccount("a.test", "team"), 0);
  // Index 5 is past the end, yet the count of the one remaining account is still returned.
  EXPECT_EQ(ReadAccountByIndex("a.test", a.bytes, 5), 1);
}

TEST_F(DatabaseStore, MailboxFoldersAreCheckedAgainstTheStoredAccounts) {
  ASSERT_EQ(Save("a.test", User("john", "pw")), 0);
  ASSERT_EQ(Save("a.test", User("jane", "pw")), 1);
  ASSERT_FALSE(fs::exists(dir.Lx("config/a.test/users.cfg"))) << "the accounts are the back end's";
  // A record as the save of index would store it.
  const auto asSaved = [](const std::string& domain, TUserSettings a, const TUserSettings* stored = nullptr) {
    // The path is filled in as a save would do it, so the check sees the folder the account would
    // really get. For a rename the stored record is passed too, as the old path is still in the
    // changed copy.
    U::kMailboxPath.Set(a.bytes, MailboxPathOnSave(domain, a.bytes, stored));
    return a;
  };
  // The asterisk does not make a folder of its own: "jo*hn" lands on john's. An alias of nothing
  // but an asterisk is refused as well.
  EXPECT_FALSE(IsMailboxFolderFree("a.test", -1, asSaved("a.test", User("jo*hn")).bytes));
  EXPECT_FALSE(IsMailboxFolderFree("a.test", -1, asSaved("a.test", User("*")).bytes));
  TUserSettings elsewhere = User("x");
  U::kMailboxPath.Set(elsewhere.bytes, "A.TEST\\JANE\\");
  EXPECT_FALSE(IsMailboxFolderFree("b.test", -1, elsewhere.bytes)) << "jane's folder, from another domain";
  EXPECT_TRUE(IsMailboxFolderFree("a.test", -1, asSaved("a.test", User("joan")).bytes));
  // The account itself is not compared; its rename is.
  TUserSettings john;
  ASSERT_EQ(ReadAccountByIndex("a.test", john.bytes, 0), 2);
  // The index names the account to leave out of the comparison. With 0 john's own folder is
  // skipped; with 1 jane is skipped instead and john's record meets itself.
  EXPECT_TRUE(IsMailboxFolderFree("a.test", 0, john.bytes));
  EXPECT_FALSE(IsMailboxFolderFree("a.test", 1, john.bytes)) << "at jane's index it is another account";
  TUserSettings renamed = john;
  TUserSettings::kAliases.Set(renamed.bytes, "jan|e");
  EXPECT_FALSE(IsMailboxFolderFree("a.test", 0, asSaved("a.test", renamed, &john).bytes)) << "moves onto jane's folder";
}

// The back end answers the check from its index of folder keys: every form
// a folder can be written in (relative or absolute, other letter case, "."
// and "..", a climb out of the mail root and back) meets the stored ones.
TEST_F(DatabaseStore, MailboxFoldersInEveryFormMeetInTheIndex) {
  // Without this entry the cases below would not exercise the back end's index.
  ASSERT_NE(DatabaseBackEnd().DBFindFolderClash, nullptr);
  // Sets the path exactly as written, without the rewriting of a save, so that each spelling
  // reaches the check itself.
  const auto withPath = [](const std::string& aliases, const std::string& path) {
    TUserSettings u = User(aliases);
    U::kMailboxPath.Set(u.bytes, path);
    return u;
  };
  ASSERT_EQ(Save("a.test", User("john", "pw")), 0);  // a.test\john\ by default
  ASSERT_EQ(Save("a.test", OfType(kAccountList, "news")), 1);
  ASSERT_EQ(Save("a.test", withPath("abs", dir.Sys("elsewhere/abs/"))), 2);
  // From the mail root this goes up one level and down into mail again, so it names the same
  // folder as a.test\climb\.
  ASSERT_EQ(Save("a.test", withPath("climb", "..\\mail\\a.test\\climb\\")), 3);
  ASSERT_EQ(Save("b.test", withPath("deep", "b.test\\x\\deep\\")), 0);
  struct Case {
    const char* domain;
    TUserSettings account;
    bool free;
    const char* why;
  };
  const Case cases[] = {
      {"a.test", withPath("x", "A.TEST\\JOHN"), false, "another case of john's folder"},
      {"a.test", withPath("x", dir.Sys("mail/a.test/./john/")), false, "john's folder written absolute"},
      {"a.test", withPath("x", dir.Sys("mail/x/../a.test/john")), false, "\"..\" taken back"},
      {"a.test", withPath("x", "a.test\\john\\inner\\"), false, "inside john's folder"},
      {"b.test", withPath("x", "a.test\\john\\"), false, "another domain's account"},
      {"a.test", withPath("x", "b.test\\x\\"), false, "above deep's folder"},
      {"a.test", withPath("x", "a.test\\news\\"), false, "a list's folder, from its alias"},
      {"a.test", OfType(kAccountGroup, "john"), false, "a group of john's name in his folder"},
      {"a.test", withPath("x", "..\\elsewhere\\abs\\"), false, "abs's folder by a climb out of the mail root"},
      {"a.test", withPath("x", dir.Sys("elsewhere/abs/sub")), false, "below an absolute folder"},
      {"a.test", withPath("x", dir.Sys("elsewhere")), false, "above an absolute folder"},
      {"a.test", withPath("x", dir.Sys("mail/a.test/climb/")), false, "a climbing folder written absolute"},
      {"a.test", withPath("x", "a.test\\climb\\"), false, "a climbing folder written plainly"},
      {"a.test", withPath("x", "elsewhere\\abs\\"), true, "the same names below the mail root"},
      {"a.test", withPath("x", dir.Sys("elsewhere/absx")), true, "beside an absolute folder"},
      {"a.test", withPath("x", "a.test\\johnny\\"), true, "a name that begins like john's"},
      {"a.test", withPath("x", ""), true, "no folder at all"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsMailboxFolderFree(c.domain, -1, c.account.bytes), c.free) << c.why;
  TUserSettings john;
  ASSERT_GT(ReadAccountByIndex("a.test", john.bytes, 0), 0);
  EXPECT_TRUE(IsMailboxFolderFree("a.test", 0, john.bytes)) << "the account itself";
  // The account left out is known by domain and index together, so index 0 of b.test does not
  // exempt a.test's john.
  EXPECT_FALSE(IsMailboxFolderFree("b.test", 0, john.bytes)) << "index 0 of another domain is deep";
}

// A stored mailbox path that climbs above the top of the file system (an
// old row, or one another program wrote) names no folder that can be
// compared: it clashes with nothing, and every later add goes on.
TEST_F(DatabaseStore, AFolderAboveTheTopBlocksNoAdd) {
  // Sixteen steps up are enough as long as the mail root lies less than sixteen folders deep.
  std::string climb;  // more ".." than the mail root is deep
  for (int i = 0; i < 16; ++i) climb += "..\\";
  // The first three begin at the top of the file system, the last two climb there from the mail
  // root.
  const std::vector<std::string> bad = {"\\..\\..\\x\\", "\\..\\..", "/../x/../..", climb + "x\\", climb};
  {
    TPoolGuard pool(kDatabasePool);
    for (size_t i = 0; i < bad.size(); ++i) {
      TUserSettings u = User("bad" + std::to_string(i));
      U::kMailboxPath.Set(u.bytes, bad[i]);
      TDBUserSettings r{};
      // The rows are written by the back end directly, as another program might have left them,
      // without passing through SaveAccount.
      std::memcpy(r.bytes, u.bytes.data(), sizeof r.bytes);
      int32_t index = -1;
      ASSERT_EQ(1, CallDBSaveUsers("a.test", &r, &index)) << bad[i];
    }
  }
  EXPECT_EQ(Save("b.test", User("john", "pw")), 0) << "a default folder below the mail root";
  // The five bad rows hold indexes 0 to 4, so jane is stored at 5.
  EXPECT_EQ(Save("a.test", User("jane", "pw")), int32_t(bad.size()));
  TUserSettings abs = User("abs");
  U::kMailboxPath.Set(abs.bytes, dir.Sys("elsewhere/abs/"));
  EXPECT_TRUE(IsMailboxFolderFree("a.test", -1, abs.bytes)) << "an absolute folder";
  // Folders that do clash are still found.
  EXPECT_EQ(Save("b.test", User("john", "pw")), -100) << "john's folder is taken";
  TUserSettings inside = User("x");
  U::kMailboxPath.Set(inside.bytes, "b.test\\john\\sub\\");
  EXPECT_FALSE(IsMailboxFolderFree("a.test", -1, inside.bytes));
  // The administrator learns of them from the error log.
  std::string logged;
  // Log files are picked by their first letter and joined, so the test does not depend on the rest
  // of the name.
  for (const auto& entry : fs::directory_iterator(dir.Lx("logs")))
    if (entry.path().filename().string()[0] == 'e') logged += testsupport::ReadWholeFile(entry.path().string());
  EXPECT_NE(logged.find("climbs above the top of the file system"), std::string::npos) << logged;
}

TEST_F(DatabaseStore, LoginsCountFailuresAgainstTheAccount) {
  // Both accounts have the mailbox name john, so a login by that name is decided by the password:
  // "pb" fails on a.test's account and goes on to b.test's.
  ASSERT_EQ(Save("a.test", User("j1;js", "pa", "john")), 0);
  ASSERT_EQ(Save("b.test", User("j2", "pb", "john")), 0);
  EXPECT_EQ(Login("john", "pa"), "a.test");
  EXPECT_EQ(Login("john", "pb"), "b.test") << "the next domain's john";
  EXPECT_EQ(Login("js@a.test", "pa", true), "a.test");
  EXPECT_EQ(Login("js@b.test", "pa", true), "-");
  EXPECT_EQ(Login("john@a.test", "pa"), "-") << "without full-address logins the whole text is the mailbox name";
  SetSettings([](platform::RecordSpan r) { kFullAddressLoginsOnly.Set(r, true); });
  EXPECT_EQ(Login("john", "pa"), "-") << "two domains: a login without @ fails";
  // Switched off again because the logins below have no @ and would fail for that reason alone.
  SetSettings([](platform::RecordSpan r) { kFullAddressLoginsOnly.Set(r, false); });

  // Tracking is set up after the failed logins above, and the counts below expect just the two
  // that follow. The limit of 10 lies well above them.
  SetSettings([](platform::RecordSpan r) {
    kTracking.Set(r, true);
    kLimit.Set(r, 10);
    kWindow.Set(r, 10);
  });
  // Neither password fits either john, so each attempt counts against both accounts: two attempts
  // give 2 on j1 and 2 on j2. The letter case of the login makes no difference.
  EXPECT_EQ(Login("john", "x"), "-");
  EXPECT_EQ(Login("JOHN", "y"), "-");
  for (const char* account : {"j1", "j2"}) {
    TUserSettings a;
    // The digit in the alias picks the domain: j1 is looked up in a.test, j2 in b.test.
    ASSERT_TRUE(FindAccountByAddress(std::string(account) + (account[1] == '1' ? "@a.test" : "@b.test"), a.bytes,
                                     false));
    TFailedLoginRecord rec;
    ASSERT_TRUE(ReadFailedLogins(AccountSideFolder(a.bytes), rec));
    EXPECT_EQ(TFailedLoginRecord::kCount.Get(rec.bytes), 2) << account;
  }
  // Two failures are below the limit of 10, so the right password still logs in.
  EXPECT_EQ(Login("john", "pa"), "a.test");
}

}  // namespace
