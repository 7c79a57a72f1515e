// User groups on a real installation: accounts in users.cfg written by the
// account store, member files in the configuration folder. Tests and
// collects members (display names, option texts, wildcards, domain and group
// references, self-references and cycles), address lists, all users as
// members, the groups of a member, rewriting member files in one group and
// in every group (also when accounts and domains are renamed or deleted),
// and the service access policy of every kind.
#include <atomic>
#include <thread>

#include "DomainTestSupport.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/SettingsFields.h"
#include "core/UserGroups.h"
#include "foundation/StringUnit.h"

namespace {

using namespace domaintest;
using U = TUserSettings::User;
using L = TUserSettings::List;
using Lines = std::vector<std::string>;

TUserSettings NamedUser(const std::string& aliases, const std::string& name = "") {
  TUserSettings u;
  TUserSettings::kType.Set(u.bytes, kAccountUser);
  TUserSettings::kAliases.Set(u.bytes, aliases);
  TUserSettings::kNameText.Set(u.bytes, name);
  U::kPassword.Set(u.bytes, "pw");
  return u;
}

// The member file of a group or list account: config\groups\<address>.txt.
std::string MemberFileOf(const std::string& address) { return "groups/" + address + ".txt"; }

class UserGroups : public DomainStoreTest {
protected:
  void SetUp() override {
    DomainStoreTest::SetUp();
    ClearAccountStateForTest();
    kGroupwareSwitch.Set(Rec(), 1);  // no groupware service in these tests
    Install({"example.com", "other.org"});

    TUserSettings alice = NamedUser("alice;al2", "Alice Able;a comment");
    TUserSettings admin = NamedUser("admin");
    U::kDomainAdmin.Set(admin.bytes, true);
    TUserSettings root = NamedUser("root");
    U::kServerAdmin.Set(root.bytes, true);
    Save("example.com", alice);
    Save("example.com", admin);
    Save("example.com", root);
    Save("other.org", NamedUser("olga", "Olga Ohm"));
    TUserSettings hidden = NamedUser("hidden", "Hidden Person");
    U::kHideFromAllUsers.Set(hidden.bytes, true);
    Save("other.org", hidden);

    AddGroup("plain@example.com",
             "alice@example.com\r\n"
             "Bob Builder <BOB@Example.com>;opt-b\r\n"
             "# a comment line\r\n"
             "\r\n"
             "carol@other.org ; opt-c   // trailing comment\n"
             "*@wild.net\r\n");
    AddGroup("team@example.com", "[sub@example.com];via-sub\r\n[other.org];from-domain\r\nlead@example.com;L\r\n");
    AddGroup("sub@example.com", "inner@example.com;x\r\n");
  }
  void TearDown() override {
    ClearAccountStateForTest();
    DomainStoreTest::TearDown();
  }

  void Save(const std::string& domain, TUserSettings a) {
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount(domain, a.bytes, index)) << TUserSettings::kAliases.Get(a.bytes) << "@" << domain;
  }
  // A group (or list) account whose member file holds content; fileName is
  // the member-file field as stored (default: config\groups\<address>.txt).
  void AddGroup(const std::string& address, const std::string& content, uint8_t type = kAccountGroup,
                uint8_t source = 0, const std::string& fileName = "", char character = 0) {
    const std::string alias = address.substr(0, address.find('@'));
    const std::string domain = address.substr(address.find('@') + 1);
    TUserSettings g;
    TUserSettings::kType.Set(g.bytes, type);
    TUserSettings::kAliases.Set(g.bytes, alias);
    std::string field = fileName.empty() ? "groups\\" + address + ".txt" : fileName;
    L::kMemberFile.Set(g.bytes, field + ";second item");
    L::kMemberSource.Set(g.bytes, source);
    L::kCharacter.Set(g.bytes, uint8_t(character));
    Save(domain, g);
    if (fileName.empty()) dir.Put("config/" + MemberFileOf(address), content);
  }
  std::string Members(const std::string& address) const {
    return testsupport::ReadWholeFile(dir.Lx("config/" + MemberFileOf(address)));
  }
  void PutMembers(const std::string& address, const std::string& content) const {
    dir.Put("config/" + MemberFileOf(address), content);
  }
  Lines Collect(const std::string& reference, bool recurse = true, uint32_t flags = 0, const std::string& suffix = "",
                bool* result = nullptr) {
    TStringList list;
    const bool r = ScanMemberFile(reference, &list, "", false, recurse, nullptr, flags, suffix);
    if (result) *result = r;
    return list.Items();
  }
  // "yes:<option>" or "no".
  std::string Member(const std::string& address, const std::string& group, bool recurse) {
    std::string option = "untouched";
    if (!IsGroupMember(address, group, recurse, &option)) return "no";
    return "yes:" + option;
  }
};

// ---- References

TEST(GroupReferences, BracketsAndStripping) {
  struct Case {
    const char* text;
    bool reference;
    const char* stripped;
  };
  const Case cases[] = {
      {"", false, ""},
      {"[", false, ""},           // no "]": nothing between
      {"[]", true, ""},
      {"[g@example.com]", true, "g@example.com"},
      {"g@example.com", false, "g@example.com"},  // no "[": unchanged
      {"[g@example.com", false, ""},
      {"x[g]y", false, "g"},
      {"[a]b]", true, "a"},       // up to the first "]"
      {"]a[", false, ""},         // no "]" after the "["
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsGroupReference(c.text), c.reference) << c.text;
    EXPECT_EQ(StripGroupBrackets(c.text), c.stripped) << c.text;
  }
}

