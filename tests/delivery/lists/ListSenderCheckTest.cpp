// The sender check of members-only lists on an installation: the account
// sources against senders of every kind, member files line by line, the
// sender as the check sees it, and the database source on the fake and the
// real back end and with the back end missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/DatabaseBackEnd.h"
#include "core/NeighbourHooks.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/lists/ListSenderCheck.h"
#include "foundation/StringUnit.h"
#include "platform/Library.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using LS = TUserSettings::List;
using US = TUserSettings::User;
using CL = TSMTPConnectionLayout;

class ListSenderCheck : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    User("example.test", "ann", [](TUserSettings&) {});
    User("example.test", "dan", [](TUserSettings& u) { US::kDomainAdmin.Set(u.bytes, true); });
    User("other.test", "sam", [](TUserSettings& u) { US::kServerAdmin.Set(u.bytes, true); });
    User("other.test", "olaf", [](TUserSettings&) {});
    // A group holding ann, for group references in member files.
    TUserSettings team;
    TUserSettings::kType.Set(team.bytes, kAccountGroup);
    TUserSettings::kAliases.Set(team.bytes, "team");
    LS::kMemberFile.Set(team.bytes, "groups\\team.txt");
    Save("example.test", team);
    dir.Put("config/groups/team.txt", "ann@example.test\r\n");
  }
  void TearDown() override {
    ResetNeighbourHooks();
    unsetenv("TOLVANE_FAKEDB_RESULT_DBEmailFile");
    platform::SetLibraryMissingForTest("db.dll", false);
    if (DatabaseLibraryLoaded()) UnloadDatabaseLibrary();
    ClearAccountStateForTest();
    InstallationTest::TearDown();
  }

  template <typename Change>
  void User(const std::string& domain, const std::string& alias, Change change) {
    TUserSettings u = accounttest::User(alias);
    change(u);
    Save(domain, u);
  }
  void Save(const std::string& domain, TUserSettings& a) {
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount(domain, a.bytes, index)) << TUserSettings::kAliases.Get(a.bytes);
  }

  // A list record (not stored) with the member source, its text and flags.
  static TUserSettings List(uint8_t source, const std::string& sourceText = "lists\\list.txt",
                            uint8_t type = kAccountList, uint8_t defaultFlags = 0) {
    TUserSettings l;
    TUserSettings::kType.Set(l.bytes, type);
    TUserSettings::kAliases.Set(l.bytes, "list");
    LS::kMemberSource.Set(l.bytes, source);
    LS::kMemberFile.Set(l.bytes, sourceText);
    LS::kDefaultMemberFlags.Set(l.bytes, defaultFlags);
    return l;
  }

  bool Check(const std::string& sender, const TUserSettings& list) {
    TSMTPConnection c;
    c.Set(CL::kSender, sender);
    return CheckListSender(c, list.bytes, "list@Example.test");
  }
};

// Sources 1 to 4 ask the account store: each kind of account against each
// source, and senders that are no account.
TEST_F(ListSenderCheck, AccountSourcesBySenderKind) {
  struct Case {
    const char* sender;
    bool source1, source2, source3, source4;
  };
  const Case cases[] = {
      {"<ann@example.test>", true, true, false, false},   // plain user of the list's domain
      {"ANN@Example.TEST", true, true, false, false},     // case of the envelope ignored
      {"dan@example.test", true, true, true, false},      // domain administrator
      {"sam@other.test", false, true, false, true},       // server administrator of another domain
      {"olaf@other.test", false, true, false, false},     // plain user of another domain
      {"zed@remote.test", false, false, false, false},    // no account
      {"nobody@example.test", false, false, false, false},
      {"", false, false, false, false},
      {"<>", false, false, false, false},                 // the null sender
  };
  for (const Case& c : cases) {
    const bool want[] = {c.source1, c.source2, c.source3, c.source4};
    for (uint8_t source = 1; source <= 4; ++source)
      EXPECT_EQ(Check(c.sender, List(source)), want[source - 1]) << c.sender << " source " << int(source);
  }
}

