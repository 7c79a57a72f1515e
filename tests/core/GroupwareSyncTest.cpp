// Groupware sync against the fake service host: the requests a group's
// create and delete send, in order and with their texts (URL-encoded title
// and member fields), where the conversation stops (no session, no group
// record, no group handle), the groups that send nothing (not mirrored,
// groupware switched off), the groups of a member, the re-sync after a
// member file is rewritten, and the administrator's password kept out of
// the installation's files.
#include <filesystem>
#include <memory>

#include "DomainTestSupport.h"
#include "core/AccountUnit.h"
#include "core/GroupwareSync.h"
#include "core/PipeUnit.h"
#include "core/UserGroups.h"
#include "support/AccountTestSupport.h"
#include "support/FakeService.h"

namespace {

using namespace domaintest;
using L = TUserSettings::List;
using Lines = std::vector<std::string>;

constexpr const char* kGroupwareAdminPassword = "Gw-Secret-7731";

// A group account: aliases, name text ("name;comment"), member-file field,
// group flags (bit 0 mirrored, bit 1 contacts).
TUserSettings Group(const std::string& aliases, const std::string& nameText, const std::string& memberFile,
                    uint8_t flags) {
  TUserSettings g = accounttest::OfType(kAccountGroup, aliases);
  TUserSettings::kNameText.Set(g.bytes, nameText);
  L::kMemberFile.Set(g.bytes, memberFile);
  L::kGroupFlags.Set(g.bytes, flags);
  return g;
}

// The fake host's line without its "HalvorenCalendar call 4105 " prefix and
// the empty fields at its end, its %XX escapes undone.
std::string Call(const std::string& line) {
  const std::string prefix = "HalvorenCalendar call 4105 ";
  if (line.rfind(prefix, 0) != 0) return "<" + line + ">";
  std::string text = line.substr(prefix.size());
  while (!text.empty() && text.back() == ';') text.pop_back();
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(char(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

class GroupwareSync : public DomainStoreTest {
protected:
  void SetUp() override {
    DomainStoreTest::SetUp();
    ClearAccountStateForTest();
    oldTimeout_ = SetServicePipeTimeoutForTest(2000);
    platform::ShortStringField{26710, 127}.Set(Rec(), "gwadmin");
    platform::ShortStringField{26838, 127}.Set(Rec(), kGroupwareAdminPassword);
    Install({"example.com", "other.org"});
    // The run folder lies outside the installation, so the fake's log (which
    // records the login) is not one of the installation's files.
    setenv("TOLVANE_RUNDIR", run.path().c_str(), 1);
  }
  void TearDown() override {
    fake.reset();
    SetServicePipeTimeoutForTest(oldTimeout_);
    ClearAccountStateForTest();
    DomainStoreTest::TearDown();
  }

  // Starts the groupware host: a session, a group list with group 17 and a
  // group handle, unless replies (NAME=TEXT) say otherwise.
  void StartGroupware(const std::vector<std::string>& replies = {}) {
    std::vector<std::string> options{"--reply", "LoginUser=sess-1", "--reply",
                                     "GetGroupList=GRP_ID&GRP_TITLE\r\n17&Old+title\r\n18&Other\r\n", "--reply",
                                     "OpenGroup=hg-9"};
    for (const std::string& r : replies) options.insert(options.end(), {"--reply", r});
    fake = std::make_unique<testsupport::FakeService>(run.path(), Lines{"HalvorenCalendar"}, options);
    ASSERT_TRUE(fake->Started()) << fake->Error();
  }

  // The calls the host received, once a marker request has ended them.
  Lines Calls() {
    std::string reply;
    CallGroupWareServiceFunction(reply, "Marker");
    Lines out;
    for (const std::string& line : fake->WaitForLines(1)) {
      const std::string call = Call(line);
      if (call == "Marker") break;
      out.push_back(call);
    }
    return out;
  }

  // Saves with groupware switched off, so that saving sends nothing.
  void Save(const std::string& domain, TUserSettings account) {
    ServerSettings().Set(kGroupwareSwitch, uint8_t(1));
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount(domain, account.bytes, index)) << TUserSettings::kAliases.Get(account.bytes);
    ServerSettings().Set(kGroupwareSwitch, uint8_t(0));
  }

  testsupport::TempDir run{"tolvane-run"};
  std::unique_ptr<testsupport::FakeService> fake;
  int64_t oldTimeout_ = 0;
};

const std::string kLogin = std::string("LoginUser;gwadmin;") + kGroupwareAdminPassword;

// ---- Create and delete

TEST_F(GroupwareSync, CreateSendsOwnerTitleAndEveryMemberLine) {
  // Member fields and the title are URL-encoded; a line without a second
  // field has an empty friend name; lines end in CR LF or LF alone.
  dir.Put("config/groups/team.txt",
          "alice@example.com;Alice Able\r\n"
          "Bob Builder <bob@example.com>;B&B=1%\n"
          "carol@other.org");
  struct Case {
    uint8_t flags;
    bool contacts;  // SyncGroupUsersContacts is sent
  };
  for (const Case c : {Case{1, false}, Case{3, true}, Case{1 | 4, false}}) {
    SCOPED_TRACE(int(c.flags));
    StartGroupware();
    const TUserSettings g = Group("Team;t2", "Sales & Support;a comment", "groups\\team.txt;second item", c.flags);
    EXPECT_TRUE(SyncGroupwareGroup("Example.com", g.bytes, false));
    Lines expected{
        kLogin,
        "CreateUser;sess-1;team@Example.com",
        "GetGroupList;sess-1;team@Example.com",
        "OpenGroup;sess-1;17",
        "AddGroup;sess-1;GrpTitle=Sales%20%26%20Support&GrpShareMode=F&GrpGlobal=1&;17",
        "DeleteGroupUsers;hg-9",
        "AddGroupUser;hg-9;UsrEmail=alice%40example.com&UsrFriend=Alice%20Able&",
        "AddGroupUser;hg-9;UsrEmail=Bob%20Builder%20%3Cbob%40example.com%3E&UsrFriend=B%26B%3D1%25&",
        "AddGroupUser;hg-9;UsrEmail=carol%40other.org&UsrFriend=&",
    };
    if (c.contacts) expected.push_back("SyncGroupUsersContacts;hg-9");
    expected.push_back("LogoutUser;sess-1");
    EXPECT_EQ(Calls(), expected);
    fake.reset();
  }
}

TEST_F(GroupwareSync, TitleFallsBackToTheOwnerAndMissingMemberFileAddsNoUser) {
  StartGroupware();
  const TUserSettings g = Group("Crew", ";only a comment", "groups\\missing.txt", 1);
  EXPECT_TRUE(SyncGroupwareGroup("example.com", g.bytes, false));
  EXPECT_EQ(Calls(), (Lines{
                         kLogin,
                         "CreateUser;sess-1;crew@example.com",
                         "GetGroupList;sess-1;crew@example.com",
                         "OpenGroup;sess-1;17",
                         "AddGroup;sess-1;GrpTitle=crew%40example.com&GrpShareMode=F&GrpGlobal=1&;17",
                         "DeleteGroupUsers;hg-9",
                         "LogoutUser;sess-1",
                     }));
}

TEST_F(GroupwareSync, DeleteRemovesTheOwnerOnly) {
  dir.Put("config/groups/team.txt", "alice@example.com\r\n");
  StartGroupware();
  const TUserSettings g = Group("TEAM", "Team", "groups\\team.txt", 3);
  EXPECT_TRUE(SyncGroupwareGroup("example.com", g.bytes, true));
  EXPECT_EQ(Calls(), (Lines{kLogin, "DeleteOwner;sess-1;team@example.com", "LogoutUser;sess-1"}));
}

// Saving and deleting a mirrored group account mirror it through the store.
TEST_F(GroupwareSync, SavingAndDeletingAMirroredGroupMirrorIt) {
  dir.Put("config/groups/team.txt", "alice@example.com\r\n");
  StartGroupware();
  TUserSettings g = Group("team", "Team", "groups\\team.txt", 1);
  int32_t index = -1;
  ASSERT_TRUE(SaveAccount("example.com", g.bytes, index));
  ASSERT_TRUE(DeleteAccountRecord("example.com", index));
  const Lines calls = Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), kLogin);
  const auto create = std::find(calls.begin(), calls.end(), "CreateUser;sess-1;team@example.com");
  const auto member =
      std::find(calls.begin(), calls.end(), "AddGroupUser;hg-9;UsrEmail=alice%40example.com&UsrFriend=&");
  const auto remove = std::find(calls.begin(), calls.end(), "DeleteOwner;sess-1;team@example.com");
  EXPECT_NE(create, calls.end());
  EXPECT_NE(member, calls.end());
  EXPECT_NE(remove, calls.end());
  EXPECT_TRUE(create < remove && member < remove) << "mirrored on save, removed on delete";
  EXPECT_FALSE(fs::exists(dir.Lx("config/groups/team.txt"))) << "the member file goes with the group";
}

// ---- Where the conversation stops

TEST_F(GroupwareSync, ConversationStopsWhereTheServiceAnswersNothing) {
  dir.Put("config/groups/team.txt", "alice@example.com\r\n");
  const TUserSettings g = Group("team", "Team", "groups\\team.txt", 3);
  struct Case {
    const char* reply;
    bool result;
    Lines calls;
  };
  const Case cases[] = {
      // No session: nothing after the login, not even a logout.
      {"LoginUser=", false, {kLogin}},
      // A group list with its header only: no group to open.
      {"GetGroupList=GRP_ID&GRP_TITLE\r\n",
       true,
       {kLogin, "CreateUser;sess-1;team@example.com", "GetGroupList;sess-1;team@example.com", "LogoutUser;sess-1"}},
      // No group list at all.
      {"GetGroupList=",
       true,
       {kLogin, "CreateUser;sess-1;team@example.com", "GetGroupList;sess-1;team@example.com", "LogoutUser;sess-1"}},
      // No group handle: the group is left as it is.
      {"OpenGroup=",
       true,
       {kLogin, "CreateUser;sess-1;team@example.com", "GetGroupList;sess-1;team@example.com",
        "OpenGroup;sess-1;17", "LogoutUser;sess-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    StartGroupware({c.reply});
    EXPECT_EQ(SyncGroupwareGroup("example.com", g.bytes, false), c.result);
    EXPECT_EQ(Calls(), c.calls);
    fake.reset();
  }
}

TEST_F(GroupwareSync, NothingIsSentForGroupsNotMirroredOrWithGroupwareOff) {
  dir.Put("config/groups/team.txt", "alice@example.com\r\n");
  StartGroupware();
  // Bit 1 (contacts) and bit 2 without bit 0.
  const TUserSettings notMirrored = Group("team", "Team", "groups\\team.txt", 2 | 4);
  EXPECT_FALSE(SyncGroupwareGroup("example.com", notMirrored.bytes, false));
  EXPECT_FALSE(SyncGroupwareGroup("example.com", notMirrored.bytes, true));
  ServerSettings().Set(kGroupwareSwitch, uint8_t(1));
  const TUserSettings mirrored = Group("team", "Team", "groups\\team.txt", 3);
  EXPECT_FALSE(SyncGroupwareGroup("example.com", mirrored.bytes, false));
  EXPECT_FALSE(SyncGroupwareGroup("example.com", mirrored.bytes, true));
  ServerSettings().Set(kGroupwareSwitch, uint8_t(0));
  EXPECT_EQ(Calls(), Lines{});
}

TEST_F(GroupwareSync, NoServiceIsNoLogin) {
  const TUserSettings g = Group("team", "Team", "groups\\team.txt", 1);
  EXPECT_FALSE(SyncGroupwareGroup("example.com", g.bytes, false));
  EXPECT_FALSE(SyncGroupwareGroup("example.com", g.bytes, true));
}

// ---- Groups of a member, re-sync after a rewrite

TEST_F(GroupwareSync, GroupsOfAMemberAreMirroredAgain) {
  Save("example.com", accounttest::User("alice;al2"));
  // Listing alice: two mirrored groups in two domains and one that is not
  // mirrored; one mirrored group does not list her.
  dir.Put("config/groups/team.txt", "Alice <alice@example.com>;Al\r\n");
  dir.Put("config/groups/plain.txt", "alice@example.com\r\n");
  dir.Put("config/groups/far.txt", "alice@example.com\r\n");
  dir.Put("config/groups/none.txt", "bob@example.com\r\n");
  Save("example.com", Group("Team", "Team", "groups\\team.txt", 1));
  Save("example.com", Group("plain", "Plain", "groups\\plain.txt", 0));
  Save("example.com", Group("none", "None", "groups\\none.txt", 1));
  Save("other.org", Group("far", "Far", "groups\\far.txt", 3));
  StartGroupware();

  TUserSettings alice;
  ASSERT_TRUE(FindAccountByAddress("alice@example.com", alice.bytes, false));
  SyncGroupsOfMember("example.com", alice.bytes);
  Lines created;
  for (const std::string& call : Calls())
    if (call.rfind("CreateUser;", 0) == 0 || call.rfind("SyncGroupUsersContacts;", 0) == 0) created.push_back(call);
  EXPECT_EQ(created, (Lines{"CreateUser;sess-1;team@example.com", "CreateUser;sess-1;far@other.org",
                            "SyncGroupUsersContacts;hg-9"}));
}

TEST_F(GroupwareSync, RewrittenMemberFileSendsTheNewMembers) {
  dir.Put("config/groups/team.txt", "alice@example.com;A\r\nbob@example.com;B\r\n");
  Save("example.com", Group("team", "Team", "groups\\team.txt", 1));
  StartGroupware();
  // The new member takes the place of the old one, without its option text.
  ASSERT_TRUE(ReplaceMemberInList("bob@example.com", "team@example.com", false, "robert@example.com"));
  EXPECT_EQ(Calls(), (Lines{
                         kLogin,
                         "CreateUser;sess-1;team@example.com",
                         "GetGroupList;sess-1;team@example.com",
                         "OpenGroup;sess-1;17",
                         "AddGroup;sess-1;GrpTitle=Team&GrpShareMode=F&GrpGlobal=1&;17",
                         "DeleteGroupUsers;hg-9",
                         "AddGroupUser;hg-9;UsrEmail=alice%40example.com&UsrFriend=A&",
                         "AddGroupUser;hg-9;UsrEmail=robert%40example.com&UsrFriend=&",
                         "LogoutUser;sess-1",
                     }));
}

// ---- The administrator's password

TEST_F(GroupwareSync, AdministratorPasswordReachesTheLoginOnly) {
  dir.Put("config/groups/team.txt", "alice@example.com\r\n");
  Save("example.com", accounttest::User("alice"));
  Save("example.com", Group("team", "Team", "groups\\team.txt", 3));
  StartGroupware();
  TUserSettings g;
  ASSERT_TRUE(FindAccountByAddress("team@example.com", g.bytes, false));
  EXPECT_TRUE(SyncGroupwareGroup("example.com", g.bytes, false));
  EXPECT_TRUE(SyncGroupwareGroup("example.com", g.bytes, true));
  TUserSettings alice;
  ASSERT_TRUE(FindAccountByAddress("alice@example.com", alice.bytes, false));
  SyncGroupsOfMember("example.com", alice.bytes);

  size_t logins = 0;
  for (const std::string& call : Calls()) {
    if (call.find(kGroupwareAdminPassword) == std::string::npos) continue;
    EXPECT_EQ(call, kLogin);
    ++logins;
  }
  EXPECT_EQ(logins, 3u);
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(testsupport::ReadWholeFile(entry.path().string()).find(kGroupwareAdminPassword), std::string::npos)
        << entry.path();
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