TEST_F(UserGroups, MemberFilesBelongToGroupsAndListsThatReadOne) {
  AddGroup("news@example.com", "", kAccountList, 0, "lists\\news.txt");
  AddGroup("gen@example.com", "", kAccountList, 1, "lists\\gen.txt");  // generated members
  AddGroup("abs@other.org", "", kAccountGroup, 0, dir.Sys("elsewhere/abs.txt"));
  TUserSettings account;
  std::string domain;
  EXPECT_EQ(ResolveGroupMemberFile("[team@example.com]", account, &domain),
            dir.Sys("config/") + "groups\\team@example.com.txt");
  EXPECT_EQ(TUserSettings::kAliases.Get(account.bytes), "team");
  EXPECT_EQ(domain, "example.com");
  EXPECT_EQ(ResolveGroupMemberFile("Team@Example.COM", account), dir.Sys("config/") + "groups\\team@example.com.txt");
  EXPECT_EQ(ResolveGroupMemberFile("news@example.com", account), dir.Sys("config/") + "lists\\news.txt");
  EXPECT_EQ(ResolveGroupMemberFile("abs@other.org", account), dir.Sys("elsewhere/abs.txt"));
  EXPECT_EQ(ResolveGroupMemberFile("gen@example.com", account), "");
  EXPECT_EQ(ResolveGroupMemberFile("alice@example.com", account), "");
  EXPECT_EQ(TUserSettings::kType.Get(account.bytes), kAccountUser);
  EXPECT_EQ(ResolveGroupMemberFile("[nobody@example.com]", account), "");
  EXPECT_EQ(ResolveGroupMemberFile("[]", account), "");
}

// ---- Test mode

TEST_F(UserGroups, TestModeMatchesMembersDisplayNamesAndOptionTexts) {
  struct Case {
    const char* address;
    const char* answer;
  };
  const Case cases[] = {
      {"alice@example.com", "yes:"},
      {"ALICE@Example.com", "yes:"},
      {"bob@example.com", "yes:opt-b"},  // the address inside "<...>", lower-cased
      {"Robert <Bob@Example.COM>", "yes:opt-b"},
      {"carol@other.org", "yes:opt-c"},  // comments stripped, option trimmed
      {"*@example.com", "yes:"},         // a wildcard address matches plain members
      {"*@other.org", "yes:opt-c"},
      {"*@nowhere.net", "no"},
      {"x@wild.net", "no"},              // a wildcard member is no mask for plain addresses
      {"dave@example.com", "no"},
      {"# a comment line", "no"},
      {"", "no"},
  };
  for (const Case& c : cases) EXPECT_EQ(Member(c.address, "plain@example.com", true), c.answer) << c.address;
  EXPECT_EQ(Member("alice@example.com", "[plain@example.com]", false), "yes:");
  EXPECT_EQ(Member("alice@example.com", "[alice@example.com]", false), "no") << "a user has no member file";
}

TEST_F(UserGroups, NestedGroupsAndDomainReferences) {
  const std::string team = "[team@example.com]";
  EXPECT_EQ(Member("inner@example.com", team, true), "yes:via-sub") << "the option of the line that led there";
  EXPECT_EQ(Member("inner@example.com", team, false), "no");
  EXPECT_EQ(Member("*@example.com", team, false), "yes:via-sub") << "a wildcard matches the reference itself";
  EXPECT_EQ(Member("*@example.com", team, true), "yes:via-sub");
  EXPECT_EQ(Member("olga@other.org", team, true), "yes:from-domain");
  EXPECT_EQ(Member("olga@other.org", team, false), "yes:from-domain");
  EXPECT_EQ(Member("anyone@other.org", team, false), "yes:from-domain") << "a domain reference goes by the domain";
  EXPECT_EQ(Member("lead@example.com", team, true), "yes:L");
  EXPECT_EQ(Member("x@example.com", team, true), "no");
  // A suffix stands in for the option texts.
  std::string option;
  EXPECT_TRUE(ScanMemberFile(team, nullptr, "inner@example.com", false, true, &option, 0, "SUF"));
  EXPECT_EQ(option, "SUF");
  // A reference without a member file stands for the domain it names.
  EXPECT_TRUE(IsGroupMember("olga@other.org", "[other.org]", false));
  EXPECT_FALSE(IsGroupMember("olga@other.org", "[example.com]", false));
}

// ---- Collect mode