// Member files: "*" and equal lines, group references, the posting bit with
// the default flags, a group list accepting any match, and lines cut at
// 255 bytes.
TEST_F(ListSenderCheck, MemberFileLines) {
  const std::string longFlags = "ann@example.test;" + std::string(250, ' ') + "2";
  struct Case {
    const char* what;
    std::string content;
    uint8_t type;
    uint8_t defaultFlags;
    const char* sender;
    bool allowed;
  };
  const Case cases[] = {
      {"receive-only line", "ann@example.test;1\r\n", kAccountList, 0, "ann@example.test", false},
      {"a later pattern allows", "Ann <ANN@Example.test>;1\r\n*@EXAMPLE.test;2\r\n", kAccountList, 0,
       "ann@example.test", true},
      {"pattern of another domain", "*@other.test;2\r\n", kAccountList, 0, "ann@example.test", false},
      {"? alone is no pattern", "an?@example.test;3\n", kAccountList, 0, "ann@example.test", false},
      {"? in a pattern", "an?@*.test;3\n", kAccountList, 0, "ann@example.test", true},
      {"posting bit", "x@y.test;2\r\nann@example.test;6\r\n", kAccountList, 0, "ANN@example.test", true},
      {"digest only", "ann@example.test;4\r\n", kAccountList, 0, "ann@example.test", false},
      {"empty flags, default 0 means 3", "ann@example.test\r\n", kAccountList, 0, "ann@example.test", true},
      {"empty flags take the default", "ann@example.test;\r\n", kAccountList, 1, "ann@example.test", false},
      {"flags 0 take the default", "ann@example.test;0\r\n", kAccountList, 2, "ann@example.test", true},
      {"angle brackets and blanks", "  Ann Example  < ann@example.test >  ; 3 ; first=Ann\r\n", kAccountList,
       0, "<ann@example.test>", true},
      {"no line for the sender", "bob@example.test;3\r\nann@example.test.other;3\r\n", kAccountList, 0,
       "ann@example.test", false},
      {"group reference holding the sender", "[team@example.test];2\r\n", kAccountList, 0, "ann@example.test",
       true},
      {"group reference, flags 1", "[team@example.test];1\r\n", kAccountList, 0, "ann@example.test", false},
      {"group reference not holding the sender", "[team@example.test];2\r\n", kAccountList, 0,
       "olaf@other.test", false},
      {"group list: receive-only line", "ann@example.test;1\r\n", kAccountGroup, 0, "ann@example.test", true},
      {"group list: digest line", "ann@example.test;4\r\n", kAccountGroup, 0, "ann@example.test", true},
      {"group list: no match", "bob@example.test;3\r\n", kAccountGroup, 0, "ann@example.test", false},
      {"flags beyond 255 bytes are cut", longFlags + "\r\n", kAccountList, 1, "ann@example.test", false},
      {"a line after an overlong one", std::string(400, 'x') + "\r\nann@example.test;2", kAccountList, 0,
       "ann@example.test", true},
      {"empty file", "", kAccountList, 0, "ann@example.test", false},
      {"empty sender", "*;3\r\n", kAccountList, 0, "", false},
      {"null sender", "*;3\r\n", kAccountList, 0, "<>", false},
      {"garbage, then a line for all", "\0;\xff<>;[;]\r\n<\r\n;;;\r\n[\r\n*"s, kAccountList, 0,
       "ann@example.test", true},
  };
  for (const Case& c : cases) {
    dir.Put("config/lists/list.txt", c.content);
    EXPECT_EQ(Check(c.sender, List(0, "lists\\list.txt;subscribers;x", c.type, c.defaultFlags)), c.allowed)
        << c.what;
  }
  // Member sources above 5 read the member file as source 0 does.
  dir.Put("config/lists/list.txt", "ann@example.test;2\r\n");
  EXPECT_TRUE(Check("ann@example.test", List(9)));
  // A missing member file refuses everyone.
  fs::remove(dir.Lx("config/lists/list.txt"));
  EXPECT_FALSE(Check("ann@example.test", List(0)));
  EXPECT_FALSE(Check("ann@example.test", List(0, "")));
}

