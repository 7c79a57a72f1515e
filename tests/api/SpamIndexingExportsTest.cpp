// SpamIndexNow on a real installation: the inbox and the spam folder of an
// account that trains the index land in the index folders beside the
// configuration folder, and a status rewrite whose rename fails keeps the
// message as it was; the folder size accounting follows the rewrites.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/FolderSizeUnit.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "support/AccountTestSupport.h"

namespace spam_indexing_exports_test {

namespace fs = std::filesystem;
using U = TUserSettings::User;

// Every file below a folder, as "relative/path".
std::set<std::string> FilesBelow(const std::string& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

class SpamIndexingExports : public apitest::ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    ClearAccountStateForTest();
    InitInstallation();
    TDomainSettings d;
    ASSERT_EQ(AddDomain("a.test", d.bytes.data(), int32_t(kDomainSettingsSize)), 0);
    TUserSettings trains = accounttest::User("trains");
    U::kTrainsSpamIndex.Set(trains.bytes, true);
    U::kMailboxType.Set(trains.bytes, 1);
    U::kMailboxPath.Set(trains.bytes, install_.Sys("mail/trains/"));
    ASSERT_GE(AddUser("a.test", trains.bytes.data(), int32_t(kUserSettingsSize)), 0);
    TUserSettings plain = accounttest::User("plain");
    U::kMailboxPath.Set(plain.bytes, install_.Sys("mail/plain/"));
    ASSERT_GE(AddUser("a.test", plain.bytes.data(), int32_t(kUserSettingsSize)), 0);
  }
  void TearDown() override {
    ClearAccountStateForTest();
    ApiTest::TearDown();
  }
  void PutMessage(const std::string& rel, const std::string& status) {
    install_.Put(rel, "From: a@b.test\r\nSubject: hi\r\n" +
                          (status.empty() ? "" : "X-Spam-IndexStatus: " + status + "\r\n") + "\r\nbody\r\n");
  }
};

TEST_F(SpamIndexingExports, SpamIndexNowFillsTheIndexFolders) {
  PutMessage("mail/trains/inbox/new.tmp", "");
  PutMessage("mail/trains/inbox/was-spam.imap", "1");
  PutMessage("mail/trains/inbox/done.tmp", "0");
  PutMessage("mail/trains/inbox/note.txt", "");
  PutMessage("mail/trains/~spam/junk.tmp", "");
  PutMessage("mail/trains/~spam/known.tmp", "1");
  PutMessage("mail/trains/~spam/was-genuine.tmp", "0");
  PutMessage("mail/plain/inbox/other.tmp", "");

  EXPECT_EQ(SpamIndexNow("plain@a.test"), -1) << "an account that does not train";
  EXPECT_TRUE(FilesBelow(install_.Lx("spam/index")).empty());
  const auto inboxBytes = [&] {
    int64_t total = 0;
    for (const char* f : {"new.tmp", "was-spam.imap", "done.tmp", "note.txt"})
      total += int64_t(fs::file_size(install_.Lx("mail/trains/inbox/") + f));
    return total;
  };
  const int64_t bytesBefore = inboxBytes();
  EXPECT_EQ(SpamIndexNow("trains@a.test"), 0);
  // The folder size accounting took the rewrites as changes in size only.
  int64_t size = 0, count = 0;
  ReadFolderSizeFile(install_.Sys("mail/trains/inbox/"), size, count);
  EXPECT_EQ(size, inboxBytes() - bytesBefore);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(FilesBelow(install_.Lx("spam/index")),
            (std::set<std::string>{"genuine/new.tmp", "spam-genuine/was-spam.imap", "spam/junk.tmp",
                                   "genuine-spam/was-genuine.tmp"}));
  const std::string statusOf[][2] = {{"inbox/new.tmp", "0"},        {"inbox/was-spam.imap", "0"},
                                      {"inbox/done.tmp", "0"},       {"~spam/junk.tmp", "1"},
                                      {"~spam/known.tmp", "1"},      {"~spam/was-genuine.tmp", "1"}};
  for (const auto& s : statusOf) {
    const std::string text = testsupport::ReadWholeFile(install_.Lx("mail/trains/" + s[0]));
    EXPECT_NE(text.find("X-Spam-IndexStatus: " + s[1] + "\r\n"), std::string::npos) << s[0] << "\n" << text;
    EXPECT_EQ(text.find("X-Spam-IndexStatus: ", text.find("X-Spam-IndexStatus: ") + 1), std::string::npos) << s[0];
  }
  // Nothing else appeared in the mailbox.
  std::set<std::string> messages;
  for (const std::string& f : FilesBelow(install_.Lx("mail/trains")))
    if (!f.ends_with("size.dat")) messages.insert(f);
  EXPECT_EQ(messages.size(), 7u) << testing::PrintToString(FilesBelow(install_.Lx("mail/trains")));
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("mail/trains/inbox/note.txt")).find("X-Spam-IndexStatus: 0"),
            std::string::npos);
}

TEST_F(SpamIndexingExports, FailedRenameKeepsTheMessageAsItWas) {
  PutMessage("mail/trains/inbox/keep.tmp", "");
  const std::string before = testsupport::ReadWholeFile(install_.Lx("mail/trains/inbox/keep.tmp"));
  std::vector<uint8_t> scratch(kSMTPConnectionSize, 0);
  apitest::g_failRename = true;
  NeighbourHooks().SubmitFolderForSpamIndexing(scratch.data(), install_.Sys("mail/trains/inbox/"), false);
  apitest::g_failRename = false;
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("mail/trains/inbox/keep.tmp")), before);
  EXPECT_EQ(FilesBelow(install_.Lx("mail/trains/inbox")), (std::set<std::string>{"keep.tmp"}))
      << "no copy is left behind";
  // The next submission succeeds.
  NeighbourHooks().SubmitFolderForSpamIndexing(scratch.data(), install_.Sys("mail/trains/inbox/"), false);
  EXPECT_NE(testsupport::ReadWholeFile(install_.Lx("mail/trains/inbox/keep.tmp")).find("X-Spam-IndexStatus: 0"),
            std::string::npos);
}

}  // namespace spam_indexing_exports_test
