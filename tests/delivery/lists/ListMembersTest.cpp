// List member files: member flags and lines, the removal file and its
// application (also when the rewrite fails), member sources (file, user
// accounts, database back end) and the membership test.
#include "delivery/lists/ListMembers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/lists/ListRemoval.h"
#include "delivery/lists/ListServer.h"
#include "foundation/FileUnit.h"
#include "foundation/StringUnit.h"
#include "platform/FileSystem.h"
#include "platform/Library.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using L = TSMTPConnectionLayout;
using Strings = std::vector<std::string>;
using testsupport::ReadWholeFile;

TEST(ListMemberFlags, ParseFormatAndTest) {
  const struct {
    const char* text;
    uint8_t defaultFlags;
    int32_t parsed;
  } parse[] = {
      {"", 0, 3},       // empty, default 0: receives and may post
      {"0", 0, 3},
      {"", 5, 5},       // the list's default
      {"0", 4, 4},
      {" 1 ", 0, 1},    // trimmed: receives, may not post
      {"4", 3, 4},      // digest only
      {"7", 1, 7},
      {"x", 6, 6},      // no number reads as 0
  };
  for (const auto& c : parse)
    EXPECT_EQ(ParseListMemberFlags(c.text, c.defaultFlags), c.parsed) << c.text << "/" << int(c.defaultFlags);

  const struct {
    int32_t flags;
    uint8_t defaultFlags;
    const char* text;
  } format[] = {
      {3, 0, ""},  // the effective default of 0 is 3
      {3, 3, ""},
      {5, 5, ""},
      {3, 5, "3"},
      {1, 0, "1"},
      {4, 0, "4"},
      {0, 0, "0"},
  };
  for (const auto& c : format)
    EXPECT_EQ(FormatListMemberFlags(c.flags, c.defaultFlags), c.text) << c.flags << "/" << int(c.defaultFlags);

  const struct {
    const char* text;
    int32_t bit;
    uint8_t defaultFlags;
    bool set;
  } test[] = {
      {"4", kMemberReceives, 0, false}, {"4", kMemberDigest, 0, true}, {"1", kMemberReceives, 0, true},
      {"1", kMemberMayPost, 0, false},  {"", kMemberMayPost, 0, true},  {"0", kMemberDigest, 4, true},
      {"", kMemberReceives, 2, false},
  };
  for (const auto& c : test)
    EXPECT_EQ(TestListMemberFlag(c.text, c.bit, c.defaultFlags), c.set) << c.text << " bit " << c.bit;
}

TEST(ListMemberLine, Fields) {
  const struct {
    const char* line;
    bool extract;
    const char* member;
    const char* flags;
  } cases[] = {
      {"ann@example.test", false, "ann@example.test", ""},
      {" Ann Lee <Ann@Example.test> ; 4 ;name=Ann", false, "Ann Lee <Ann@Example.test>", "4"},
      {" Ann Lee <Ann@Example.test> ; 4 ;name=Ann", true, "Ann@Example.test", "4"},
      {"\"a<b\" <c@d.test>;1", true, "c@d.test", "1"},  // the last "<"
      {"<bob@x.test>;;v=1", true, "bob@x.test", ""},
      {"[team@example.test];2", true, "[team@example.test]", "2"},
      {"", true, "", ""},
      {";5", false, "", "5"},
  };
  for (const auto& c : cases) {
    std::string line = c.line, flags = "junk";
    ParseListMemberLine(line, flags, c.extract);
    EXPECT_EQ(line, c.member) << c.line;
    EXPECT_EQ(flags, c.flags) << c.line;
  }
}

TEST(ListDatabaseSource, Split) {
  const struct {
    const char* source;
    const char* parameters;
    const char* rest;
  } cases[] = {
      {"lists.db,u,p,list=news,kind=a;members,email,flags", "lists.db;u;p;members;email;flags",
       "list=news,kind=a"},
      {"lists.db;members,email", "lists.db;;;members;email;", ""},
      {";", ";;;;;", ""},
      {"", ";;;;;", ""},
      {"a,b;c,d,e,f", "a;b;;c;d;e", ""},  // the second part's fields past 2 are not passed
  };
  for (const auto& c : cases) {
    std::string parameters, rest;
    SplitListDatabaseSource(c.source, parameters, rest);
    EXPECT_EQ(parameters, c.parameters) << c.source;
    EXPECT_EQ(rest, c.rest) << c.source;
  }
  std::string parameters, rest;
  SplitListDatabaseSource(std::string(300, 'a') + ";b", parameters, rest);
  EXPECT_EQ(parameters.size(), 255u);
}