// The sender the member file is searched for: the sender account's first
// alias with the envelope's domain, and a rewritten (SRS) sender turned back
// through the hook.
TEST_F(ListSenderCheck, SenderAsTheCheckSeesIt) {
  dir.Put("config/lists/list.txt", "ann@example.test;2\r\n");
  const TUserSettings list = List(0);

  TSMTPConnection c;
  c.Set(CL::kSender, "<Second.Alias@Example.test>");
  EXPECT_EQ(ListSenderAddress(c), "second.alias@example.test");
  EXPECT_FALSE(CheckListSender(c, list.bytes, "list@example.test"));
  TUserSettings ann = accounttest::User("Ann;second.alias");
  c.SetSenderAccount(ann.bytes);
  c.Set(CL::kSenderAccountLoaded, true);
  EXPECT_EQ(ListSenderAddress(c), "ann@example.test");
  EXPECT_TRUE(CheckListSender(c, list.bytes, "list@example.test"));

  const std::string srs = "SRS0=HHH=TT=example.test=ann@forward.test";
  TSMTPConnection rewritten;
  rewritten.Set(CL::kSender, "<" + srs + ">");
  // With the neutral hooks the sender is taken as it is.
  NeighbourHooks().IsSRSAddress = [](const std::string&) { return false; };
  NeighbourHooks().ReverseSRSAddress = [](const std::string& a) { return a; };
  EXPECT_EQ(ListSenderAddress(rewritten), LowerCase(srs));
  EXPECT_FALSE(CheckListSender(rewritten, list.bytes, "list@example.test"));
  // The hooks are asked about the bare address, before lower-casing.
  static std::vector<std::string> asked;
  asked.clear();
  NeighbourHooks().IsSRSAddress = [](const std::string& a) {
    asked.push_back(a);
    return a.rfind("SRS0=", 0) == 0;
  };
  NeighbourHooks().ReverseSRSAddress = [](const std::string& a) {
    asked.push_back(a);
    return "<ann@example.test>"s;
  };
  EXPECT_EQ(ListSenderAddress(rewritten), "ann@example.test");
  EXPECT_EQ(asked, (std::vector<std::string>{srs, srs}));
}

