// The account exports on a sample installation: counting, listing, loading,
// saving, adding and deleting accounts with every result code, the password
// policy check, and enumerations with queries (the installation carries the
// constants file the property names come from).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "ApiTestSupport.h"
#include "api/apivariables.h"
#include "core/AccountPasswords.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/DatabaseBackEnd.h"
#include "support/AccountTestSupport.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"
#include "platform/Process.h"

namespace {

using apitest::ApiTest;
namespace fs = std::filesystem;
using U = TUserSettings::User;
using L = TUserSettings::List;

using apitest::kUserSize;
// The tests apply these three views to the server settings record inside Settings(), so a change
// takes effect without going through SetConfigSetting or SaveConfig.
constexpr platform::BoolField kEncryptPasswords{187};
constexpr platform::BoolField kEnforcePolicy{6998};
constexpr platform::ByteField kMinLength{6999};

using accounttest::OfType;
using accounttest::User;

// Fixture whose tests start from a fresh installation with two empty domains, a.test and b.test.
// The helpers turn the raw exports into values that are easy to compare. The flag database_
// chooses where accounts are stored, so a derived fixture can run the same test body against the
// back end.
class UserExports : public ApiTest {
protected:
  // The order matters: the base fixture comes first, then state left in the process is cleared,
  // and only then is the installation initialised. The domains are added last, after any switch to
  // the database, so they are created in the store that the test will use.
  void SetUp() override {
    ApiTest::SetUp();
    ClearAccountStateForTest();
    ResetAPIVariablesForTest();
    ResetPasswordCipherForTest();
    InitInstallation();
    // The library must be in place before the settings ask for it, and the settings must be saved
    // before the second Init, which starts the exports again with the new storage mode.
    if (database_) {
      // Storage mode 2: the directory in a SQLite file of the back end.
      fs::copy_file(testsupport::BuildDir() + "/lib/db.so", install_.Lx("db.so"));
      const uint8_t mode = 2;
      ASSERT_EQ(SetConfigSetting(117, &mode, 1), 0);
      ASSERT_EQ(SetText(97, "directory.db;;;;7"), 0);
      ASSERT_EQ(SaveConfig(), 0);
      ASSERT_EQ(Init(InstallArg().c_str()), 0);
    }
    // One default record serves both domains. The order of the two calls makes a.test domain 0 and
    // b.test domain 1, which the login test relies on when it expects domain index 1.
    TDomainSettings d;
    ASSERT_EQ(AddDomain("a.test", d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
    ASSERT_EQ(AddDomain("b.test", d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
    // The constants file the property names of queries come from.
    fs::create_directories(install_.Lx("api/c"));
    fs::copy_file(testsupport::BuildDir() + "/lib/api/c/apiconst.h", install_.Lx("api/c/apiconst.h"));
  }
  // Undoes SetUp from the inside out: the database library, loaded for this installation, goes
  // before the account state is cleared and before the base fixture cleans up.
  void TearDown() override {
    if (database_) UnloadDatabaseLibrary();
    ClearAccountStateForTest();
    ResetAPIVariablesForTest();
    ApiTest::TearDown();
  }

  // A member of the base fixture, so that one test of each fixture can run the same body and the
  // file store and the back end are held to the same rules.
  void CheckAccountsNeverShareAMailboxFolder();

  // Passes on what AddUser answers: the new account's index, counted from 0 within its domain, or
  // a negative result code.
  int32_t Add(const TUserSettings& a, const char* domain = "a.test") {
    return AddUser(domain, a.bytes.data(), kUserSize);
  }
  // A failed load shows only through the result argument. Without it the caller gets the
  // default-constructed record as LoadUser left it, so tests that expect a failure must pass a
  // pointer.
  TUserSettings Load(int32_t index, int32_t* result = nullptr, const char* domain = "a.test") {
    TUserSettings a;
    const int32_t r = LoadUser(domain, index, a.bytes.data(), kUserSize);
    if (result) *result = r;
    return a;
  }
  // The answer is a byte count, and the text holds a NUL after each first alias plus one more at
  // the end, so the string is built with an explicit length. A negative code becomes text such as
  // "<-1>", which cannot be mistaken for a list.
  std::string List(const char* domain = "a.test") {
    char buf[4096];
    int32_t len = sizeof buf;
    const int32_t r = GetUserList(domain, buf, &len);
    return r < 0 ? "<" + std::to_string(r) + ">" : std::string(buf, size_t(r));
  }
  // The first aliases an enumeration with the query yields.
  std::vector<std::string> Query(const char* query, const char* domain = "a.test") {
    std::vector<std::string> out;
    int32_t handle = 0;
    // The marker tells a refused enumeration, as for an unknown domain, from one that opened and
    // matched no record, which gives an empty vector.
    if (!APIInitUsersQuery(&handle, domain, query)) return {"<no enumeration>"};
    TUserSettings a;
    while (APINextUser(handle, a.bytes.data(), kUserSize))
      out.push_back(GetFieldByIndex(TUserSettings::kAliases.Get(a.bytes), 0, ';'));
    APIDoneUsers(handle);
    return out;
  }
  // Edits a private copy of the whole settings record and then puts it back in one step, so the
  // exports see either the old settings or the new ones. The span points into the local copy and
  // must not outlive the callback.
  static void Settings(const std::function<void(platform::RecordSpan)>& change) {
    TServerSettingsImage copy = ServerSettings().Snapshot();
    change(platform::RecordSpan(copy));
    ServerSettings().Replace(copy.data(), kServerSettingsSize);
  }
  // What the domain's accounts are: users.cfg, or in the database the
  // account list.
  std::string Users(const std::string& domain = "a.test") {
    // Used for before-and-after comparisons. On files the whole content is compared, so a changed
    // password or path shows as well; in the database only the first aliases are compared, which
    // reveals added, removed or renamed accounts.
    if (database_) return List(domain.c_str());
    return testsupport::ReadWholeFile(install_.Lx("config/" + domain + "/users.cfg"));
  }

  bool database_ = false;
};

// The same exports with the directory in the database back end.
class UserExportsOnDatabase : public UserExports {
protected:
  // The flag has to be set in the constructor: GoogleTest constructs the fixture before it calls
  // SetUp, and SetUp is what reads it.
  UserExportsOnDatabase() { database_ = true; }
};

// ResetState takes back the initialisation done by SetUp. Exports with result codes then answer -5
// and leave the caller's domain index at 9, while the enumeration exports answer 0 because they
// only report success or failure.
TEST_F(UserExports, BeforeInitEveryExportAnswersMinusFive) {
  ResetState();
  TUserSettings a;
  int32_t len = 10, handle = 7;
  EXPECT_EQ(GetUserCount("a.test"), -5);
  EXPECT_EQ(GetUserList("a.test", a.bytes.data(), &len), -5);
  EXPECT_EQ(GetUserIndex("a.test", "x"), -5);
  EXPECT_EQ(LoadUser("a.test", 0, a.bytes.data(), kUserSize), -5);
  EXPECT_EQ(SaveUser("a.test", 0, a.bytes.data(), kUserSize), -5);
  EXPECT_EQ(AddUser("a.test", a.bytes.data(), kUserSize), -5);
  EXPECT_EQ(DeleteUser("a.test", 0), -5);
  EXPECT_EQ(CheckPasswordPolicy("x", "y", "z"), -5);
  int32_t domainIndex = 9;
  EXPECT_EQ(AuthenticateUser("x", "y", "", &domainIndex, a.bytes.data(), kUserSize), -5);
  EXPECT_EQ(domainIndex, 9);
  EXPECT_EQ(APIInitUsersQuery(&handle, "a.test", nullptr), 0);
  EXPECT_EQ(APINextUser(1, a.bytes.data(), kUserSize), 0);
  APIDoneUsers(1);
}

TEST_F(UserExports, CountListIndexLoadAndDelete) {
  EXPECT_EQ(GetUserCount("a.test"), 0);
  // An empty domain still yields one byte, the NUL that closes the list.
  EXPECT_EQ(List(), std::string(1, '\0'));
  ASSERT_EQ(Add(User("a;x")), 0);
  ASSERT_EQ(Add(User("b")), 1);
  EXPECT_EQ(GetUserCount("A.TEST"), 2);
  EXPECT_EQ(GetUserCount("nothing.test"), -1);
  // Only the first alias of "a;x" is listed. The five bytes are "a", NUL, "b", NUL and the closing
  // NUL.
  EXPECT_EQ(List(), std::string("a\0b\0\0", 5));
  char small[5];
  // One byte less than the list needs. The call must answer -3, put the needed size 5 into the
  // length and write nothing, so a caller can allocate and ask again.
  int32_t len = 4;
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(GetUserList("a.test", small, &len), -3);
  EXPECT_EQ(len, 5);
  EXPECT_EQ(small[0], '#') << "the buffer is untouched";
  EXPECT_EQ(GetUserList("a.test", small, nullptr), -3);
  // "X" finds the account "a;x": the lookup covers every alias of an account and ignores case.
  EXPECT_EQ(GetUserIndex("a.test", "X"), 0);
  EXPECT_EQ(GetUserIndex("a.test", "nobody"), -1);
  EXPECT_EQ(GetUserIndex("nothing.test", "a"), -1);

  int32_t r = 0;
  TUserSettings b = Load(1, &r);
  // A successful load answers the record size, not 0 and not the index.
  EXPECT_EQ(r, kUserSize);
  EXPECT_EQ(TUserSettings::kAliases.Get(b.bytes), "b");
  Load(2, &r);
  EXPECT_EQ(r, -1) << "past the end";
  Load(-1, &r);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(LoadUser("a.test", 0, b.bytes.data(), kUserSize - 1), -3);
  EXPECT_EQ(LoadUser("a.test", 0, nullptr, kUserSize), -3);

  EXPECT_EQ(DeleteUser("a.test", 5), -1);
  // Indexes are positions, not lasting ids: once account 0 is gone, "b" is the first in the list.
  // Callers must look an index up again after a delete.
  ASSERT_EQ(DeleteUser("a.test", 0), 0);
  EXPECT_EQ(List(), std::string("b\0\0", 3));
}

TEST_F(UserExports, AddChecksInItsOrder) {
  ASSERT_EQ(Add(User("john;jo", "pw", "johnbox")), 0);
  EXPECT_EQ(Add(User("JO")), -7) << "alias taken";
  EXPECT_EQ(Add(User("")), -8);
  EXPECT_EQ(Add(User("bad name")), -8);
  EXPECT_EQ(Add(User("ok", "pw", "bad;box")), -8) << "the mailbox name is a single name";
  // Both accounts have the password "pw" and their mailbox names differ only in case, so a mailbox
  // login could not tell them apart.
  EXPECT_EQ(Add(User("other", "pw", "JOHNBOX")), -8) << "ambiguous mailbox login: -8 here";
  EXPECT_EQ(AddUser("a.test", User("x").bytes.data(), kUserSize - 1), -3);
  EXPECT_EQ(AddUser("nothing.test", User("x").bytes.data(), kUserSize), -1);
  // A user gets its mailbox name and default path; the caller's buffer is
  // not changed.
  TUserSettings fresh = User("fresh");
  const TUserSettings copy = fresh;
  // Index 1 also shows that none of the refused adds above left a record behind.
  ASSERT_EQ(Add(fresh), 1);
  EXPECT_EQ(0, std::memcmp(fresh.bytes.data(), copy.bytes.data(), kUserSettingsSize));
  TUserSettings stored = Load(1);
  EXPECT_EQ(U::kMailbox.Get(stored.bytes), "fresh");
  EXPECT_FALSE(U::kMailboxPath.Get(stored.bytes).empty());
  // Stored mailbox paths end in a backslash, whatever separator the host system uses.
  EXPECT_EQ(U::kMailboxPath.Get(stored.bytes).back(), '\\');
  // A list server handed in as type 6 is stored with its flag; it loads as 6.
  ASSERT_EQ(Add(OfType(kAccountListServer, "ls")), 2);
  TUserSettings ls = Load(2);
  EXPECT_EQ(TUserSettings::kType.Get(ls.bytes), kAccountListServer);
  EXPECT_TRUE(L::kListServer.Get(ls.bytes));
  // A mailing list with the flag set loads as 6 too.
  TUserSettings list = OfType(kAccountList, "ml");
  L::kListServer.Set(list.bytes, true);
  ASSERT_EQ(Add(list), 3);
  EXPECT_EQ(TUserSettings::kType.Get(Load(3).bytes), kAccountListServer);
}

TEST_F(UserExports, NamesAndPathsThatLeaveTheirFolderAreRefused) {
  const std::string before = Users();
  TUserSettings withPath = User("p");
  // Followed from the mail root, this path enters a.test, goes back to the root with the first
  // "..", leaves the root with the second and ends in a folder beside it.
  U::kMailboxPath.Set(withPath.bytes, "a.test\\..\\..\\elsewhere\\");
  // The bad part stands in a different place each time: the whole alias, the middle one of three
  // aliases, inside a single alias, the mailbox name, and the path. A check of the first alias
  // alone would miss "x;..;y".
  for (const TUserSettings& bad : {User(".."), User("x;..;y"), User("a/../b"), User("ok", "pw", ".."), withPath})
    EXPECT_EQ(Add(bad), -8) << TUserSettings::kAliases.Get(bad.bytes);
  EXPECT_EQ(Users(), before);
  // An absolute mailbox path stays allowed.
  TUserSettings absolute = User("abs");
  U::kMailboxPath.Set(absolute.bytes, install_.Sys("elsewhere/abs/"));
  EXPECT_EQ(Add(absolute), 0);
  TUserSettings edited = Load(0);
  // The first alias stays valid, so the refusal comes from the added one: a save checks the names
  // as an add does.
  TUserSettings::kAliases.Set(edited.bytes, "abs;..");
  EXPECT_EQ(SaveUser("a.test", 0, edited.bytes.data(), kUserSize), -8);
}

// A mailbox path ending in ":" names no folder that can be made: an add or
// save with it (and an inactivity limit, whose side file goes there) is
// refused as an invalid path and makes nothing in the current folder.
TEST_F(UserExports, MailboxPathEndingInAColonIsAnsweredNotFollowed) {
  testsupport::TempDir cwd("tolvane-apicwd");
  // Returns to the previous folder however the test ends, including when an ASSERT leaves early.
  // It is declared after the temporary folder and therefore destroyed first, so the process is no
  // longer inside that folder when it is cleaned up.
  struct TBack {
    std::string previous = fs::current_path().string();
    ~TBack() { EXPECT_EQ(chdir(previous.c_str()), 0); }
  } back;
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);
  const uint16_t days = 1;
  TUserSettings bad = User("colon");
  ASSERT_EQ(SetUserSetting(bad.bytes.data(), kUserSize, 37, "ab:", 3, "a.test"), 0);
  ASSERT_EQ(SetUserSetting(bad.bytes.data(), kUserSize, 65, &days, 2, "a.test"), 0);
  // The results are kept and compared after both operations, so the add and the save are both
  // tried before either one is judged.
  const int32_t added = Add(bad);
  // Index 0 for this account shows that the refused add before it stored nothing.
  ASSERT_EQ(Add(User("plain")), 0);
  TUserSettings edited = Load(0);
  ASSERT_EQ(SetUserSetting(edited.bytes.data(), kUserSize, 37, "ab:", 3, "a.test"), 0);
  ASSERT_EQ(SetUserSetting(edited.bytes.data(), kUserSize, 65, &days, 2, "a.test"), 0);
  const int32_t saved = SaveUser("a.test", 0, edited.bytes.data(), kUserSize);
  EXPECT_EQ(added, -8);
  EXPECT_EQ(saved, -8);
  EXPECT_TRUE(fs::is_empty(cwd.path()));
  EXPECT_EQ(GetUserCount("a.test"), 1);
  EXPECT_EQ(U::kMailboxPath.Get(Load(0).bytes).find(':'), std::string::npos) << "the stored record is kept";
}

TEST_F(UserExports, AccountsNeverShareAMailboxFolder) { CheckAccountsNeverShareAMailboxFolder(); }
TEST_F(UserExportsOnDatabase, AccountsNeverShareAMailboxFolder) {
  CheckAccountsNeverShareAMailboxFolder();
  EXPECT_FALSE(fs::exists(install_.Lx("config/a.test/users.cfg"))) << "the accounts are the back end's";
}

// The tables run in order and each accepted add stays, so later rows depend on earlier ones. In
// a.test john is 0, johnny 1, abs 2 and the long name 3, which makes "j" 4 further down. Another
// accepted a.test row shifts those numbers.
void UserExports::CheckAccountsNeverShareAMailboxFolder() {
  ASSERT_EQ(Add(User("john")), 0);  // a.test\john\ by default
  // Placed two levels below the domain folder, so that "b.test\x\" can later be offered as a
  // folder that lies above an existing mailbox without being the domain's own.
  TUserSettings deep = User("deep");
  U::kMailboxPath.Set(deep.bytes, "b.test\\x\\deep\\");
  ASSERT_EQ(Add(deep, "b.test"), 0);
  const auto withPath = [](const std::string& aliases, const std::string& path) {
    TUserSettings u = User(aliases);
    U::kMailboxPath.Set(u.bytes, path);
    return u;
  };
  // With one digit appended, both names are 126 characters long and differ only in the last one.
  // The aliases are different, but the folder names become equal once cut, so the first is added
  // and the second is refused.
  const std::string longName(125, 'L');
  // The result is the expected index when the add is accepted, or -7 when its folder would overlap
  // another one.
  struct Case {
    TUserSettings account;
    const char* domain;
    int32_t result;
    const char* why;
  };
  // Each alias here is new in its domain, so a -7 can come only from the folder, not from the test
  // for taken aliases.
  const Case cases[] = {
      // Characters a folder name cannot hold are dropped from the default
      // folder: these would get john's.
      {User("jo*hn"), "a.test", -7, "\"*\" dropped"},
      {User("jo|hn"), "a.test", -7, "\"|\" dropped"},
      {User("john?"), "a.test", -7, "\"?\" dropped"},
      {User("j/ohn"), "a.test", -7, "\"/\" dropped"},
      {User("*"), "a.test", -7, "the domain's folder, which holds every mailbox"},
      {User("?*|"), "a.test", -7, "nothing left of the name"},
      // Given paths, compared as the folders they make.
      {withPath("john2", "A.TEST\\JOHN"), "a.test", -7, "another case of john's folder"},
      {withPath("john2", install_.Sys("mail/a.test/./john/")), "a.test", -7, "\".\" is no folder"},
      {withPath("john2", install_.Sys("mail/x/../a.test/john")), "a.test", -7, "\"..\" taken back"},
      {withPath("john2", "a.test\\john\\inner\\"), "a.test", -7, "inside john's folder"},
      {withPath("john2", "a.test\\john\\"), "b.test", -7, "another domain's account"},
      {withPath("x", "b.test\\x\\"), "a.test", -7, "above deep's folder"},
      {withPath("dom", "b.test\\"), "a.test", -7, "a domain's folder"},
      {withPath("root", install_.Sys("mail")), "a.test", -7, "the mail root"},
      {withPath("top", install_.Sys("")), "a.test", -7, "above the mail root"},
      // Folders of their own.
      {withPath("johnny", "a.test\\johnny\\"), "a.test", 1, "a name that begins like john's"},
      {User("john", "other"), "b.test", 1, "b.test\\john\\"},
      {withPath("abs", install_.Sys("elsewhere/abs/")), "a.test", 2, "outside the mail root"},
      {User(longName + "1"), "a.test", 3, "a long name, cut to the field"},
      {User(longName + "2"), "a.test", -7, "the same once cut"},
  };
  for (const Case& c : cases) {
    // Taken anew for every row, because accepted rows change the accounts. A refused add must
    // leave them exactly as they were.
    const std::string before = Users(c.domain);
    const int32_t r = Add(c.account, c.domain);
    EXPECT_EQ(r, c.result) << TUserSettings::kAliases.Get(c.account.bytes) << ": " << c.why;
    if (r < 0) {
      EXPECT_EQ(Users(c.domain), before) << c.why;
    }
  }
  // With "/" kept in names it makes a folder below the account "j".
  ASSERT_EQ(Add(User("j")), 4);
  // Before this change "/" was dropped and "j/ohn" collided with john. Now it would be the folder
  // "ohn" inside the one of account "j", so the answer is still -7 but for a different overlap.
  Settings([](platform::RecordSpan r) { kSettingsPathMode.Set(r, 1); });
  EXPECT_EQ(Add(User("j/ohn")), -7);

  // Saves: a rename moves the default folder, so it is checked too.
  ASSERT_EQ(GetUserIndex("a.test", "johnny"), 1);
  TUserSettings johnny = Load(1);
  // Saving an unchanged record must succeed: an account is not compared with its own stored
  // folder. The next save goes further and moves the mailbox to a folder inside the old one.
  ASSERT_EQ(SaveUser("a.test", 1, johnny.bytes.data(), kUserSize), 0) << "its own folder";
  U::kMailboxPath.Set(johnny.bytes, "a.test\\johnny\\mail\\");
  ASSERT_EQ(SaveUser("a.test", 1, johnny.bytes.data(), kUserSize), 0) << "below its own old folder";
  // Rows without a path keep the stored one, so their refusal has to come from the folder that the
  // new name leads to.
  const struct {
    const char* aliases;
    const char* path;  // empty: as stored
    const char* why;
  } saves[] = {
      {"jo*hn", "", "renamed: the default folder of \"jo*hn\" is john's"},
      {"*", "", "renamed: the domain's folder"},
      {"johnny", "a.test\\JOHN\\", "john's folder"},
      {"johnny", "b.test\\X\\deep", "deep's folder"},
  };
  // The mailbox folder is created on disk, so that a refused rename that had already moved or
  // removed it would be noticed.
  fs::create_directories(install_.Lx("mail/a.test/johnny/mail"));
  for (const auto& save : saves) {
    // Loaded again for every row, so that the names and path set by one row do not carry over into
    // the next.
    TUserSettings changed = Load(1);
    TUserSettings::kAliases.Set(changed.bytes, save.aliases);
    U::kMailbox.Set(changed.bytes, save.aliases);
    if (*save.path) U::kMailboxPath.Set(changed.bytes, save.path);
    const std::string before = Users();
    EXPECT_EQ(SaveUser("a.test", 1, changed.bytes.data(), kUserSize), -7) << save.why;
    EXPECT_EQ(Users(), before) << save.why;
    EXPECT_TRUE(fs::is_directory(install_.Lx("mail/a.test/johnny/mail"))) << save.why << ": the folder stays";
  }
}

TEST_F(UserExports, PasswordsThatCouldNotBeReadBackAreRefused) {
  // A plain password that begins like a stored one could not be told from an encrypted one when it
  // is read back, so it is refused even before encryption is switched on below.
  EXPECT_EQ(Add(User("tilde", "~#looks stored")), -6);
  Settings([](platform::RecordSpan r) { kEncryptPasswords.Set(r, true); });
  // With encryption on, 93 characters is the longest password that fits: 94 are refused, 93 are
  // accepted and come back unchanged. Index 0 for the accepted account shows that the two refusals
  // stored nothing.
  EXPECT_EQ(Add(User("long", std::string(94, 'p'))), -6);
  EXPECT_EQ(Add(User("fits", std::string(93, 'p'))), 0);
  TUserSettings back = Load(0);
  EXPECT_EQ(U::kPassword.Get(back.bytes), std::string(93, 'p'));
  // The policy.
  Settings([](platform::RecordSpan r) {
    kEnforcePolicy.Set(r, true);
    kMinLength.Set(r, 6);
  });
  // Three characters against a minimum of 6. AddUser reports this as -6, while CheckPasswordPolicy
  // answers 0 for a refused password and 1 for an accepted one.
  EXPECT_EQ(Add(User("short", "abc")), -6);
  EXPECT_EQ(CheckPasswordPolicy("abc", "m", "a"), 0);
  EXPECT_EQ(CheckPasswordPolicy("abcdefg", "m", "a"), 1);
  // The minimum length stays at 6, but with the policy off it is not applied and "abc" passes.
  Settings([](platform::RecordSpan r) { kEnforcePolicy.Set(r, false); });
  EXPECT_EQ(CheckPasswordPolicy("abc", "m", "a"), 1);
}

TEST_F(UserExports, SaveChecksInItsOrder) {
  ASSERT_EQ(Add(User("one", "pw", "box1")), 0);
  ASSERT_EQ(Add(User("two", "pw2", "box2")), 1);
  TUserSettings one = Load(0);
  EXPECT_EQ(SaveUser("a.test", 0, one.bytes.data(), kUserSize - 1), -3);
  // Only aliases new to the account are tested: dropping one is fine.
  TUserSettings::kAliases.Set(one.bytes, "one;extra");
  ASSERT_EQ(SaveUser("a.test", 0, one.bytes.data(), kUserSize), 0);
  TUserSettings::kAliases.Set(one.bytes, "one");
  ASSERT_EQ(SaveUser("a.test", 0, one.bytes.data(), kUserSize), 0);
  // "one" already belongs to this account and is not tested. "TWO" is new to it and is held by the
  // other account in another case, which gives -7.
  TUserSettings::kAliases.Set(one.bytes, "one;TWO");
  EXPECT_EQ(SaveUser("a.test", 0, one.bytes.data(), kUserSize), -7);
  TUserSettings::kAliases.Set(one.bytes, "one");
  // A changed mailbox login that would be ambiguous: -7 here.
  U::kMailbox.Set(one.bytes, "box2");
  U::kPassword.Set(one.bytes, "pw2");
  EXPECT_EQ(SaveUser("a.test", 0, one.bytes.data(), kUserSize), -7);
  // Puts the login back to something harmless, so that the next refusal can come only from the
  // forward-to list.
  U::kMailbox.Set(one.bytes, "");
  U::kPassword.Set(one.bytes, "pw");
  // The forward-to list may not name the account itself.
  U::kForwardTo.Set(one.bytes, "one@a.test");
  EXPECT_EQ(SaveUser("a.test", 0, one.bytes.data(), kUserSize), -8);
  // The same name in another domain is a different address, so it is accepted.
  U::kForwardTo.Set(one.bytes, "one@b.test");
  U::kMailboxPath.Set(one.bytes, "custom/path");
  ASSERT_EQ(SaveUser("a.test", 0, one.bytes.data(), kUserSize), 0);
  TUserSettings stored = Load(0);
  EXPECT_EQ(U::kMailbox.Get(stored.bytes), "one") << "an empty mailbox name becomes the first alias";
  EXPECT_EQ(U::kMailboxPath.Get(stored.bytes), "custom/path\\");
  // Index 7 does not exist in either call. The alias test runs before the record is looked for, so
  // "one", held by account 0, gives -7, and only the free name "nine" gets as far as -1.
  EXPECT_EQ(SaveUser("a.test", 7, one.bytes.data(), kUserSize), -7) << "no record there: all its aliases are new";
  TUserSettings nine = User("nine");
  EXPECT_EQ(SaveUser("a.test", 7, nine.bytes.data(), kUserSize), -1) << "nothing to write over";
  EXPECT_EQ(GetUserCount("a.test"), 2);
}

// The test for a taken alias and the write of the new record must act as one step. If they did
// not, two threads could both find "same" free and both store it. A thread that got some other
// code would be counted in neither total and make the test fail.
TEST_F(UserExports, ConcurrentAddsOfOneAliasGiveOneIndexAndOneRefusal) {
  std::atomic<int> added{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      const int32_t r = Add(User("same"));
      if (r >= 0) ++added;
      if (r == -7) ++refused;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(added.load(), 1);
  EXPECT_EQ(refused.load(), 5);
  EXPECT_EQ(GetUserCount("a.test"), 1);
}

TEST_F(UserExports, QueriesKeepTheRecordsTheyDescribe) {
  TUserSettings john = User("john", "pw");
  TUserSettings::kNameText.Set(john.bytes, "John Smith;x");
  TUserSettings jane = User("jane", "pw");
  TUserSettings::kNameText.Set(jane.bytes, "Jane O'Neil;y");
  U::kQuota.Set(jane.bytes, 5000);
  ASSERT_EQ(Add(john), 0);
  ASSERT_EQ(Add(jane), 1);
  ASSERT_EQ(Add(OfType(kAccountList, "list")), 2);
  using V = std::vector<std::string>;
  // A null query and an empty one both mean no filter, and the records come in the order they were
  // added.
  EXPECT_EQ(Query(nullptr), (V{"john", "jane", "list"}));
  EXPECT_EQ(Query(""), (V{"john", "jane", "list"}));
  EXPECT_EQ(Query("U_Type = 0"), (V{"john", "jane"}));
  EXPECT_EQ(Query("u_type=0 AND U_Quota >= 5000"), (V{"jane"}));
  // The stored name is "John Smith;x", so the comparison sees the part before the semicolon and
  // ignores case.
  EXPECT_EQ(Query("U_Name = 'JOHN SMITH'"), (V{"john"})) << "both sides lower-cased";
  EXPECT_EQ(Query("U_Name like 'ja%'"), (V{"jane"}));
  EXPECT_EQ(Query("U_Type = 0 and U_Name not like 'ja%'"), (V{"john"}));
  EXPECT_EQ(Query("U_Name = 'jane o''neil'"), (V{"jane"})) << "a quoted literal is one token";
  EXPECT_EQ(Query("U_Name = 'a_b = c'"), V{}) << "no replacement inside a literal";
  // A query that cannot be answered still opens an enumeration, which then yields no record. Only
  // the unknown domain, in the last check, refuses the enumeration itself.
  EXPECT_EQ(Query("U_NoSuchProperty = 1"), V{});
  EXPECT_EQ(Query("U_Type = = 0"), V{}) << "an evaluation error drops the record";
  EXPECT_EQ(Query("U_Type = 0", "nothing.test"), V{"<no enumeration>"});
}

TEST_F(UserExports, DeletedAndRenamedAccountsTakeOnlyTheirOwnMemberLines) {
  // The default folder for "*" would be the domain's own and so be refused, which is why this
  // account gets an explicit path.
  TUserSettings star = User("*");
  U::kMailboxPath.Set(star.bytes, "a.test\\star\\");
  for (const TUserSettings& a : {User("alice"), User("bob"), star, User("a?ice"), User("b*")}) ASSERT_GE(Add(a), 0);
  TUserSettings team = OfType(kAccountGroup, "team");
  L::kMemberFile.Set(team.bytes, "groups\\team.txt");
  ASSERT_GE(Add(team), 0);
  // As wildcards "a?ice" would match alice and "b*" would match bob. Those lines therefore show
  // whether member addresses are compared as plain text, while "A?ice" shows that case is ignored.
  install_.Put("config/groups/team.txt",
               "alice@a.test\r\nb*@a.test;o\r\nA?ice@a.test\r\n*@a.test\r\nbob@a.test\r\nalice@a.test;2\r\n");
  // Changes the alias and the mailbox name together, and sets the path only when one is given. The
  // rename to "*" needs one for the same reason as the add above.
  const auto rename = [&](const char* from, const char* to, const char* path) {
    const int32_t index = GetUserIndex("a.test", from);
    TUserSettings a = Load(index);
    TUserSettings::kAliases.Set(a.bytes, to);
    U::kMailbox.Set(a.bytes, to);
    if (*path) U::kMailboxPath.Set(a.bytes, path);
    return SaveUser("a.test", index, a.bytes.data(), kUserSize);
  };
  struct Step {
    const char* what;
    std::function<int32_t()> run;
    const char* members;  // the member file afterwards
  };
  // Each step works on the file the previous one left, so the expected texts build on each other.
  // A delete removes the account's line, while a rename removes the old line and appends the new
  // address at the end.
  const Step steps[] = {
      {"delete a?ice", [&] { return DeleteUser("a.test", GetUserIndex("a.test", "a?ice")); },
       "alice@a.test\r\nb*@a.test;o\r\n*@a.test\r\nbob@a.test\r\nalice@a.test;2\r\n"},
      {"delete *", [&] { return DeleteUser("a.test", GetUserIndex("a.test", "*")); },
       "alice@a.test\r\nb*@a.test;o\r\nbob@a.test\r\nalice@a.test;2\r\n"},
      {"rename b* to carl", [&] { return rename("b*", "carl", ""); },
       "alice@a.test\r\nbob@a.test\r\nalice@a.test;2\r\ncarl@a.test;\r\n"},
      {"rename carl to *", [&] { return rename("carl", "*", "a.test\\star\\"); },
       "alice@a.test\r\nbob@a.test\r\nalice@a.test;2\r\n*@a.test;\r\n"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.run(), 0) << step.what;
    EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("config/groups/team.txt")), step.members) << step.what;
  }
}

// SpamIndexNow with an address submits the account's inbox as genuine mail
// and its "~spam" folder as spam, resets the context keeping its file, and
// asks SMTP to index; only for an account that trains the index.
struct SpamIndexRecorder {
  // Static because the hooks are plain functions without an object to write to. The list outlives
  // a test, so it has to be cleared before use.
  static inline std::vector<std::string> events;
  // Adds " dirty" when the first byte of the context is not zero, so a context that arrives in
  // another state changes the recorded text and fails the comparison.
  static void Submit(uint8_t* context, const std::string& folder, bool isSpam) {
    events.push_back(std::string(isSpam ? "spam " : "genuine ") + folder + (context[0] == 0 ? "" : " dirty"));
  }
  static void Reset(uint8_t*, bool keepFile) { events.push_back(keepFile ? "reset keep" : "reset"); }
};

TEST_F(UserExports, SpamIndexNowSubmitsTheFoldersOfATrainingAccount) {
  using apitest::ServiceCall;
  NeighbourHooks().SubmitFolderForSpamIndexing = SpamIndexRecorder::Submit;
  NeighbourHooks().ResetConnection = SpamIndexRecorder::Reset;
  SpamIndexRecorder::events.clear();
  TUserSettings trains = User("trains");
  U::kTrainsSpamIndex.Set(trains.bytes, true);
  U::kMailboxType.Set(trains.bytes, 1);
  U::kMailboxPath.Set(trains.bytes, "a.test\\trains\\");
  ASSERT_EQ(Add(trains), 0);
  ASSERT_EQ(Add(User("plain")), 1);
  // Drops whatever the two adds recorded, so the list afterwards holds only what SpamIndexNow asks
  // for.
  ClearCalls();
  // An account that does not train the index, an unknown account and an unknown domain all answer
  // -1, and they must do so without touching a folder or calling a service.
  EXPECT_EQ(SpamIndexNow("plain@a.test"), -1);
  EXPECT_EQ(SpamIndexNow("nobody@a.test"), -1);
  EXPECT_EQ(SpamIndexNow("trains@nothing.test"), -1);
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(SpamIndexRecorder::events.empty());
  EXPECT_EQ(SpamIndexNow("Trains@A.test"), 0);
  // The expected folder is worked out by GetMailboxPath rather than written down, because the
  // installation's place changes from run to run.
  const std::string mail = GetMailboxPath("a.test\\trains\\", false, "");
  EXPECT_EQ(SpamIndexRecorder::events,
            (std::vector<std::string>{"genuine " + mail + "inbox\\", "spam " + mail + "~spam\\", "reset keep"}));
  EXPECT_EQ(Calls(), (std::vector<ServiceCall>{{'C', 0, 1440, 0, 0}}));
}

TEST_F(UserExports, EnumerationHandlesAndShortBuffers) {
  for (const char* a : {"r0", "r1", "r2"}) ASSERT_GE(Add(User(a)), 0);
  int32_t handle = 0;
  ASSERT_EQ(APIInitUsers(&handle, "a.test"), 1);
  TUserSettings a;
  // The enumeration moves on even though the buffer is one byte too short. "r0" is skipped, and
  // the next call hands out "r1".
  EXPECT_EQ(APINextUser(handle, a.bytes.data(), kUserSize - 1), 0) << "too short: that record is lost";
  ASSERT_EQ(APINextUser(handle, a.bytes.data(), kUserSize), 1);
  EXPECT_EQ(TUserSettings::kAliases.Get(a.bytes), "r1");
  EXPECT_EQ(APINextUser(handle + 1000, a.bytes.data(), kUserSize), 0) << "a forged handle";
  EXPECT_EQ(APINextUser(0, a.bytes.data(), kUserSize), 0);
  APIDoneUsers(handle);
  EXPECT_EQ(APINextUser(handle, a.bytes.data(), kUserSize), 0) << "closed";
  APIDoneUsers(handle);  // twice: ignored
  EXPECT_EQ(APIInitUsersQuery(nullptr, "a.test", nullptr), 0);
}

// The first letter of an alias tells its domain, so a reader that gets a record from the other
// enumeration notices it at once. An enumeration that is ended early is no error here: its loop
// stops when APINextUser answers 0.
TEST_F(UserExports, EndingAnEnumerationDuringItsReadsNeverHandsOutAnotherOnesRecord) {
  // Each domain's accounts are named after it; enumerations of b.test run
  // beside those of a.test, which another thread ends while they read.
  for (int i = 0; i < 40; ++i) {
    ASSERT_GE(Add(User("a" + std::to_string(i)), "a.test"), 0);
    ASSERT_GE(Add(User("b" + std::to_string(i)), "b.test"), 0);
  }
  std::atomic<int32_t> current{0};
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread ender([&] {
    while (!stop) {
      // Taking the handle and clearing it in one step means that the ender closes each published
      // handle at most once.
      const int32_t h = current.exchange(0);
      if (h) APIDoneUsers(h);
      std::this_thread::yield();
    }
  });
  std::thread other([&] {
    TUserSettings r;
    for (int round = 0; round < 1500; ++round) {
      int32_t h = 0;
      if (!APIInitUsers(&h, "b.test")) continue;
      while (APINextUser(h, r.bytes.data(), kUserSize))
        if (TUserSettings::kAliases.Get(r.bytes)[0] != 'b') ++wrong;
      APIDoneUsers(h);
    }
  });
  TUserSettings r;
  for (int round = 0; round < 1500; ++round) {
    int32_t h = 0;
    ASSERT_EQ(APIInitUsers(&h, "a.test"), 1);
    // Published only after the start succeeded and before the first read, so the ender can strike
    // at any point of the loop below.
    current = h;
    while (APINextUser(h, r.bytes.data(), kUserSize))
      if (TUserSettings::kAliases.Get(r.bytes)[0] != 'a') ++wrong;
    APIDoneUsers(h);  // the ender may have ended it already: ignored
  }
  // The b.test reader is waited for first, while the ender is still running. Stopping the ender
  // earlier would take the disturbance away from the last rounds.
  other.join();
  stop = true;
  ender.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(UserExports, AbandonedEnumerationsLeaveTheOtherExportsWorking) {
  for (const char* a : {"r0", "r1", "r2"}) ASSERT_GE(Add(User(a, "Pass-1")), 0);
  TUserSettings r;
  // Shows that the login works before the limit is lowered, so that a later failure points to the
  // abandoned enumerations.
  ASSERT_EQ(AuthenticateUser("r1", "Pass-1", nullptr, nullptr, r.bytes.data(), kUserSize), kUserSize);
  // A low descriptor limit, as a server process may have: the abandoned
  // enumerations must not use it up.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  // Only the soft limit is lowered. The hard limit stays as it was, which allows the old value to
  // be restored at the end. If each of the 1000 enumerations held a file open, 256 descriptors
  // would run out long before the loop ends.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int32_t> handles;
  for (int i = 0; i < 1000; ++i) {
    int32_t h = 0;
    if (APIInitUsers(&h, "a.test") != 1) break;
    handles.push_back(h);
  }
  // The answers are collected now and compared only after the old limit is back, so that a failed
  // check cannot leave the process with the low one.
  const int32_t added = Add(User("after"));
  const int32_t count = GetUserCount("a.test");
  const int32_t login = AuthenticateUser("r1", "Pass-1", nullptr, nullptr, r.bytes.data(), kUserSize);
  // The first of them reads on (its file opened again) to its count at start.
  std::vector<std::string> first;
  if (!handles.empty())
    while (APINextUser(handles.front(), r.bytes.data(), kUserSize))
      first.push_back(TUserSettings::kAliases.Get(r.bytes));
  for (int32_t h : handles) APIDoneUsers(h);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(handles.size(), 1000u);
  EXPECT_EQ(added, 3);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(login, kUserSize);
  EXPECT_EQ(first, (std::vector<std::string>{"r0", "r1", "r2"}));
}

TEST_F(UserExports, DeleteRemovesOnlyTheFilesThatAreTheAccountsOwn) {
  for (const char* b : {"b0", "b1"}) ASSERT_GE(Add(User(b), "b.test"), 0);
  // The full text is kept for comparison after the notification that names this file is deleted.
  // The check that it is not empty gives that comparison a meaning.
  const std::string domainList = testsupport::ReadWholeFile(install_.Lx("config/domains.cfg"));
  ASSERT_FALSE(domainList.empty());
  install_.Put("config/shared.txt", "x@a.test\r\n");
  install_.Put("config/cat.dat", "c");
  auto group = [](const std::string& alias, const std::string& memberFile) {
    TUserSettings g = OfType(kAccountGroup, alias);
    L::kMemberFile.Set(g.bytes, memberFile);
    return g;
  };
  // A group naming another domain's account file, a notification naming the
  // domain list, two groups sharing one member file, a catalog with its own.
  ASSERT_GE(Add(group("raid", "b.test\\users.cfg")), 0);
  TUserSettings note = OfType(kAccountNotification, "note");
  platform::ShortStringField{1304, 255}.Set(note.bytes, "domains.cfg");
  ASSERT_GE(Add(note), 0);
  ASSERT_GE(Add(group("g1", "shared.txt")), 0);
  ASSERT_GE(Add(group("g2", "shared.txt")), 0);
  TUserSettings cat = OfType(kAccountCatalog, "cat");
  platform::ShortStringField{516, 255}.Set(cat.bytes, "cat.dat");
  ASSERT_GE(Add(cat), 0);
  // Looks the index up for every delete, because each delete moves the accounts behind it.
  auto remove = [&](const char* alias) { return DeleteUser("a.test", GetUserIndex("a.test", alias)); };

  EXPECT_EQ(remove("raid"), 0);
  EXPECT_EQ(GetUserCount("b.test"), 2);
  EXPECT_EQ(remove("note"), 0);
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("config/domains.cfg")), domainList);
  EXPECT_EQ(GetDomainCount(), 2);
  // A file named by two groups belongs to neither alone: it survives the delete of g1 and goes
  // with g2, the last one to name it.
  EXPECT_EQ(remove("g1"), 0);
  EXPECT_TRUE(fs::exists(install_.Lx("config/shared.txt"))) << "still g2's";
  EXPECT_EQ(remove("g2"), 0);
  EXPECT_FALSE(fs::exists(install_.Lx("config/shared.txt")));
  EXPECT_EQ(remove("cat"), 0);
  EXPECT_FALSE(fs::exists(install_.Lx("config/cat.dat")));
  EXPECT_EQ(List(), std::string("\0", 1));
}

// True when the account nobody can open the file for reading (run as root:
// a child takes that account's ids first).
bool NobodyCanRead(const std::string& path) {
  // The ids are changed in a child because the test process could not get its own back. The group
  // goes first, since after setuid the right to change it is gone. _exit skips the exit handlers
  // and buffers inherited from the parent. Exit code 2, when the ids could not be changed, counts
  // as not readable.
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = open(path.c_str(), O_RDONLY);
    _exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Keeps the nine permission bits only. The structure is zeroed first, so a path that cannot be
// read gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(UserExports, PasswordFilesAreTheOwnersAloneInFoldersOthersCannotList) {
  ASSERT_GE(Add(User("john", "Secret-1")), 0);
  const std::string users = install_.Lx("config/a.test/users.cfg");
  EXPECT_EQ(ModeOf(users), 0600u);
  // The mask 07 picks the bits for others: folders may differ in what the group can do, while the
  // password files must be exactly 0600.
  EXPECT_EQ(ModeOf(install_.Lx("config")) & 07, 0u);
  EXPECT_EQ(ModeOf(install_.Lx("config/a.test")) & 07, 0u);
  EXPECT_EQ(ModeOf(install_.Lx("config/settings.cfg")), 0600u);
  // Files and folders of an older installation are tightened on their next
  // write.
  chmod(users.c_str(), 0644);
  chmod(install_.Lx("config/a.test").c_str(), 0755);
  chmod(install_.Lx("config/settings.cfg").c_str(), 0644);
  chmod(install_.Lx("config").c_str(), 0755);
  // Without this the other account could not reach any file below, and the later checks would pass
  // whatever the modes of the files were.
  chmod(install_.path().c_str(), 0755);  // the temporary folder itself is 0700
  if (geteuid() == 0) {
    EXPECT_TRUE(NobodyCanRead(users)) << "the check itself works";
  }
  // The add writes users.cfg again and SaveConfig writes settings.cfg. These two writes are what
  // has to bring the modes back.
  ASSERT_GE(Add(User("jane", "Secret-2")), 0);
  ASSERT_EQ(SaveConfig(), 0);
  EXPECT_EQ(ModeOf(users), 0600u);
  EXPECT_EQ(ModeOf(install_.Lx("config/a.test")) & 07, 0u);
  EXPECT_EQ(ModeOf(install_.Lx("config/settings.cfg")), 0600u);
  EXPECT_EQ(ModeOf(install_.Lx("config")) & 07, 0u);
  if (geteuid() == 0) {
    EXPECT_FALSE(NobodyCanRead(users));
    EXPECT_FALSE(NobodyCanRead(install_.Lx("config/settings.cfg")));
  }
  // A delete writes a new copy: the owner's alone too.
  chmod(users.c_str(), 0644);
  ASSERT_EQ(DeleteUser("a.test", 0), 0);
  EXPECT_EQ(ModeOf(users), 0600u);
}

// Processes adding to one domain while this one adds and deletes there:
// every change reported done is in users.cfg, and nothing twice.
constexpr int kAddingProcesses = 3;
constexpr int kAddsEach = 60;

TEST_F(UserExports, ConcurrentProcessesLoseNoAccountAndAddNoneTwice) {
  std::vector<std::unique_ptr<platform::ChildProcess>> children;
  for (int c = 0; c < kAddingProcesses; ++c) {
    // Each child is this test program again, limited by the filter to one test. That test is
    // disabled so that a normal run leaves it out, hence the flag that allows disabled tests.
    platform::ProcessOptions o;
    o.argv = {platform::HostProgramPath(), "--gtest_also_run_disabled_tests",
              "--gtest_filter=UserExportsChild.DISABLED_AddsAccounts"};
    // Children take this environment as it is when they start.
    testsupport::ScopedEnv install("TOLVANE_USERTEST_INSTALL", InstallArg());
    testsupport::ScopedEnv child("TOLVANE_USERTEST_CHILD", std::to_string(c));
    children.push_back(std::make_unique<platform::ChildProcess>());
    ASSERT_TRUE(children.back()->Start(o)) << children.back()->Error();
  }
  // Meanwhile this process adds its own and deletes every other one of them
  // (the children only append, so an index found here stays right).
  std::set<std::string> expected;
  // At i = 1 the loop deletes parent-0, at i = 3 parent-2, and so on, which leaves the 30 odd ones
  // of 60. The set follows only changes that were reported as done, so it says what must be
  // stored.
  for (int i = 0; i < kAddsEach; ++i) {
    const std::string alias = "parent-" + std::to_string(i);
    if (Add(User(alias)) >= 0) expected.insert(alias);
    if (i % 2 == 1) {
      const std::string gone = "parent-" + std::to_string(i - 1);
      const int32_t index = GetUserIndex("a.test", gone.c_str());
      if (index >= 0 && DeleteUser("a.test", index) == 0) expected.erase(gone);
    }
  }
  for (int c = 0; c < kAddingProcesses; ++c) {
    int code = -1;
    ASSERT_TRUE(children[size_t(c)]->Wait(300000, code));
    EXPECT_EQ(code, 0) << "child " << c;
    // Each child wrote the aliases it was told were added.
    std::ifstream done(install_.Lx("added-" + std::to_string(c) + ".txt"));
    for (std::string line; std::getline(done, line);) expected.insert(line);
  }
  // Half of this process's adds remain and all those of the children: 60 / 2 + 3 * 60 = 210.
  EXPECT_EQ(expected.size(), size_t(kAddsEach / 2 + kAddingProcesses * kAddsEach));

  // Forgets the account state kept by this process, so that the checks below rest on what all the
  // processes wrote.
  ClearAccountStateForTest();
  // A multiset keeps repeated aliases, so an account stored twice makes the comparison fail. A
  // plain set would hide it.
  std::multiset<std::string> stored;
  TUserSettings r;
  const int32_t count = GetUserCount("a.test");
  for (int32_t i = 0; i < count; ++i)
    if (LoadUser("a.test", i, r.bytes.data(), kUserSize) == kUserSize)
      stored.insert(TUserSettings::kAliases.Get(r.bytes));
  EXPECT_EQ(stored, std::multiset<std::string>(expected.begin(), expected.end()));
  // The file must hold whole records and nothing else: with 210 accounts, exactly 210 times the
  // record size.
  EXPECT_EQ(fs::file_size(install_.Lx("config/a.test/users.cfg")), size_t(count) * kUserSettingsSize);
}

// Runs only as a child of ConcurrentProcessesLoseNoAccountAndAddNoneTwice.
TEST(UserExportsChild, DISABLED_AddsAccounts) {
  const char* install = std::getenv("TOLVANE_USERTEST_INSTALL");
  const char* child = std::getenv("TOLVANE_USERTEST_CHILD");
  // Both variables are set only by the parent, so a run that includes disabled tests without them
  // skips this one.
  if (!install || !child) GTEST_SKIP() << "runs as a child of UserExports.ConcurrentProcessesLoseNoAccountAndAddNoneTwice";
  ASSERT_EQ(Init(install), 0);
  std::ofstream done(std::string(install) + "/added-" + child + ".txt");
  for (int i = 0; i < kAddsEach; ++i) {
    // The child's number keeps the names apart, as in "p0-5" and "p1-5", and none of them can
    // equal a "parent-" name of the first process.
    const std::string alias = "p" + std::string(child) + "-" + std::to_string(i);
    TUserSettings u = User(alias);
    const int32_t r = AddUser("a.test", u.bytes.data(), kUserSize);
    EXPECT_GE(r, 0) << alias;
    // Written only once the add was reported as done, and flushed line by line, so the parent's
    // expectation holds each confirmed add even if the child ends early.
    if (r >= 0) done << alias << "\n" << std::flush;
  }
}

// ---- Logins

TEST_F(UserExports, AuthenticateUserHandsOutTheRecordAndItsDomain) {
  // The fake clock records waits instead of spending them, so the 3-second delay of a failed login
  // shows up as 3000000 microseconds at no cost in time.
  platform::FakeClock clock;
  platform::ScopedClock useClock(clock);
  ASSERT_GE(Add(User("john;js", "Right-1", "john"), "b.test"), 0);
  TUserSettings a;
  int32_t domainIndex = -9;
  ASSERT_EQ(AuthenticateUser("John", "Right-1", "127.0.0.1", &domainIndex, a.bytes.data(), kUserSize), kUserSize);
  EXPECT_EQ(domainIndex, 1);
  EXPECT_EQ(TUserSettings::kAliases.Get(a.bytes), "john;js");
  EXPECT_EQ(U::kPassword.Get(a.bytes), "Right-1") << "in plain text";
  // A correct login must not be delayed.
  EXPECT_EQ(clock.Slept(), 0);

  // A wrong password: -1 after the 3-second wait, the buffer untouched.
  TUserSettings untouched = OfType(kAccountList, "marker");
  // The buffer is filled with a recognisable record of another type, so that even a partial write
  // by the failed login would show in the comparison.
  a = untouched;
  domainIndex = -9;
  EXPECT_EQ(AuthenticateUser("john", "wrong", "127.0.0.1", &domainIndex, a.bytes.data(), kUserSize), -1);
  EXPECT_EQ(clock.Slept(), 3000000);
  EXPECT_EQ(a.bytes, untouched.bytes);
  EXPECT_EQ(domainIndex, -9);

  // Full-address logins with two domains: a login without "@" fails at once.
  Settings([](platform::RecordSpan r) { platform::BoolField{3631}.Set(r, true); });
  EXPECT_EQ(AuthenticateUser("john", "Right-1", "", &domainIndex, a.bytes.data(), kUserSize), -1);
  // The total is still that of the earlier wrong password, so this refusal added no wait.
  EXPECT_EQ(clock.Slept(), 3000000);
  // "js" is the second alias and the domain is given, which satisfies the full-address rule. The
  // null address text is accepted too.
  EXPECT_EQ(AuthenticateUser("js@b.test", "Right-1", nullptr, &domainIndex, a.bytes.data(), kUserSize), kUserSize);

  EXPECT_EQ(AuthenticateUser("js@b.test", "Right-1", "", &domainIndex, a.bytes.data(), kUserSize - 1), -3);
  EXPECT_EQ(AuthenticateUser(nullptr, nullptr, nullptr, nullptr, a.bytes.data(), kUserSize), -1);
  EXPECT_EQ(AuthenticateUser("js@b.test", "Right-1", "", nullptr, a.bytes.data(), kUserSize), kUserSize)
      << "the domain index is optional";
}

TEST_F(UserExports, SideFilesPlantedAsLinksNeverReachTheirTarget) {
  platform::FakeClock clock;
  platform::ScopedClock useClock(clock);
  Settings([](platform::RecordSpan r) {
    platform::BoolField{20433}.Set(r, true);  // failed logins are counted
    platform::Int32Field{20436}.Set(r, 3);    // limit
    platform::Int32Field{20440}.Set(r, 10);   // window in minutes
  });
  TUserSettings john = User("john", "Right-1", "john");
  U::kMailboxPath.Set(john.bytes, "a.test\\john\\");
  ASSERT_EQ(Add(john), 0);
  const std::string box = install_.Lx("mail/a.test/john/");
  // The mailbox folder is made by hand so that both links stand in it before any export writes a
  // side file there.
  fs::create_directories(box);
  const std::string secret = "outside the mail root: " + std::string(40, 'S');
  install_.Put("outside/secret.txt", secret);
  for (const char* name : {"login.dat", "responder.dat"}) fs::create_symlink(install_.Lx("outside/secret.txt"), box + name);

  // One wrong password: counted in a new login.dat, the link's target kept.
  TUserSettings a;
  EXPECT_EQ(AuthenticateUser("john", "wrong", "127.0.0.1", nullptr, a.bytes.data(), kUserSize), -1);
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("outside/secret.txt")), secret);
  EXPECT_FALSE(fs::is_symlink(box + "login.dat"));
  // The new file begins with the bytes 1, 0, 0, 0, a little-endian count of one failed login. The
  // expected string has an explicit length because it contains NULs.
  EXPECT_EQ(fs::file_size(box + "login.dat"), 24u);
  EXPECT_EQ(testsupport::ReadWholeFile(box + "login.dat").substr(0, 4), std::string("\x01\0\0\0", 4));

  // The autoresponder text: the link reads as no text; a write replaces it.
  TUserSettings stored = Load(0);
  char text[256];
  int32_t len = sizeof text;
  EXPECT_EQ(GetUserSetting(stored.bytes.data(), kUserSize, 224, text, &len, "a.test"), 0);
  const std::string away = "I am away.";
  // A write that followed the link would put this text into secret.txt. The checks below want a
  // regular file in the mailbox and the target unchanged.
  ASSERT_EQ(SetUserSetting(stored.bytes.data(), kUserSize, 224, away.data(), int32_t(away.size()), "a.test"), 0);
  EXPECT_FALSE(fs::is_symlink(box + "responder.dat"));
  EXPECT_EQ(testsupport::ReadWholeFile(box + "responder.dat"), away);
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("outside/secret.txt")), secret);
}

}  // namespace