TEST_F(UserGroups, CollectModeGathersLinesSuffixesAndFieldZero) {
  const std::string team = "[team@example.com]";
  bool result = false;
  EXPECT_EQ(Collect(team, true, 0, "", &result),
            (Lines{"inner@example.com;via-sub", "Olga Ohm <olga@other.org>;from-domain", "lead@example.com;L"}));
  EXPECT_TRUE(result);
  EXPECT_EQ(Collect(team, false), (Lines{"Olga Ohm <olga@other.org>;from-domain", "lead@example.com;L"}))
      << "without recursion a group reference adds nothing";
  EXPECT_EQ(Collect(team, true, 0, "S"),
            (Lines{"inner@example.com;S", "Olga Ohm <olga@other.org>;S", "lead@example.com;S"}));
  EXPECT_EQ(Collect(team, true, kScanGroupMemberOnly),
            (Lines{"inner@example.com;via-sub", "Olga Ohm <olga@other.org>;from-domain", "lead@example.com"}));
  // Whole lines (comments stripped) of a plain file; field 0 only for a
  // group's file.
  EXPECT_EQ(Collect("plain@example.com"), (Lines{"alice@example.com", "Bob Builder <BOB@Example.com>;opt-b",
                                                 "carol@other.org ; opt-c", "*@wild.net"}));
  EXPECT_EQ(Collect("plain@example.com", true, kScanGroupMemberOnly),
            (Lines{"alice@example.com", "Bob Builder <BOB@Example.com>", "carol@other.org", "*@wild.net"}));
  // A list's file is no group's: whole lines even with the flag.
  AddGroup("news@example.com", "n1@example.com;flags\r\n", kAccountList);
  EXPECT_EQ(Collect("news@example.com", true, kScanGroupMemberOnly), (Lines{"n1@example.com;flags"}));
  // A file named directly.
  TStringList list;
  EXPECT_TRUE(ScanMemberFile(dir.Sys("config/groups/sub@example.com.txt"), &list, "", true, true, nullptr,
                             kScanGroupMemberOnly | kScanIsGroupFile, ""));
  EXPECT_EQ(list.Items(), (Lines{"inner@example.com"}));
}

// ---- Self-references and cycles

TEST_F(UserGroups, SelfReferencesAndCyclesEnd) {
  AddGroup("self@example.com", "[self@example.com]\r\nme@example.com\r\n[SELF@example.com];x\r\n");
  AddGroup("a@example.com", "[b@example.com]\r\na1@example.com\r\n");
  AddGroup("b@example.com", "[A@Example.com]\r\nb1@example.com\r\n");
  // Two accounts naming one file in two spellings.
  AddGroup("c@example.com", "", kAccountGroup, 0, "groups\\shared.txt");
  AddGroup("d@example.com", "", kAccountGroup, 0, "GROUPS\\Shared.TXT");
  dir.Put("config/groups/shared.txt", "[d@example.com]\r\nm@example.com\r\n");

  EXPECT_EQ(Member("me@example.com", "self@example.com", true), "yes:");
  EXPECT_EQ(Member("zz@example.com", "self@example.com", true), "no");
  EXPECT_EQ(Collect("self@example.com"), (Lines{"me@example.com"}));

  EXPECT_EQ(Member("b1@example.com", "a@example.com", true), "yes:");
  EXPECT_EQ(Member("a1@example.com", "b@example.com", true), "yes:");
  EXPECT_EQ(Member("nobody@example.com", "a@example.com", true), "no");
  EXPECT_EQ(Collect("a@example.com"), (Lines{"b1@example.com", "a1@example.com"}));
  EXPECT_EQ(Collect("b@example.com"), (Lines{"a1@example.com", "b1@example.com"}));

  EXPECT_EQ(Collect("c@example.com"), (Lines{"m@example.com"})) << "one file is read once on a path";
  EXPECT_EQ(Member("nobody@example.com", "d@example.com", true), "no");
  EXPECT_TRUE(IsAddressInList("b1@example.com", "[a@example.com]"));
  EXPECT_FALSE(IsAddressInList("nobody@example.com", "[a@example.com];[b@example.com];[c@example.com]"));
}

TEST_F(UserGroups, FanOutAndDeepChainsStayBounded) {
  // Each group lists the next one twice: 2^n paths to the last.
  constexpr int kFan = 24;
  for (int i = 0; i < kFan; ++i) {
    const std::string next = "[f" + std::to_string(i + 1) + "@example.com]\r\n";
    AddGroup("f" + std::to_string(i) + "@example.com", next + next);
  }
  AddGroup("f" + std::to_string(kFan) + "@example.com", "end@example.com\r\n");
  EXPECT_TRUE(IsGroupMember("end@example.com", "f0@example.com", true));
  EXPECT_FALSE(IsGroupMember("nobody@example.com", "f0@example.com", true));
  const Lines collected = Collect("f0@example.com");
  EXPECT_FALSE(collected.empty());
  EXPECT_LE(collected.size(), 4096u);
  for (const std::string& line : collected) EXPECT_EQ(line, "end@example.com");

  // A chain deeper than the limit is cut there; the near end answers.
  for (int i = 0; i < kMaxGroupDepth + 4; ++i)
    AddGroup("h" + std::to_string(i) + "@example.com",
             "h" + std::to_string(i) + "@example.com\r\n[h" + std::to_string(i + 1) + "@example.com]\r\n");
  EXPECT_TRUE(IsGroupMember("h10@example.com", "h0@example.com", true));
  EXPECT_FALSE(IsGroupMember("h" + std::to_string(kMaxGroupDepth + 2) + "@example.com", "h0@example.com", true));
  EXPECT_EQ(Collect("h0@example.com").size(), size_t(kMaxGroupDepth));
}

// ---- Bad member files