class ListMembers : public deliverytest::InstallationTest {
protected:
  void SetUp() override {
    InstallationTest::SetUp();
    kSettingsMailDir.Set(Rec(), dir.Sys("mail/"));
  }
  void TearDown() override {
    platform::ResetFileSyscalls();
    InstallationTest::TearDown();
  }

  void Save(const std::string& domain, TUserSettings account) {
    int32_t index = -1;
    ASSERT_TRUE(SaveAccount(domain, account.bytes, index));
  }
  // A group or list account whose member file is lists/<alias>.txt.
  void Group(uint8_t type, const std::string& alias, const std::string& members) {
    TUserSettings g = accounttest::OfType(type, alias);
    TUserSettings::List::kMemberFile.Set(g.bytes, dir.Sys("lists/" + alias + ".txt"));
    Save("example.test", g);
    dir.Put("lists/" + alias + ".txt", members);
  }
  Strings FolderFiles(const std::string& rel) const {
    Strings out;
    for (const auto& e : fs::directory_iterator(dir.Lx(rel))) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  TSMTPConnection c_;
};

TEST_F(ListMembers, AddRemovalAddresses) {
  // No list file: nothing written.
  EXPECT_FALSE(AddListRemovalAddresses(c_, "ann@example.test"));

  c_.Set(L::kListFile, dir.Sys("lists/sub/news.txt"));  // folder made on the way
  EXPECT_TRUE(AddListRemovalAddresses(c_, "Ann Lee <ann@example.test>"));
  c_.recipients = "<bob@x.test>; Carl <carl@y.test> ;;";
  EXPECT_TRUE(AddListRemovalAddresses(c_, ""));
  EXPECT_EQ(ReadWholeFile(dir.Lx("lists/sub/news.txt.rem")), "ann@example.test\r\nbob@x.test\r\ncarl@y.test\r\n");
  // Text that is not one address would add a line that removes another
  // member: left out.
  EXPECT_TRUE(AddListRemovalAddresses(c_, "d@x.test\r\nvictim@y.test"));
  EXPECT_EQ(ReadWholeFile(dir.Lx("lists/sub/news.txt.rem")), "ann@example.test\r\nbob@x.test\r\ncarl@y.test\r\n");

  // The name is cut to 131 bytes with the extension.
  const std::string base = dir.Sys("lists/");
  const std::string longName = base + std::string(127 - base.size(), 'n');
  c_.Set(L::kListFile, longName);
  EXPECT_TRUE(AddListRemovalAddresses(c_, "d@z.test"));
  EXPECT_EQ(ReadWholeFile(dir.Lx("lists/" + std::string(127 - base.size(), 'n') + ".rem")), "d@z.test\r\n");
}

TEST_F(ListMembers, ApplyRemovalsFileMode) {
  const std::string longLine = std::string(300, 'x') + " <long@example.test>";
  const std::string members =
      longLine + "\n"
      "Ann Lee <ann@example.test>;4;name=Ann\n"
      "bob@example.test\r\n"
      "  <Carl@Y.test> ;1\n"
      "[team@example.test]\r\n"
      "dora@example.test;;city=Oslo;extra\n";
  dir.Put("lists/news.txt", members);
  dir.Put("lists/news.txt.rem", "ANN@EXAMPLE.TEST\r\ncarl@y.test\r\nnobody@x.test\r\n");
  ApplyListRemovals(dir.Sys("lists/news.txt"), false, "");
  // Kept lines as read (each ended by CR LF; a line past 255 bytes whole),
  // removed ones gone.
  const std::string kept =
      longLine + "\r\nbob@example.test\r\n[team@example.test]\r\ndora@example.test;;city=Oslo;extra\r\n";
  EXPECT_EQ(ReadWholeFile(dir.Lx("lists/news.txt")), kept);
  EXPECT_EQ(FolderFiles("lists"), Strings{"news.txt"});

  // No removal file: the member file is not touched.
  ApplyListRemovals(dir.Sys("lists/news.txt"), false, "");
  EXPECT_EQ(ReadWholeFile(dir.Lx("lists/news.txt")), kept);
}

TEST_F(ListMembers, ApplyRemovalsLosesNothingWhenTheRewriteFails) {
  const std::string members = "ann@example.test\r\nbob@example.test\r\n";
  dir.Put("lists/news.txt", members);
  dir.Put("lists/news.txt.rem", "ann@example.test\r\n");
  platform::FileSyscallTable().rename = [](const char*, const char*) {
    errno = EIO;
    return -1;
  };
  ApplyListRemovals(dir.Sys("lists/news.txt"), false, "");
  platform::ResetFileSyscalls();
  EXPECT_EQ(ReadWholeFile(dir.Lx("lists/news.txt")), members);
  EXPECT_EQ(ReadWholeFile(dir.Lx("lists/news.txt.rem")), "ann@example.test\r\n");
  EXPECT_EQ(FolderFiles("lists"), (Strings{"news.txt", "news.txt.rem"}));

  // The next distribution applies them.
  ApplyListRemovals(dir.Sys("lists/news.txt"), false, "");
  EXPECT_EQ(ReadWholeFile(dir.Lx("lists/news.txt")), "bob@example.test\r\n");
  EXPECT_EQ(FolderFiles("lists"), Strings{"news.txt"});
}

TEST_F(ListMembers, ApplyRemovalsDatabaseMode) {
  const std::string rem = GetListDeadAddressesPath("example.test", "news;list");
  EXPECT_EQ(rem, dir.Sys("mail/") + "example.test\\news\\deadaddresses");
  dir.Put("mail/example.test/news/deadaddresses.rem", "Ann <ANN@example.test>\r\nbob@x.test\r\n");

  // Without the back end the removals wait for the next distribution. (The
  // library is marked missing: a back end an earlier test of this process
  // loaded stays known to the dynamic loader by its name.)
  platform::SetLibraryMissingForTest("db.dll", true);
  ApplyListRemovals(rem, true, "lists.db,,,list=news;members,email");
  platform::SetLibraryMissingForTest("db.dll", false);
  EXPECT_TRUE(fs::exists(dir.Lx("mail/example.test/news/deadaddresses.rem")));

  UseFakeBackEnd("");
  ApplyListRemovals(rem, true, "lists.db,,,list=news;members,email");
  EXPECT_EQ(BackEndCalls({"DBRemoveEmailList"}),
            (Strings{"DBRemoveEmailList\tlists.db;;;members;email;\tlist=news\tann@example.test",
                     "DBRemoveEmailList\tlists.db;;;members;email;\tlist=news\tbob@x.test"}));
  EXPECT_FALSE(fs::exists(dir.Lx("mail/example.test/news/deadaddresses.rem")));
}

TEST_F(ListMembers, LoadFromMemberFile) {
  Group(7, "team", "zed@example.test\r\n");
  dir.Put("snap.tmp",
          "bob@example.test;4\r\n"
          "# a comment\r\n"
          "Ann <ann@example.test>\r\n"
          "bob@example.test;4\r\n"
          "bob@example.test;1\r\n"
          "\r\n"
          "[team@example.test]\r\n");
  TListMemberLoad load;
  load.memberArgument = dir.Sys("snap.tmp");
  const TListMemberResult r = LoadListMembers(load);
  // Byte order, exact duplicates dropped, the group followed.
  EXPECT_EQ(r.members, (Strings{"Ann <ann@example.test>", "bob@example.test;1", "bob@example.test;4",
                                "zed@example.test"}));
  EXPECT_FALSE(fs::exists(dir.Lx("snap.tmp")));  // the working copy is gone

  // A group account keeps field 0 only.
  dir.Put("snap.tmp", "bob@example.test;4;x=1\r\nann@example.test;2\r\n");
  load.groupAccount = true;
  EXPECT_EQ(LoadListMembers(load).members, (Strings{"ann@example.test", "bob@example.test"}));

  // A missing member file gives no members.
  EXPECT_TRUE(LoadListMembers(load).members.empty());
  load.memberArgument.clear();
  EXPECT_TRUE(LoadListMembers(load).members.empty());
}

TEST_F(ListMembers, LoadFromUserAccounts) {
  Save("example.test", accounttest::User("ann"));
  Save("other.test", accounttest::User("bob"));
  TListMemberLoad load;
  load.domain = "example.test";
  load.source = 1;
  EXPECT_EQ(LoadListMembers(load).members, Strings{"ann@example.test"});
  load.source = 2;
  EXPECT_EQ(LoadListMembers(load).members, (Strings{"ann@example.test", "bob@other.test"}));
}

TEST_F(ListMembers, LoadFromDatabase) {
  TListMemberLoad load;
  load.source = 5;
  load.memberArgument = "lists.db,,,list=news;members,email";
  load.personalise = true;
  load.variableNames = {"first", "%%skip", "city"};

  // No back end: no members, no export.
  platform::SetLibraryMissingForTest("db.dll", true);
  EXPECT_TRUE(LoadListMembers(load).members.empty());
  platform::SetLibraryMissingForTest("db.dll", false);

  UseFakeBackEnd("");
  TListMemberResult r = LoadListMembers(load);
  EXPECT_TRUE(r.members.empty());  // the fake writes no file
  EXPECT_TRUE(r.personalise);
  EXPECT_EQ(r.exportVariableNames, "first;city;");
  Strings calls = BackEndCalls({"DBEmailFile"});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("\tlists.db;;;members;email;\tlist=news\t"), std::string::npos) << calls[0];
  EXPECT_EQ(calls[0].substr(calls[0].rfind('\t') + 1), "first;city;");