// A members-only list with the filtering subsystem's own reversal: a member
// behind one or two forwarders is recognised as that member, whatever the
// separator, hash or age; the original sender is what counts, not the
// forwarder.
TEST_F(ListSenderCheck, MembersOnlyListWithRewrittenSenders) {
  ResetNeighbourHooks();
  dir.Put("config/lists/list.txt", "ann@example.test;2\r\nfwd@forward.test;2\r\nlist-bounce=x@example.test;2\r\n");
  struct Case {
    const char* sender;
    bool allowed;
  };
  const Case kCases[] = {
      {"<SRS0=0123456789abcdef0123456789abcdef01234567=264=example.test=ann@forward.test>", true},
      {"SRS0+hash+1023+Example.Test+Ann@forward.test", true},  // case of the original ignored
      {"SRS0-h-1-example.test-ann@forward.test", true},
      {"SRS1=outer=first.test==inner=12=example.test=ann@second.test", true},
      {"SRS0=h=1=example.test=list-bounce=x@forward.test", true},  // a separator in the local part
      {"SRS0=h=1=example.test=bob@forward.test", false},           // no member behind it
      {"SRS0=h=1=elsewhere.test=fwd@forward.test", false},         // the forwarder's address is no excuse
      {"SRS2=h=1=example.test=ann@forward.test", false},           // no SRS address
      {"SRS0=broken@forward.test", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(Check(c.sender, List(0)), c.allowed) << c.sender;
}

// Source 5 on the fake back end: the split database parameters reach the
// export, a failed or empty export refuses, and the temporary export file
// never outlives the check; without the back end nothing is exported.
TEST_F(ListSenderCheck, DatabaseSourceOnTheFakeBackEnd) {
  UseFakeBackEnd("");
  const TUserSettings list = List(5, "lists.db,user,pw,list=news,kind=a;subscribers;members,email,flags");
  for (const char* result : {"0", "1"}) {
    fs::remove(dir.Lx("db.log"));
    setenv("TOLVANE_FAKEDB_RESULT_DBEmailFile", result, 1);
    EXPECT_FALSE(Check("ann@example.test", list)) << result;
    const std::vector<std::string> calls = BackEndCalls({"DBEmailFile"});
    ASSERT_EQ(calls.size(), 1u) << result;
    const std::string prefix = "DBEmailFile\tlists.db;user;pw;members;email;flags\tlist=news,kind=a\t";
    ASSERT_EQ(calls[0].compare(0, prefix.size(), prefix), 0) << calls[0];
    EXPECT_EQ(calls[0].substr(calls[0].rfind('\t')), "\t(null)");
    const std::string file = calls[0].substr(prefix.size(), calls[0].rfind('\t') - prefix.size());
    EXPECT_EQ(file.rfind(dir.Sys("temp/"), 0), 0u) << file;
    EXPECT_TRUE(TempFiles().empty()) << result;
  }
  // An empty sender is refused before anything is exported.
  fs::remove(dir.Lx("db.log"));
  EXPECT_FALSE(Check("", list));
  EXPECT_TRUE(BackEndCalls({"DBEmailFile"}).empty());

  // The back end missing: false, nothing left behind.
  UnloadDatabaseLibrary();
  platform::SetLibraryMissingForTest("db.dll", true);
  fs::remove(dir.Lx("db.log"));
  EXPECT_FALSE(Check("ann@example.test", list));
  EXPECT_TRUE(BackEndCalls({"DBEmailFile"}).empty());
  EXPECT_TRUE(TempFiles().empty());
}

// Source 5 on the real back end: the exported members are checked as a
// member file (posting bit, patterns), then the export is deleted.
TEST_F(ListSenderCheck, DatabaseSourceOnTheRealBackEnd) {
  fs::copy_file(testsupport::BuildDir() + "/lib/db.so", dir.Lx("db.so"));
  ASSERT_TRUE(LoadDatabaseLibrary());
  ASSERT_EQ(1, CallDBLoadConfig(dir.Sys("").c_str()));
  ASSERT_EQ(1, CallDBSetConnection("main.db;;;;7"));
  const char* statements[] = {
      "CREATE TABLE members (email TEXT, flags INTEGER, list TEXT)",
      "INSERT INTO members VALUES ('ann@example.test', 1, 'news')",
      "INSERT INTO members VALUES ('*@other.test', 2, 'news')",
      "INSERT INTO members VALUES ('dan@example.test', 3, 'staff')",
  };
  for (const char* s : statements) ASSERT_EQ(1, CallDBProcessQuery("lists.db", s, 0)) << s;
  const TUserSettings news = List(5, "lists.db,,,list=news;;members,email,flags");
  const TUserSettings staff = List(5, "lists.db,,,list=staff;;members,email,flags");
  struct Case {
    const TUserSettings* list;
    const char* sender;
    bool allowed;
  };
  const Case cases[] = {
      {&news, "ann@example.test", false},  // flags 1: receives only
      {&news, "OLAF@other.test", true},    // the pattern row
      {&news, "dan@example.test", false},  // a member of the other list
      {&staff, "dan@example.test", true},
      {&staff, "olaf@other.test", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.sender, *c.list), c.allowed) << c.sender;
    EXPECT_TRUE(TempFiles().empty()) << c.sender;
  }
}

}  // namespace