TEST_F(UserGroups, DamagedMissingAndHugeMemberFilesGiveClearAnswers) {
  // Missing: nothing is a member, nothing is collected.
  AddGroup("gone@example.com", "");
  fs::remove(dir.Lx("config/" + MemberFileOf("gone@example.com")));
  EXPECT_FALSE(IsGroupMember("alice@example.com", "gone@example.com", true));
  bool result = false;
  EXPECT_EQ(Collect("gone@example.com", true, 0, "", &result), Lines{});
  EXPECT_TRUE(result);

  // A folder where the file should be.
  AddGroup("folder@example.com", "");
  fs::remove(dir.Lx("config/" + MemberFileOf("folder@example.com")));
  fs::create_directories(dir.Lx("config/" + MemberFileOf("folder@example.com")));
  EXPECT_FALSE(IsGroupMember("alice@example.com", "folder@example.com", true));
  EXPECT_FALSE(ReplaceMemberInList("", "folder@example.com", false, "new@example.com"));
  EXPECT_TRUE(fs::is_directory(dir.Lx("config/" + MemberFileOf("folder@example.com"))));

  // A huge line, binary bytes and a line with NUL bytes around real members.
  const std::string huge = std::string(2 * 1024 * 1024, 'x') + "@example.com";
  const std::string damaged = huge + "\r\n" + std::string("\x01\xff\x00zz@example.org\0;\x7f", 20) + "\r\n" +
                              "[[[\r\n]]]\r\n<<<>>>;;;\r\nreal@example.com;R\r\n";
  PutMembers("plain@example.com", damaged);
  EXPECT_EQ(Member("real@example.com", "plain@example.com", true), "yes:R");
  EXPECT_EQ(Member("*@example.com", "plain@example.com", true), "yes:R") << "a member too long never matches";
  EXPECT_EQ(Member(huge, "plain@example.com", true), "no");
  EXPECT_EQ(Collect("plain@example.com").size(), 6u);
  // Removing one member keeps every other byte.
  EXPECT_FALSE(ReplaceMemberInList("real@example.com", "plain@example.com", true, ""));
  EXPECT_EQ(Members("plain@example.com"), damaged.substr(0, damaged.size() - std::string("real@example.com;R\r\n").size()));

  // A file above the size limit is not read and not rewritten.
  const std::string big = dir.Lx("config/" + MemberFileOf("sub@example.com"));
  fs::resize_file(big, uintmax_t(kMaxMemberFileSize) + 1);
  EXPECT_FALSE(IsGroupMember("inner@example.com", "sub@example.com", true));
  EXPECT_FALSE(ReplaceMemberInList("", "sub@example.com", false, "new@example.com"));
  EXPECT_EQ(fs::file_size(big), uintmax_t(kMaxMemberFileSize) + 1);
}

// ---- Address lists

