// tolvane-delivery's member-file commands on a real installation: the
// member list a distribution starts from (member file, user accounts, the
// database back end real, fake and hidden), pending removals from a dead
// member to its removal at the next distribution, and the line, flag and
// source-text routines with bad use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/StructureUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadWholeFile;
using testsupport::ToolResult;
using Strings = std::vector<std::string>;

class DeliveryToolMembers : public deliverytest::DeliveryToolTest {
protected:
  void TearDown() override {
    for (const char* v : {"TOLVANE_FAKEDB_LOG", "TOLVANE_FAKEDB_RESULT_DBEmailFile"}) unsetenv(v);
    DeliveryToolTest::TearDown();
  }
  // A list (type 1) or group (7) news@local.test with its member source.
  void AddList(uint8_t type, uint8_t source, const std::string& memberField) {
    TUserSettings list = accounttest::OfType(type, "news");
    TUserSettings::List::kMemberSource.Set(list.bytes, source);
    TUserSettings::List::kMemberFile.Set(list.bytes, memberField);
    ASSERT_GE(AddUser("local.test", list.bytes.data(), int32_t(kUserSettingsSize)), 0);
  }
  std::string MembersOut(const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"members", "news@local.test"});
    const ToolResult t = Run(args);
    EXPECT_EQ(t.code, 0) << t.err;
    return t.out;
  }
  // The database list's removal file, Linux form.
  std::string DeadAddresses() const {
    return deliverytest::LinuxForm(ServerSettings().Get(kSettingsMailDir)) + "local.test/news/deadaddresses.rem";
  }
  Strings TempFolderFiles() const {
    Strings out;
    const std::string temp = deliverytest::LinuxForm(ServerSettings().Get(kSettingsTempDir));
    if (fs::exists(temp))
      for (const auto& e : fs::directory_iterator(temp)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST_F(DeliveryToolMembers, RoutinesAndBadUse) {
  install_.Put("m.txt", "Ann <ann@local.test>;4\r\nbob@local.test\r\n\r\n");
  const std::string file = install_.Sys("m.txt");
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"member-flags", "parse", "", "0"}, 0, "3\n"},
      {{"member-flags", "parse", " 4 ", "0"}, 0, "4\n"},
      {{"member-flags", "format", "5", "5"}, 0, "\n"},
      {{"member-flags", "format", "3", "5"}, 0, "3\n"},
      {{"member-flags", "test", "4", "1", "0"}, 0, "0\n"},
      {{"member-flags", "test", "0", "2", "3"}, 0, "1\n"},
      {{"member-line", " Ann <Ann@X.test> ;4;v=1", "--extract"}, 0, "member=Ann@X.test\nflags=4\n"},
      {{"member-line", "Ann <ann@x.test>"}, 0, "member=Ann <ann@x.test>\nflags=\n"},
      {{"split-db", "db,u,p,list=a;t,e,f"}, 0, "params=db;u;p;t;e;f\nrest=list=a\n"},
      {{"find-member", file, "ANN@local.test", "--count"}, 0, "1 3\n"},
      {{"find-member", file, "bob@local.test"}, 0, "1 2\n"},
      {{"find-member", install_.Sys("none.txt"), "bob@local.test"}, 0, "0 0\n"},
      {{"member-flags", "parse", "1", "300"}, 2, ""},
      {{"member-flags", "shout", "1", "3"}, 2, ""},
      {{"removal-apply", file, "--db"}, 2, ""},
  };
  for (const auto& c : cases) {
    const ToolResult t = Run(c.args);
    EXPECT_EQ(t.code, c.code) << c.args[0] << " " << c.args[1] << ": " << t.err;
    EXPECT_EQ(t.out, c.out) << c.args[0] << " " << c.args[1];
    if (c.code == 2) {
      EXPECT_NE(t.err, "");
    }
  }
}