  // Without names personalisation is off and no name list is handed on.
  load.variableNames.clear();
  r = LoadListMembers(load);
  EXPECT_FALSE(r.personalise);
  EXPECT_EQ(r.exportVariableNames, "");
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(ListMembers, FindMemberInFile) {
  Group(7, "team", "zed@example.test\r\n");
  std::string ten = "Ann <ANN@example.test>;4\r\n";
  for (int i = 0; i < 8; ++i) ten += "m" + std::to_string(i) + "@example.test\r\n";
  ten += "\r\n";
  dir.Put("m.txt", ten);
  dir.Put("g.txt", "bob@x.test\r\n;4\r\n[team@example.test]\n" + std::string(260, 'x') + "<far@x.test>\n");
  const struct {
    const char* file;
    const char* address;
    bool countAll;
    bool found;
    int32_t count;
  } cases[] = {
      {"m.txt", "ann@example.test", true, true, 10},  // every line counts, the empty one too
      {"m.txt", "<Ann@Example.Test>", false, true, 1},
      {"m.txt", "m7@example.test", false, true, 9},
      {"m.txt", "nobody@example.test", false, false, 10},
      {"g.txt", "zed@example.test", false, true, 3},  // through the group
      {"g.txt", "bob@x.test", true, true, 4},
      {"g.txt", "far@x.test", true, false, 4},  // past the 255 bytes a line is read to
      {"missing.txt", "bob@x.test", true, false, 0},
  };
  for (const auto& c : cases) {
    int32_t count = -1;
    EXPECT_EQ(FindMemberInFile(dir.Sys(c.file), c.address, c.countAll, count), c.found) << c.file << " " << c.address;
    EXPECT_EQ(count, c.count) << c.file << " " << c.address;
  }
  int32_t count = -1;
  EXPECT_FALSE(FindMemberInFile("", "bob@x.test", true, count));
  EXPECT_EQ(count, 0);
}

TEST_F(ListMembers, FindMemberInFileLineShapes) {
  // Lines that do not hold the address are skipped unparsed unless they may
  // name a group: each shape below must still be judged as a parsed line is.
  Group(7, "team", "zed@example.test\r\n");
  dir.Put("s.txt",
          "a@example.test <team>\r\n"      // the member between the brackets is a group name
          "team;b@example.test\r\n"        // so is field 0
          "Zed <zed@example.test.>;3\r\n"  // the final dot is dropped
          "other@example.test <\r\n"       // an open bracket: no member
          "[team@example.test];2\r\n");
  const struct {
    const char* address;
    bool found;
    int32_t count;
  } cases[] = {
      {"zed@example.test", true, 1},  // through the group named after "<"
      {"ZED@EXAMPLE.TEST", true, 1},
      {"nobody@example.test", false, 5},
      {"other@example.test", false, 5},
      {"a@example.test", false, 5},  // the line's member is the group
      {"b@example.test", false, 5},  // only field 0 counts
  };
  for (const auto& c : cases) {
    int32_t count = -1;
    EXPECT_EQ(FindMemberInFile(dir.Sys("s.txt"), c.address, false, count), c.found) << c.address;
    EXPECT_EQ(count, c.count) << c.address;
  }
}

TEST_F(ListMembers, FindMemberInFileParsesOnlyLinesThatCanMatch) {
  // 20,000 plain members, the wanted one in the middle in another case: the
  // lines that neither hold the address nor name a group are counted, not
  // parsed, so the walk of a large file costs a scan, not a parse a line.
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "Member " + std::to_string(i) + " <m" + std::to_string(i) + "@list.test>;3\r\n";
  dir.Put("big.txt", text);
  const uint64_t before = MemberLinesParsed();
  int32_t count = -1;
  EXPECT_TRUE(FindMemberInFile(dir.Sys("big.txt"), "M10000@LIST.TEST", true, count));
  EXPECT_EQ(count, 20000);
  // m10000 and the lines holding it as a prefix (m100000 ... do not exist).
  EXPECT_LE(MemberLinesParsed() - before, 2u);
}

// The address search finds what a search of the lowered text finds, from
// every start, for addresses in any case, overlapping near-matches, text
// that is not ASCII (only A-Z fold) and addresses at either end.
TEST(MemberAddressSearch, FindsWhatTheLoweredTextHolds) {
  const std::string texts[] = {
      "Ann <ANN@example.test>;4\r\nann@Example.TEST\r\nxann@example.test\n",
      "aaaab@x aaab@x AAAB@X aab@x",
      "\xC4nn@x.test \xE4nn@x.test \xC4NN@X.TEST",
      "m5@l.t m50@l.t M500@L.T m5000@l.t",
      "",
  };
  const std::string addresses[] = {"ann@example.test", "aaab@x", "\xC4nn@x.test", "m500@l.t", "a", "zz"};
  for (const std::string& text : texts) {
    const std::string lowered = LowerCase(text);
    for (const std::string& address : addresses) {
      const TMemberAddressSearch search(address);
      for (size_t from = 0; from <= text.size() + 1; ++from)
        EXPECT_EQ(search.Find(text, from), from > text.size() ? std::string::npos : lowered.find(address, from))
            << address << " in " << text << " from " << from;
    }
  }
  EXPECT_EQ(TMemberAddressSearch("").Find("abc", 0), std::string::npos);
}

TEST(MemberFileLines, EveryLineEndsInCrLf) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\nb\r\nc\n", "a\r\nb\r\nc\r\n"},  // a lone LF gets its CR
      {"a\r\nb", "a\r\nb\r\n"},              // the last line gets a line end
      {"a\r\nb\r", "a\r\nb\r\n"},           // ... and loses the CR it ended with
      {"\n\r\n\n", "\r\n\r\n\r\n"},          // empty lines
      {"a\r\r\nb\rc\n", "a\r\r\nb\rc\r\n"},  // a CR inside a line stays
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendMemberFileLines(out, c.in);
    EXPECT_EQ(out, std::string("x") + c.out) << c.in;
  }
}