TEST_F(UserGroups, AddressListsWithDomainsAndGroups) {
  struct Case {
    const char* address;
    const char* list;
    bool in;
  };
  const Case cases[] = {
      {"olga@other.org", "someone@x.com; other.org", true},  // a bare domain stands for its users
      {"Olga@Other.ORG", "OTHER.ORG", true},
      {"stranger@other.org", "other.org", true},
      {"olga@other.org", "example.com", false},
      {"inner@example.com", "[team@example.com]", true},   // nested, always recursive
      {"inner@example.com", "team@example.com", false},    // a plain item is an address
      {"A@B.com", "c@d.com;A@B.COM", true},
      {"a@b.com", "[nobody@example.com]", false},
      {"x@y.com", "", false},
      {"x@y.com", " ; ;", false},
      {"", "example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAddressInList(c.address, c.list), c.in) << c.address << " in " << c.list;

  TStringList members;
  EXPECT_TRUE(ExpandAddressList("z@q.com; other.org ;", &members, ""));
  EXPECT_EQ(members.Items(), (Lines{"z@q.com", "Olga Ohm <olga@other.org>"}));
  members.Clear();
  EXPECT_FALSE(ExpandAddressList("z@q.com", &members, "")) << "only references answer when collecting";
  EXPECT_EQ(members.Items(), Lines{"z@q.com"});
}

// ---- Enumerations

TEST_F(UserGroups, AllUsersAsMembersByMode) {
  struct Case {
    int32_t mode;
    const char* domain;
    const char* suffix;
    Lines lines;
  };
  const Case cases[] = {
      {0, "example.com", "", {"Alice Able <alice@example.com>", "admin@example.com", "root@example.com"}},
      {0, "other.org", "F", {"Olga Ohm <olga@other.org>;F"}},  // byte 765 leaves "hidden" out
      {0, "nowhere.net", "", {}},
      {0, "", "", {}},
      {1, "", "", {"Alice Able <alice@example.com>", "admin@example.com", "root@example.com", "Olga Ohm <olga@other.org>"}},
      {2, "other.org", "", {"admin@example.com"}},  // every domain, whatever is named
      {3, "", "x", {"root@example.com;x"}},
  };
  for (const Case& c : cases) {
    TStringList members;
    EXPECT_TRUE(ListAllUsersAsMembers(c.domain, &members, c.mode, c.suffix));
    EXPECT_EQ(members.Items(), c.lines) << "mode " << c.mode << " " << c.domain;
  }
  EXPECT_TRUE(ListAllUsersAsMembers("example.com", nullptr, 0, ""));
}

TEST_F(UserGroups, GroupsOfAMember) {
  AddGroup("og@other.org", "x@y.z\r\nAlice@Example.com;keep\r\n");
  AddGroup("news@example.com", "alice@example.com;digest\r\n", kAccountList);
  AddGroup("gen@example.com", "alice@example.com\r\n", kAccountList, 1);  // generated: no member file
  EXPECT_EQ(ListGroupsOfMember("alice@example.com", false), "plain@example.com;\r\nog@other.org;keep\r\n");
  EXPECT_EQ(ListGroupsOfMember("alice@example.com", true), "news@example.com;digest\r\n");
  EXPECT_EQ(ListGroupsOfMember("inner@example.com", false), "sub@example.com;x\r\n") << "no recursion";
  EXPECT_EQ(ListGroupsOfMember("*@other.org", false), "plain@example.com;opt-c\r\nteam@example.com;from-domain\r\n");
  EXPECT_EQ(ListGroupsOfMember("nobody@nowhere.net", false), "");
}

// ---- Replacing members in one group

TEST_F(UserGroups, ReplaceMemberRules) {
  struct Case {
    const char* before;
    const char* oldText;
    bool removeOnly;
    const char* newText;
    char character;  // the group's byte 2470
    bool result;
    const char* after;
  };
  const Case cases[] = {
      // The last match only, at the end, with the option of the old text
      // or else the group's character.
      {"b@x.com;1\r\na@x.com\r\nb@x.com;2\r\n", "B@x.com", false, "c@x.com", 0, true, "b@x.com;1\r\na@x.com\r\nc@x.com;\r\n"},
      {"a@x.com\r\nb@x.com;2\r\n", "b@x.com", false, "c@x.com", 'M', true, "a@x.com\r\nc@x.com;M\r\n"},
      {"a@x.com\r\nb@x.com;2\r\n", "b@x.com;keep;this", false, "c@x.com", 'M', true, "a@x.com\r\nc@x.com;keep;this\r\n"},
      {"a@x.com\r\nb@x.com\r\n", "b@x.com", false, "", 0, true, "a@x.com\r\nb@x.com;\r\n"},  // empty: the old text
      {"Bob <b@x.com>;o\r\n", "b@x.com", false, "c@x.com", 0, true, "Bob <c@x.com>;\r\n"},  // display name kept
      // No match: the new text is added, bracketed like the first line.
      {"a@x.com\r\n", "z@x.com", false, "n@x.com", 0, true, "a@x.com\r\nn@x.com;\r\n"},
      {"[g@x.com]\r\n", "z@x.com", false, "n@x.com", 0, true, "[g@x.com]\r\n[n@x.com];\r\n"},
      {"", "", false, "n@x.com", 'Q', true, "n@x.com;Q\r\n"},  // an empty file: no brackets
      // "*" and "?" are ordinary characters, in the old text and the new.
      {"b*@x.com\r\nbob@x.com\r\n", "b*@x.com", false, "carl@x.com", 0, true, "bob@x.com\r\ncarl@x.com;\r\n"},
      {"carl@x.com;o\r\nc@x.com\r\n", "carl@x.com", false, "*@x.com", 0, true, "c@x.com\r\n*@x.com;\r\n"},
      {"u1@old.com\r\n[sub@old.com]\r\n", "*@old.com", false, "*@new.com", 0, true,
       "u1@old.com\r\n[sub@old.com]\r\n*@new.com;\r\n"},  // no member "*@old.com": added as it stands
      // Removing.
      {"a@x.com\r\nb@x.com\r\n", "B@X.com", true, "", 0, false, "a@x.com\r\n"},
      {"a@old.com\r\nkeep@x.com\r\n[b@old.com];z\r\n", "*@old.com", true, "", 0, false,
       "a@old.com\r\nkeep@x.com\r\n[b@old.com];z\r\n"},
      {"alice@x.com\r\na?ice@x.com;o\r\nbob@x.com\r\nALICE@x.com\r\n", "A?ICE@x.com", true, "", 0, false,
       "alice@x.com\r\nbob@x.com\r\nALICE@x.com\r\n"},
      {"alice@x.com\r\n*@x.com\r\nbob@x.com\r\n", "*@x.com", true, "", 0, false, "alice@x.com\r\nbob@x.com\r\n"},
      {"# header\r\n\r\na@x.com\r\n", "a@x.com", true, "", 0, false, "# header\r\n\r\n"},
      {"a@x.com\n", "z@x.com", true, "", 0, false, "a@x.com\n"},  // nothing removed: not rewritten
      // A line break never splits one member into two lines.
      {"a@x.com\n", "a@x.com", false, "n@x.com\r\nevil@x.com", 0, false, "a@x.com\n"},
      {"a@x.com\n", "a@x.com;o\nevil@x.com", false, "n@x.com", 0, false, "a@x.com\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string group = "edit" + std::to_string(n++) + "@example.com";
    AddGroup(group, c.before, kAccountGroup, 0, "", c.character);
    EXPECT_EQ(ReplaceMemberInList(c.oldText, group, c.removeOnly, c.newText), c.result) << c.before << " / " << c.oldText;
    EXPECT_EQ(Members(group), c.after) << c.before << " / " << c.oldText;
  }
  // A missing file is created with the new member; removing from it
  // creates nothing.
  AddGroup("fresh@example.com", "");
  fs::remove(dir.Lx("config/" + MemberFileOf("fresh@example.com")));
  RemoveMemberFromList("a@x.com", "fresh@example.com");
  EXPECT_FALSE(fs::exists(dir.Lx("config/" + MemberFileOf("fresh@example.com"))));
  EXPECT_TRUE(ReplaceMemberInList("", "fresh@example.com", false, "n@x.com"));
  EXPECT_EQ(Members("fresh@example.com"), "n@x.com;\r\n");
  // Accounts without a member file change nothing.
  EXPECT_FALSE(ReplaceMemberInList("a@x.com", "alice@example.com", false, "b@x.com"));
  EXPECT_FALSE(ReplaceMemberInList("a@x.com", "nobody@example.com", false, "b@x.com"));
}

TEST_F(UserGroups, ReplaceDomainMembersRules) {
  struct Case {
    const char* before;
    const char* oldDomain;
    bool removeOnly;
    const char* newDomain;
    bool result;
    const char* after;
  };
  const Case cases[] = {
      // Every member of the domain gets the new domain after its local part;
      // brackets and display names stay; other domains and comments stay.
      {"u1@old.com;a\r\n[sub@old.com]\r\nx@keep.com // note\r\nU2@OLD.COM\r\n", "old.com", false, "new.com", true,
       "x@keep.com // note\r\nU2@new.com;\r\n[sub@new.com];\r\nu1@new.com;\r\n"},
      {"Ann <a@old.com>\r\n", "OLD.com", false, "new.com", true, "Ann <a@new.com>;\r\n"},
      {"a@b@old.com\r\n", "old.com", false, "new.com", true, "a@b@new.com;\r\n"},  // the last "@" counts
      // A domain reference, a longer domain and a missing domain are no
      // members: nothing is added.
      {"a@old.com\n[old.com]\n", "gone.com", false, "new.com", false, "a@old.com\n[old.com]\n"},
      {"a@sub.old.com\nold.com\n", "old.com", false, "new.com", false, "a@sub.old.com\nold.com\n"},
      {"", "gone.com", false, "new.com", false, ""},
      // The domain is a name, never a pattern.
      {"a@old.com\r\n", "*.com", false, "new.com", false, "a@old.com\r\n"},
      {"a@old.com\r\n", "ol?.com", true, "", false, "a@old.com\r\n"},
      // Removing.
      {"a@old.com\r\nkeep@x.com\r\n[b@old.com];z\r\n", "old.com", true, "", false, "keep@x.com\r\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string group = "dom" + std::to_string(n++) + "@example.com";
    AddGroup(group, c.before);
    EXPECT_EQ(ReplaceDomainMembersInList(c.oldDomain, group, c.removeOnly, c.newDomain), c.result)
        << c.before << " / " << c.oldDomain;
    EXPECT_EQ(Members(group), c.after) << c.before << " / " << c.oldDomain;
  }
}

TEST_F(UserGroups, AFailedRewriteLeavesTheMemberFileWhole) {
  const std::string before = Members("plain@example.com");
  // Read-only: refused.
  const std::string path = dir.Lx("config/" + MemberFileOf("plain@example.com"));
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_FALSE(ReplaceMemberInList("alice@example.com", "plain@example.com", false, "alicia@example.com"));
  EXPECT_EQ(Members("plain@example.com"), before);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);

  // The rename that publishes the new file fails: the old one stays, and no
  // temporary file is left beside it.
  platform::FileSyscallTable().rename = [](const char*, const char*) {
    errno = EIO;
    return -1;
  };
  EXPECT_FALSE(ReplaceMemberInList("alice@example.com", "plain@example.com", false, "alicia@example.com"));
  platform::ResetFileSyscalls();
  EXPECT_EQ(Members("plain@example.com"), before);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir.Lx("config/groups"))) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 3u);
  // A write that stops half-way does the same.
  platform::FileSyscallTable().write = [](int, const void*, size_t) -> long {
    errno = ENOSPC;
    return -1;
  };
  EXPECT_FALSE(ReplaceMemberInList("alice@example.com", "plain@example.com", false, "alicia@example.com"));
  platform::ResetFileSyscalls();
  EXPECT_EQ(Members("plain@example.com"), before);
  EXPECT_TRUE(ReplaceMemberInList("alice@example.com", "plain@example.com", false, "alicia@example.com"));
}