// A dead member met during delivery reaches the removal file; the next
// distribution leaves it out and takes it out of the member file, which
// keeps every other line as it was.
TEST_F(DeliveryToolMembers, DeadMemberLeavesAtTheNextDistribution) {
  const std::string listFile = install_.Sys("lists/news.txt");
  install_.Put("lists/news.txt",
               "zed@local.test;4\r\nGone <GONE@local.test>\r\nann@local.test\r\nzed@local.test;4\r\n");
  AddList(1, 0, listFile);
  ToolResult t = Run({"--ctx", "list=1", "--ctx", "listfile=" + listFile, "unknown", "gone", "local.test"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(ReadWholeFile(install_.Lx("lists/news.txt.rem")), "gone@local.test\r\n");

  EXPECT_EQ(MembersOut(), "ann@local.test\nzed@local.test;4\n");
  EXPECT_EQ(ReadWholeFile(install_.Lx("lists/news.txt")), "zed@local.test;4\r\nann@local.test\r\nzed@local.test;4\r\n");
  EXPECT_FALSE(fs::exists(install_.Lx("lists/news.txt.rem")));
  EXPECT_TRUE(TempFolderFiles().empty());  // the snapshot is gone

  // removal-add: every recipient of the context, bare; nothing without a list file.
  t = Run({"--ctx", "listfile=" + listFile, "--ctx", "rcpts=<a@x.test>;B <b@y.test>;", "removal-add"});
  EXPECT_EQ(t.out, "1\n") << t.err;
  EXPECT_EQ(ReadWholeFile(install_.Lx("lists/news.txt.rem")), "a@x.test\r\nb@y.test\r\n");
  EXPECT_EQ(Run({"removal-add", "c@x.test"}).out, "0\n");
}

TEST_F(DeliveryToolMembers, UserAccountsAndGroups) {
  AddJoe();
  TUserSettings ann = accounttest::User("ann", "Secret7");
  TUserSettings::kNameText.Set(ann.bytes, "Ann Lee");
  ASSERT_GE(AddUser("local.test", ann.bytes.data(), int32_t(kUserSettingsSize)), 0);
  AddList(1, 1, "");
  EXPECT_EQ(MembersOut(), "Ann Lee <ann@local.test>\njoe@local.test\n");
}

TEST_F(DeliveryToolMembers, GroupKeepsTheMemberField) {
  install_.Put("lists/news.txt", "b@x.test;4;v=1\r\na@x.test;1\r\nb@x.test;2\r\n");
  AddList(7, 0, install_.Sys("lists/news.txt"));
  EXPECT_EQ(MembersOut(), "a@x.test\nb@x.test\n");
}

// Source 5 on the real back end: a table made with sqlite3; the pending
// removal deletes the row before the export.
TEST_F(DeliveryToolMembers, DatabaseListOnTheRealBackEnd) {
  fs::copy_file(testsupport::BuildDir() + "/lib/db.so", install_.Lx("db.so"));
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/sqlite3", install_.Lx("lists.db"),
                                     "CREATE TABLE members(email TEXT, flags TEXT, list TEXT);"
                                     "INSERT INTO members VALUES('zed@x.test','4','news'),('ann@x.test','','news'),"
                                     "('gone@x.test','1','news'),('other@x.test','1','misc');"},
                                    out),
            0)
      << out;
  AddList(1, 5, "lists.db,,,list=news;;members,email,flags");
  install_.Put("mail/local.test/news/deadaddresses.rem", "GONE@x.test\r\n");
  ASSERT_EQ(deliverytest::LinuxForm(DeadAddresses()), install_.Lx("mail/local.test/news/deadaddresses.rem"));
  EXPECT_EQ(MembersOut(), "ann@x.test\nzed@x.test;4\n");
  EXPECT_FALSE(fs::exists(DeadAddresses()));
  EXPECT_TRUE(TempFolderFiles().empty());
}

// Source 5 on the fake back end (a failing export) and with the back end
// hidden: no members, and removals wait while nothing could take them.
TEST_F(DeliveryToolMembers, DatabaseListFailures) {
  AddList(1, 5, "lists.db,,,list=news;;members,email");
  install_.Put("mail/local.test/news/deadaddresses.rem", "gone@x.test\r\n");

  EXPECT_EQ(MembersOut({"--missing", "db.dll"}), "");
  EXPECT_TRUE(fs::exists(DeadAddresses()));

  fs::copy_file(testsupport::BuildDir() + "/fakes/db.so", install_.Lx("db.so"));
  setenv("TOLVANE_FAKEDB_LOG", install_.Lx("db.log").c_str(), 1);
  setenv("TOLVANE_FAKEDB_RESULT_DBEmailFile", "0", 1);
  EXPECT_EQ(MembersOut(), "");
  EXPECT_FALSE(fs::exists(DeadAddresses()));
  const std::string log = ReadWholeFile(install_.Lx("db.log"));
  const size_t removal = log.find("DBRemoveEmailList\tlists.db;;;members;email;\tlist=news\tgone@x.test\n");
  const size_t export_ = log.find("DBEmailFile\tlists.db;;;members;email;\tlist=news\t");
  EXPECT_NE(removal, std::string::npos) << log;
  EXPECT_NE(export_, std::string::npos) << log;
  EXPECT_LT(removal, export_);
  EXPECT_TRUE(TempFolderFiles().empty());
}

}  // namespace
