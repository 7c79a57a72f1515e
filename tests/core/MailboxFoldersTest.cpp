// Mailbox folders kept apart: the comparison key of a folder, the path a
// save stores, and the check over every account of the installation (the
// domains' own folders, other account types, the account itself).
#include "DomainTestSupport.h"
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

}  // namespace