// The member-file edit rewrites the matching lines only; the lines between
// them, however many, come out as the line-by-line rewrite writes them, and
// a file without a matching line is not written at all.
TEST_F(ListMembers, EditChangesOnlyTheLinesOfTheAddress) {
  const std::string longLine = std::string(300, 'n') + " <a@x.test>";
  const struct {
    std::string before;
    TListMemberEdit edit;
    std::string after;
  } cases[] = {
      {"A@x.test\r\nb@x.test\r\n<a@X.TEST>;3\r\n<a@x.test>\nc@x.test", TListMemberEdit::Leave,
       "b@x.test\r\nc@x.test\r\n"},
      // Lines holding the address inside another one, or past field 0: no
      // change, the file stays as it was (LF only).
      {"xa@x.test\nb <b@x.test>;3;a@x.test\na@x.test.uk\r\n", TListMemberEdit::Leave,
       "xa@x.test\nb <b@x.test>;3;a@x.test\na@x.test.uk\r\n"},
      {"b@x.test\nAl <a@x.test>;3;v=1\r\nc@x.test\n<a@x.test>", TListMemberEdit::Digest,
       "b@x.test\r\nAl <a@x.test>;7;v=1\r\nc@x.test\r\n<a@x.test>;7\r\n"},
      // A member past the 255 bytes a line is read to is not the address.
      {"b@x.test\n" + longLine + "\r\na@x.test;7\r\n", TListMemberEdit::Normal,
       "b@x.test\r\n" + longLine + "\r\na@x.test\r\n"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string file = "lists/edit" + std::to_string(i++) + ".txt";
    dir.Put(file, c.before);
    ASSERT_TRUE(EditListMemberFile(dir.Sys(file), "<A@x.test>", c.edit, 0)) << c.before;
    EXPECT_EQ(ReadWholeFile(dir.Lx(file)), c.after) << c.before;
  }
}

}  // namespace