TEST_F(UserGroups, RewritesHoldLockTwoSoConcurrentChangesAllLand) {
  // Entering lock 2 while lock 3 is held is an inversion the lock table
  // reports: the rewrite takes lock 2.
  std::vector<std::string> reports;
  TLockOrderViolationHandler previous =
      SetLockOrderViolationHandler([&](const std::string& message) { reports.push_back(message); });
  {
    TGlobalLockGuard held(3);
    ReplaceMemberInList("", "sub@example.com", false, "first@example.com");
  }
  SetLockOrderViolationHandler(previous);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "entering lock 2 while holding lock 3");

  PutMembers("sub@example.com", "");
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        ReplaceMemberInList("", "sub@example.com", false, "m" + std::to_string(t) + "-" + std::to_string(i) + "@x.com");
    });
  for (std::thread& t : threads) t.join();
  const Lines lines = SplitTextLines(Members("sub@example.com"));
  EXPECT_EQ(lines.size(), size_t(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_NE(std::find(lines.begin(), lines.end(), "m" + std::to_string(t) + "-" + std::to_string(i) + "@x.com;"),
                lines.end());
}

// ---- Every group

TEST_F(UserGroups, RenameAndRemoveEverywhere) {
  AddGroup("og@other.org", "x@y.z\nAlice@Example.com;keep\n");
  AddGroup("news@example.com", "alice@example.com;digest\r\n", kAccountList);
  const std::string team = Members("team@example.com");
  RenameMemberEverywhere("alice@example.com", "alicia@example.com");
  EXPECT_EQ(Members("plain@example.com"),
            "Bob Builder <BOB@Example.com>;opt-b\r\n# a comment line\r\n\r\ncarol@other.org ; opt-c   // trailing "
            "comment\r\n*@wild.net\r\nalicia@example.com;\r\n");
  EXPECT_EQ(Members("og@other.org"), "x@y.z\r\nalicia@example.com;\r\n");
  EXPECT_EQ(Members("news@example.com"), "alice@example.com;digest\r\n") << "mailing lists are not searched";
  EXPECT_EQ(Members("team@example.com"), team);

  // An address is no pattern: only the member written so goes.
  const std::string plain = Members("plain@example.com");
  RemoveMemberEverywhere("*@other.org");
  RenameMemberEverywhere("?lice@example.com", "x@example.com");
  EXPECT_EQ(Members("plain@example.com"), plain);
  EXPECT_EQ(Members("og@other.org"), "x@y.z\r\nalicia@example.com;\r\n");
  RemoveMemberEverywhere("*@WILD.net");
  EXPECT_EQ(Members("plain@example.com"),
            "Bob Builder <BOB@Example.com>;opt-b\r\n# a comment line\r\n\r\ncarol@other.org ; opt-c   // trailing "
            "comment\r\nalicia@example.com;\r\n");

  RemoveDomainMembersEverywhere("other.org");
  EXPECT_EQ(Members("plain@example.com"),
            "Bob Builder <BOB@Example.com>;opt-b\r\n# a comment line\r\n\r\nalicia@example.com;\r\n");
  EXPECT_EQ(Members("team@example.com"), team) << "a domain reference is no member of that domain";
  EXPECT_EQ(Members("og@other.org"), "x@y.z\r\nalicia@example.com;\r\n");
}

TEST_F(UserGroups, AccountRenameAndDeleteFollowInMemberFiles) {
  AddGroup("og@other.org", "Alice@Example.com;keep\r\nolga@other.org\r\n");
  // Alice's first alias changes: every group follows.
  TUserSettings alice;
  ASSERT_GT(ReadAccountByIndex("example.com", alice.bytes, 0), 0);
  ASSERT_EQ(TUserSettings::kAliases.Get(alice.bytes), "alice;al2");
  TUserSettings::kAliases.Set(alice.bytes, "alicia;al2");
  int32_t index = 0;
  ASSERT_TRUE(SaveAccount("example.com", alice.bytes, index));
  EXPECT_EQ(Members("og@other.org"), "olga@other.org\r\nalicia@example.com;\r\n");
  EXPECT_TRUE(IsGroupMember("alicia@example.com", "plain@example.com", false));
  EXPECT_FALSE(IsGroupMember("alice@example.com", "plain@example.com", false));
  // Olga's record goes: so do her memberships.
  ASSERT_TRUE(DeleteAccountRecord("other.org", 0));
  EXPECT_EQ(Members("og@other.org"), "alicia@example.com;\r\n");
}

// ---- Domains

class UserGroupsDomains : public UserGroups {
protected:
  void SetUp() override {
    UserGroups::SetUp();
    ASSERT_TRUE(AppendDomainToList("old.org", 1));
    ASSERT_TRUE(AppendDomainToList("gone.net", 1));
    Save("old.org", NamedUser("w"));
    AddGroup("mix@example.com",
             "u1@old.org;a\r\nkeep@example.com\r\n[sub@old.org]\r\nU2@OLD.ORG\r\nv@gone.net\r\n[old.org]\r\n");
    AddGroup("grp@old.org", "w@old.org;o\r\nv@gone.net\r\n");
  }
};

TEST_F(UserGroupsDomains, RenamingAndDeletingADomainRewritesMemberFiles) {
  {
    TGlobalLockGuard lock(0);
    ASSERT_TRUE(RenameDomainData("old.org", "new.org"));
  }
  EXPECT_EQ(Members("mix@example.com"),
            "keep@example.com\r\nv@gone.net\r\n[old.org]\r\nU2@new.org;\r\n[sub@new.org];\r\nu1@new.org;\r\n")
      << "no \"*@new.org\" member is written for the domain reference";
  EXPECT_EQ(Members("grp@old.org"), "v@gone.net\r\nw@new.org;\r\n");
  EXPECT_TRUE(IsGroupMember("w@new.org", "grp@new.org", false)) << "the group moved with its domain";

  {
    TGlobalLockGuard lock(0);
    ASSERT_TRUE(DeleteDomainData(IndexOfDomain("gone.net", true), ""));
  }
  EXPECT_EQ(Members("mix@example.com"),
            "keep@example.com\r\n[old.org]\r\nU2@new.org;\r\n[sub@new.org];\r\nu1@new.org;\r\n");
  EXPECT_EQ(Members("grp@old.org"), "w@new.org;\r\n");
}

// ---- Service access policy

class ServiceAccess : public UserGroups {
protected:
  void SetUp() override {
    UserGroups::SetUp();
    AddGroup("staff@example.com", "alice@example.com\r\n");
    ASSERT_GT(ReadAccountByIndex("example.com", alice.bytes, 0), 0);
    ASSERT_GT(ReadAccountByIndex("example.com", admin.bytes, 1), 1);
  }
  static void SetNumber(int32_t id, int64_t value) {
    const TSettingsField* f = FindSettingsFieldById(id);
    ASSERT_NE(f, nullptr) << id;
    if (f->kind == TSettingsKind::Int32)
      ServerSettings().Set(platform::Int32Field{size_t(f->offset)}, int32_t(value));
    else
      ServerSettings().Set(platform::ByteField{size_t(f->offset)}, uint8_t(value));
  }
  static void SetText(int32_t id, const std::string& text) {
    const TSettingsField* f = FindSettingsFieldById(id);
    ASSERT_NE(f, nullptr) << id;
    ServerSettings().Set(platform::ShortStringField{size_t(f->offset), size_t(f->capacity)}, text);
  }
  // The record of example.com with the domain flag of one rule and the
  // opposite value for every other rule's flag.
  void PutDomainFlags(const TServiceAccessRule& rule, bool on) {
    TDomainSettings d;
    for (const TServiceAccessRule& r : ServiceAccessRules()) {
      const bool value = r.kind == rule.kind ? on : !on;
      switch (r.kind) {
        case 3: TDomainSettings::kFlagKind3.Set(d.bytes, value); break;
        case 5: TDomainSettings::kFlagKind5.Set(d.bytes, value); break;
        case 8: TDomainSettings::kFlagKind8.Set(d.bytes, value); break;
        case 10: TDomainSettings::kFlagKind10.Set(d.bytes, value); break;
        case 11: TDomainSettings::kFlagKind11.Set(d.bytes, value); break;
      }
    }
    PutRecord("example.com", d);
  }
  // The account's bit of the rule set so that it allows (or not), every
  // other rule's bit the other way.
  static void SetAllows(TUserSettings& account, const TServiceAccessRule& rule, bool allows) {
    for (const TServiceAccessRule& r : ServiceAccessRules()) {
      const bool wanted = r.kind == rule.kind ? allows : !allows;
      r.accountBit.Set(account.bytes, r.bitIncludes ? wanted : !wanted);
    }
  }

  TUserSettings alice;  // in the staff group
  TUserSettings admin;  // not
};

TEST_F(ServiceAccess, PolicyByModeForEveryKind) {
  struct Case {
    int64_t mode;
    bool accountAllows;
    bool domainFlag;
    bool member;
    bool answer;
  };
  const Case cases[] = {
      {0, false, false, false, true},  // open to all
      {2, false, false, false, true},
      {1, true, true, false, true},    // the domain decides, the account bit is the exception
      {1, false, true, true, false},
      {1, true, false, true, false},
      {1, false, false, false, true},
      {3, false, false, true, true},   // the group list decides
      {3, true, true, false, false},
      {5, false, true, false, true},   // the domain alone
      {5, true, false, true, false},
      {9, true, false, false, true},   // the account alone
      {9, false, true, true, false},
      {7, false, false, false, true},  // other odd modes
      {11, false, false, false, true},
  };
  ASSERT_EQ(ServiceAccessRules().size(), 5u);
  for (const TServiceAccessRule& rule : ServiceAccessRules()) {
    for (const TServiceAccessRule& other : ServiceAccessRules()) {
      SetNumber(other.modeId, 0);
      SetText(other.groupListId, "");
    }
    SetText(rule.groupListId, "nobody@example.com;[staff@example.com]");
    for (const Case& c : cases) {
      SetNumber(rule.modeId, c.mode);
      PutDomainFlags(rule, c.domainFlag);
      TUserSettings account = c.member ? alice : admin;
      SetAllows(account, rule, c.accountAllows);
      EXPECT_EQ(CheckServiceAccessPolicy(account, "example.com", rule.kind), c.answer)
          << "kind " << rule.kind << " mode " << c.mode << " account " << c.accountAllows << " domain "
          << c.domainFlag << " member " << c.member;
    }
  }
}

TEST_F(ServiceAccess, DomainRecordsModeWidthsAndOtherKinds) {
  const TServiceAccessRule* kind8 = nullptr;
  for (const TServiceAccessRule& r : ServiceAccessRules())
    if (r.kind == 8) kind8 = &r;
  ASSERT_NE(kind8, nullptr);
  TUserSettings account = admin;
  SetAllows(account, *kind8, false);
  // No record for other.org: mode 9 still answers by the account, mode 1 and
  // 5 open the service.
  SetNumber(kind8->modeId, 9);
  EXPECT_FALSE(CheckServiceAccessPolicy(account, "other.org", 8));
  SetNumber(kind8->modeId, 5);
  EXPECT_TRUE(CheckServiceAccessPolicy(account, "other.org", 8));
  // An unknown domain answers for the primary one.
  PutDomainFlags(*kind8, false);
  EXPECT_FALSE(CheckServiceAccessPolicy(account, "unknown.test", 8));
  // Kind 8's mode is 32 bits wide: 0x109 is an odd mode of its own.
  SetNumber(kind8->modeId, 0x109);
  EXPECT_TRUE(CheckServiceAccessPolicy(account, "example.com", 8));
  // Kinds without a policy are open.
  for (int32_t kind : {0, 1, 2, 4, 6, 7, 9, 12, -1}) EXPECT_TRUE(CheckServiceAccessPolicy(account, "example.com", kind));
}

}  // namespace
