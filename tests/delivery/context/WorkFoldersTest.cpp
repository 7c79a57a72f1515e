// The work folders of an installation that an administrator's program made
// through the library's exports alone (only its configuration folder is
// there at first): the first load makes them, private to the server's
// account, and the header edits of delivery write their copies there. An
// edit that cannot be made is answered false and logged.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/ApiTestSupport.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "delivery/context/MessageHeaderEdits.h"
#include "delivery/context/MessageTextEdits.h"
#include "platform/Path.h"
#include "support/TestSupport.h"

namespace work_folders_test {

namespace fs = std::filesystem;
using testsupport::ReadWholeFile;

constexpr char kWorkMessage[] = "From: sam@far.test\r\nSubject: hi\r\nX-Spam-Old: 1\r\n\r\nbody\r\n";

// The permission bits of the entry itself (a link not followed); 0 when
// there is none.
unsigned EntryMode(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
}

// One header edit as a caller of delivery makes it, with what the copy
// must then hold.
struct TWorkEdit {
  const char* what;
  std::function<bool(std::string& path)> edit;
  const char* expected;  // the copy's whole text
};

const std::vector<TWorkEdit>& WorkEdits() {
  static const std::vector<TWorkEdit> kEdits = {
      // The spam Subject tag.
      {"set", [](std::string& p) { return SetMessageHeader(p, "Subject: ", "[SPAM] hi", false, true); },
       "From: sam@far.test\r\nSubject: [SPAM] hi\r\nX-Spam-Old: 1\r\n\r\nbody\r\n"},
      {"insert", [](std::string& p) { return InsertMessageHeader(p, "X-Spam-Status: ", "Yes", false); },
       "From: sam@far.test\r\nSubject: hi\r\nX-Spam-Old: 1\r\nX-Spam-Status: Yes\r\n\r\nbody\r\n"},
      {"remove", [](std::string& p) { return RemoveMessageHeader(p, "X-Spam-*", false, true); },
       "From: sam@far.test\r\nSubject: hi\r\n\r\nbody\r\n"},
  };
  return kEdits;
}

class WorkFolders : public apitest::ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    InitInstallation();
    install_.Put("in/msg.eml", kWorkMessage);
  }

  std::string Message() const { return install_.Sys("in/msg.eml"); }
  std::string TempFolder() const { return install_.Lx("temp"); }

  // Every line of the error logs so far.
  std::string ErrorLog() const {
    std::string text;
    if (!fs::is_directory(install_.Lx("logs"))) return text;
    for (const auto& e : fs::directory_iterator(install_.Lx("logs")))
      if (e.is_regular_file() && e.path().filename().string().starts_with("e")) text += ReadWholeFile(e.path());
    return text;
  }
};

// A new installation gets its temporary, mail, logs and antispam folders at
// its first load, each 0700: they hold copies of others' mail, addresses and
// filter data. Header edits then work without a folder made by hand.
TEST_F(WorkFolders, FirstLoadMakesThemAndHeaderEditsWork) {
  EXPECT_EQ(ConfigText(22), InstallSys() + "temp\\");
  for (const char* folder : {"temp", "mail", "logs", "spam"}) {
    EXPECT_TRUE(fs::is_directory(install_.Lx(folder))) << folder;
    EXPECT_EQ(EntryMode(install_.Lx(folder)), 0700u) << folder;
  }
  for (const TWorkEdit& e : WorkEdits()) {
    std::string path = Message();
    ASSERT_TRUE(e.edit(path)) << e.what;
    EXPECT_EQ(path.rfind(InstallSys() + "temp\\", 0), 0u) << e.what << ": " << path;
    EXPECT_EQ(ReadWholeFile(platform::ToLinuxPath(path)), e.expected) << e.what;
  }
  EXPECT_EQ(ReadWholeFile(install_.Lx("in/msg.eml")), kWorkMessage);
  EXPECT_EQ(ErrorLog(), "");
}

// The temporary folder removed while the server runs (a clean-up) is made
// again, private, by the next edit that needs it.
TEST_F(WorkFolders, EditMakesAMissingTemporaryFolderAgain) {
  for (const TWorkEdit& e : WorkEdits()) {
    fs::remove_all(TempFolder());
    std::string path = Message();
    ASSERT_TRUE(e.edit(path)) << e.what;
    EXPECT_EQ(EntryMode(TempFolder()), 0700u) << e.what;
    EXPECT_EQ(ReadWholeFile(platform::ToLinuxPath(path)), e.expected) << e.what;
  }
}

// A file, or a link to another folder, where the temporary folder belongs:
// the edit is not made, the caller is told so, the message keeps its path
// and text, nothing is written through the link, and the error log names
// the field and the message.
TEST_F(WorkFolders, EditThatCannotBeMadeIsReportedAndLogged) {
  testsupport::TempDir elsewhere{"tolvane-elsewhere"};
  const std::function<void()> kBlockers[] = {
      [&] { install_.Put("temp", "not a folder"); },
      [&] { fs::create_directory_symlink(elsewhere.path(), TempFolder()); },
  };
  for (size_t b = 0; b < std::size(kBlockers); ++b) {
    fs::remove_all(TempFolder());
    kBlockers[b]();
    for (const TWorkEdit& e : WorkEdits()) {
      std::string path = Message();
      EXPECT_FALSE(e.edit(path)) << b << " " << e.what;
      EXPECT_EQ(path, Message()) << b << " " << e.what;
    }
    EXPECT_EQ(ReadWholeFile(install_.Lx("in/msg.eml")), kWorkMessage) << b;
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << b;
    const std::string log = ErrorLog();
    for (const char* field : {"Subject:", "X-Spam-Status:", "X-Spam-*"})
      EXPECT_NE(log.find("Header " + std::string(field) + " not changed in " + Message()), std::string::npos)
          << b << " " << field << "\n"
          << log;
    fs::remove_all(install_.Lx("logs"));
  }
}

// The header and footer texts write their copy in the temporary folder
// too: made again when missing; a file in its place fails the edit, which
// leaves the message as it was and is logged.
TEST_F(WorkFolders, FooterTextsMakeTheFolderOrReportTheFailure) {
  install_.Put("config/foot.txt", "FOOTER");
  fs::remove_all(TempFolder());
  std::string result;
  ASSERT_TRUE(AddHeaderFooterText(Message(), "", "foot.txt", nullptr, false, result));
  EXPECT_EQ(result.rfind(InstallSys() + "temp\\", 0), 0u) << result;
  EXPECT_NE(ReadWholeFile(platform::ToLinuxPath(result)).find("body\r\nFOOTER"), std::string::npos);
  EXPECT_EQ(EntryMode(TempFolder()), 0700u);

  fs::remove_all(TempFolder());
  install_.Put("temp", "not a folder");
  EXPECT_FALSE(AddHeaderFooterText(Message(), "", "foot.txt", nullptr, false, result));
  EXPECT_EQ(result, Message());
  EXPECT_EQ(ReadWholeFile(install_.Lx("in/msg.eml")), kWorkMessage);
  EXPECT_NE(ErrorLog().find("Header and footer texts not added to " + Message()), std::string::npos) << ErrorLog();
}

}  // namespace work_folders_test
