// The responder file an account holder names, driven as the holder's front
// end would: the autoreply text written through LoadUser, SetUserSetting
// and SaveUser, then tolvane-delivery's respond command answering a
// message. The file is judged where it is opened: only below the domain's
// autoresp folder or the account's own folder, a plain file reached
// through no link, its size capped; any other name is no text, and nothing
// of it is opened or read. The copy lists the holder writes place a copy
// only in its own folder or outside the mail root and the server's own
// folders. Then the table of every account setting that names a file or
// folder: who writes it and how what it names is judged.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/AccountRecord.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "delivery/queue/QueuePathText.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_responder_file_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;
using testsupport::ReadWholeFile;
using testsupport::ToolResult;

constexpr int32_t kUserSize = int32_t(kUserSettingsSize);
constexpr const char* kSecret = "ANN-PRIVATE-LETTER";

class DeliveryToolResponderFile : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    // Mode 1: every message is answered.
    AddJoe([](TUserSettings& joe) { TUserSettings::User::kResponder.Set(joe.bytes, 1); });
    ASSERT_GE(AddUser("local.test", accounttest::User("ann", "Secret8").bytes.data(), kUserSize), 0);
    autoresp_ = LinuxForm(GetConfigDir()) + "local.test/autoresp/";
    fs::create_directories(autoresp_);
    PutFile(autoresp_ + "away.txt", "I am away.\r\n");
    joeFolder_ = FullMailbox("joe");
    annFolder_ = FullMailbox("ann");
    fs::create_directories(LinuxForm(joeFolder_));
    fs::create_directories(LinuxForm(annFolder_));
    // A message stored in another account's mailbox, and a file outside
    // the installation.
    PutFile(LinuxForm(annFolder_) + "00000001.imap", std::string(kSecret) + "\r\n");
    work.Put("outside/secret.txt", std::string(kSecret) + "\r\n");
    work.Put("m.eml", "From: <bob@remote.test>\r\nSubject: Hello\r\n\r\nbody\r\n");
  }

  static void PutFile(const std::string& linuxName, const std::string& content) {
    fs::create_directories(fs::path(linuxName).parent_path());
    std::ofstream(linuxName, std::ios::binary) << content;
  }
  // The record of alias on local.test (index) as the exports read it.
  int32_t IndexOf(const std::string& alias) { return GetUserIndex("local.test", alias.c_str()); }
  // The account's own folder, as delivery finds it.
  std::string FullMailbox(const std::string& alias) {
    TUserSettings u;
    EXPECT_GE(LoadUser("local.test", IndexOf(alias), u.bytes.data(), kUserSize), 0);
    const std::string folder = GetSafeAccountFolder(u.bytes, alias + "@local.test");
    EXPECT_FALSE(folder.empty());
    return folder;
  }
  // The account holder's front end: one setting of joe's record written.
  void SetJoe(int32_t id, const std::string& value) {
    TUserSettings u;
    const int32_t index = IndexOf("joe");
    ASSERT_GE(LoadUser("local.test", index, u.bytes.data(), kUserSize), 0);
    ASSERT_EQ(SetUserSetting(u.bytes.data(), kUserSize, id, value.data(), int32_t(value.size()), "local.test"), 0);
    ASSERT_EQ(SaveUser("local.test", index, u.bytes.data(), kUserSize), 0);
  }
  // One answer to bob, every open of watched refused and counted: the
  // answer's body, the opens and the bytes the judged read took.
  struct TAnswer {
    std::string body;
    std::string opens;
    std::string bytesBelow;
  };
  TAnswer Answer(const std::string& watched) {
    const std::string capture = "c" + std::to_string(++runs_);
    fs::create_directories(work.Lx(capture));
    const ToolResult t = Run({"--capture", work.Lx(capture), "--ctx", "file=" + work.Sys("m.eml"), "--ctx",
                              "sender=<bob@remote.test>", "respond", "joe@local.test", "1", "--watch", watched});
    EXPECT_EQ(t.code, 0) << t.err;
    std::istringstream out(t.out);
    std::string answered, opens, bytes;
    std::getline(out, answered);
    std::getline(out, opens);
    std::getline(out, bytes);
    EXPECT_EQ(answered, "1") << t.out << t.err;
    const std::string message = ReadWholeFile(work.Lx(capture + "/1.eml"));
    const size_t at = message.find("\r\n\r\n");
    return {at == std::string::npos ? message : message.substr(at + 4), opens, bytes};
  }
  std::string Logs() const {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(InstallArg()))
      if (e.is_regular_file() && e.path().extension() == ".log") all += ReadWholeFile(e.path().string());
    return all;
  }

  testsupport::TempDir work{"tolvane-dtool-responder-file"};
  std::string autoresp_, joeFolder_, annFolder_;
  int runs_ = 0;
};

// Each name the holder may write, and what the answer carries: only a file
// below the autoresp folder or joe's own folder, reached through no link,
// is read; every other is no text, and a device or a file outside is never
// opened (the watched path) nor read (no byte through the judged read).
TEST_F(DeliveryToolResponderFile, TheTextNamesOnlyAFileOfItsOwnFolders) {
  fs::create_symlink(work.Lx("outside/secret.txt"), autoresp_ + "link.txt");
  fs::create_symlink(work.Lx("outside"), autoresp_ + "linkdir");
  fs::create_symlink("/dev/zero", autoresp_ + "zero.txt");
  PutFile(LinuxForm(joeFolder_) + "mine.txt", "My own text.\r\n");
  PutFile(autoresp_ + "big.txt", std::string((1 << 20) + 1, 'x'));
  const std::string annMessage = annFolder_ + "00000001.imap";
  // What a second process may leave in joe's own folder: another account's
  // message under a second name, a pipe, a link to another's folder.
  fs::create_hard_link(LinuxForm(annMessage), LinuxForm(joeFolder_) + "hard.txt");
  ASSERT_EQ(::mkfifo((LinuxForm(joeFolder_) + "fifo.txt").c_str(), 0600), 0);
  fs::create_symlink(LinuxForm(annFolder_), LinuxForm(joeFolder_) + "annlink");
  fs::create_directories(LinuxForm(joeFolder_) + "sub");
  std::string joeUpper = joeFolder_;
  for (char& c : joeUpper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    const char* what;
    std::string text;     // setting 46
    std::string watched;  // opens of this path are refused and counted
    std::string body;     // the answer's body
  };
  const std::vector<Row> rows = {
      {"another account's stored message", annMessage, LinuxForm(annMessage), ""},
      {"a file outside the installation", work.Sys("outside/secret.txt"), work.Lx("outside/secret.txt"), ""},
      {"the device /dev/zero", "/dev/zero", "/dev/zero", ""},
      {"a link in the autoresp folder", "link.txt", work.Lx("outside/secret.txt"), ""},
      {"a link to the device", "zero.txt", "/dev/zero", ""},
      {"a folder reached through a link", "linkdir/secret.txt", work.Lx("outside/secret.txt"), ""},
      {"a relative name that climbs out", "../../../" + std::string("outside/secret.txt"),
       work.Lx("outside/secret.txt"), ""},
      {"a file over the cap", "big.txt", "/dev/zero", ""},
      {"a drive prefix", "C:\\away.txt", "/dev/zero", ""},
      {"its domain's file, relative", "away.txt", "/dev/zero", "I am away.\r\n"},
      {"its domain's file, absolute", GetConfigDir() + "local.test\\autoresp\\away.txt", "/dev/zero",
       "I am away.\r\n"},
      {"a file of its own folder, absolute", joeFolder_ + "mine.txt", "/dev/zero", "My own text.\r\n"},
      {"another account's message linked into its own folder", joeFolder_ + "hard.txt", "/dev/zero", ""},
      {"a pipe in its own folder", joeFolder_ + "fifo.txt", "/dev/zero", ""},
      {"another account's folder linked into its own", joeFolder_ + "annlink\\00000001.imap", "/dev/zero", ""},
      {"its own folder, then out to another's", LinuxForm(joeFolder_) + "sub/..\\../ann/00000001.imap",
       LinuxForm(annMessage), ""},
      {"its own folder in other case, then out", joeUpper + "..\\ANN\\00000001.IMAP", LinuxForm(annMessage), ""},
  };
  uint64_t readBefore = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SetJoe(46, row.text);
    const TAnswer a = Answer(row.watched);
    EXPECT_TRUE(a.body == row.body) << a.body.substr(0, 200);
    EXPECT_EQ(a.body.find(kSecret), std::string::npos);
    EXPECT_EQ(a.opens, "opens=0");
    // Nothing is read of a name that is refused; a file that is read is
    // read once, whole.
    EXPECT_EQ(a.bytesBelow, "bytes-below=" + std::to_string(row.body.size()));
    readBefore += row.body.size();
  }
  EXPECT_GT(readBefore, 0u);
  // A stored absolute name outside those folders is named in the log.
  EXPECT_NE(Logs().find("responder file /dev/zero lies outside"), std::string::npos);
}

// The message files directly in a folder (Linux name): what a copy adds.
size_t FilesIn(const std::string& folder) {
  size_t n = 0;
  std::error_code e;
  for (const auto& entry : fs::directory_iterator(folder, e))
    if (entry.is_regular_file() && (entry.path().extension() == ".imap" || entry.path().extension() == ".tmp")) ++n;
  return n;
}

// The copy lists a holder writes (47 for mail it receives, 48 for mail it
// sends), each folder item judged where the copy is written: only the
// holder's own folder and folders outside the mail root and the server's
// own folders take a copy; another account's mailbox, the configuration
// and queue folders, a climb out of the own folder and a link on the way
// are refused, nothing written there, the message itself still delivered.
TEST_F(DeliveryToolResponderFile, CopyListsWriteOnlyWhereTheHolderMay) {
  SetJoe(46, "");
  fs::create_symlink(LinuxForm(annFolder_), LinuxForm(joeFolder_) + "annlink");
  const std::string config = GetConfigDir();
  const std::string queue = TQueuePathText::Text(GetIncomingQueueDir());
  ASSERT_FALSE(queue.empty());
  fs::create_directories(LinuxForm(queue));
  struct Row {
    const char* what;
    std::string item;     // the folder item as the holder writes it
    std::string watched;  // Linux folder where a copy would land
    bool copied;
  };
  const std::vector<Row> rows = {
      {"another account's mailbox", annFolder_, LinuxForm(annFolder_), false},
      {"the configuration folder", config, LinuxForm(config), false},
      {"the incoming queue", queue, LinuxForm(queue), false},
      {"a climb out of its own folder", joeFolder_ + "..\\ann\\", LinuxForm(annFolder_), false},
      {"a link on the way", joeFolder_ + "annlink\\", LinuxForm(annFolder_), false},
      {"its own folder", joeFolder_ + "copies\\", LinuxForm(joeFolder_) + "copies/", true},
      {"an archive outside the installation", work.Sys("archive") + "\\", work.Lx("archive"), true},
  };
  work.Put("s.eml", "From: <joe@local.test>\r\nSubject: Out\r\n\r\nbody\r\n");
  for (const int32_t id : {47, 48}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::to_string(id) + ": " + row.what);
      SetJoe(47, "");
      SetJoe(48, "");
      SetJoe(id, row.item);
      const size_t before = FilesIn(row.watched);
      const size_t joeBefore = FilesIn(LinuxForm(joeFolder_));
      ToolResult t;
      if (id == 47) {
        // Mail joe receives: stored in his own mailbox whatever the list.
        t = Run({"--ctx", "file=" + work.Sys("m.eml"), "--ctx", "sender=<bob@remote.test>", "dispatch",
                 "joe@local.test"});
        EXPECT_EQ(t.out, "1\n") << t.err;
        EXPECT_EQ(FilesIn(LinuxForm(joeFolder_)), joeBefore + 1);
      } else {
        // Mail joe sends: delivered to bob whatever the list.
        t = Run({"--sender-account", "joe@local.test", "--ctx", "file=" + work.Sys("s.eml"), "--ctx",
                 "sender=<joe@local.test>", "deliver", "bob@remote.test", "--direct"});
        EXPECT_EQ(t.out, "1\n") << t.err;
      }
      EXPECT_EQ(FilesIn(row.watched), before + (row.copied ? 1 : 0)) << t.out << t.err;
    }
  }
  EXPECT_NE(Logs().find("refused: not the account's own folder"), std::string::npos);
}

// Every account setting that names a file or folder, as data: whether an
// account holder (who may change only their own user account, through a
// front end that passes the holder's text to SetUserSetting) can write it,
// and how what it names is judged. A row the holder writes carries a probe
// that writes a hostile name as the holder would and shows that nothing
// outside its folder is opened or read. The rows only an administrator
// writes belong to accounts an account holder does not hold (lists,
// notification and executable accounts, routes, catalogs) or place the
// account's store (37).
TEST_F(DeliveryToolResponderFile, EverySettingThatNamesAFile) {
  enum class Writer { Holder, Administrator };
  struct Row {
    int32_t id;
    const char* name;
    Writer writer;
    const char* judged;
    std::function<void()> probe;  // Holder rows
  };
  const std::string outside = work.Sys("outside/secret.txt");
  const std::vector<Row> rows = {
      {8, "FilterRules: list files of rule conditions", Writer::Holder,
       "written name relative, no '..' (user-written rules); then ListFileOf/ReadListFile through the shared "
       "read: below the configuration folder, no link, a plain file, capped",
       [&] {
         // The account's rules as the holder's front end stores them.
         work.Put("user.rules.dat", "4(T=hit):S&" + outside + "\n");
         work.Put("r.eml", "From: <bob@remote.test>\r\nSubject: " + std::string(kSecret) + "\r\n\r\nbody\r\n");
         const ToolResult t = Run({"--ctx", "file=" + work.Sys("r.eml"), "--ctx", "sender=<bob@remote.test>",
                                   "rules-file", work.Lx("user.rules.dat"), "--user", "--list-bytes"});
         EXPECT_EQ(t.out, "1\ntitle=\nlist-bytes=0\n") << t.err;
       }},
      {37, "MailboxPath", Writer::Administrator,
       "places the account's store: a relative path stays below the mail root (GetSafeAccountFolder), an "
       "absolute one is the administrator's choice; a holder's front end does not pass it",
       nullptr},
      {46, "ResponderText", Writer::Holder,
       "FindResponderFile/ReadFileBelow: below the domain's autoresp folder or the account's folder, no link, a "
       "plain file, at most 1 MiB; any other name is no text",
       [&] {
         SetJoe(46, outside);
         const TAnswer a = Answer(work.Lx("outside/secret.txt"));
         EXPECT_EQ(a.body, "");
         EXPECT_EQ(a.opens, "opens=0");
         EXPECT_EQ(a.bytesBelow, "bytes-below=0");
       }},
      {224, "ResponderFile", Writer::Holder,
       "no name: the text itself, written to responder.dat in the account's folder (a side file, no link); "
       "read back through ReadFileBelow",
       [&] {
         SetJoe(46, "");
         SetJoe(224, outside);
         const TAnswer a = Answer(work.Lx("outside/secret.txt"));
         EXPECT_EQ(a.body, outside + "\r\n");
         EXPECT_EQ(a.opens, "opens=0");
       }},
      {47, "CopyTo: folder items of the copy list for received mail", Writer::Holder,
       "after its variables, where the copy is written: HolderMayWriteInto (the name resolved, '..' and links "
       "followed) lets in the account's own folder and folders outside the mail root and the server's own; "
       "another account's mailbox, the configuration, queue, log and temporary folders are refused",
       [&] {
         SetJoe(46, "");
         SetJoe(47, annFolder_);
         const size_t before = FilesIn(LinuxForm(annFolder_));
         const ToolResult t = Run({"--ctx", "file=" + work.Sys("m.eml"), "--ctx", "sender=<bob@remote.test>",
                                   "dispatch", "joe@local.test"});
         EXPECT_EQ(t.out, "1\n") << t.err;
         EXPECT_EQ(FilesIn(LinuxForm(annFolder_)), before);
         SetJoe(47, "");
       }},
      {48, "SentCopyTo: folder items of the copy list for sent mail", Writer::Holder,
       "as 47, for each message the account sends",
       [&] {
         SetJoe(48, annFolder_);
         work.Put("s.eml", "From: <joe@local.test>\r\nSubject: Out\r\n\r\nbody\r\n");
         const size_t before = FilesIn(LinuxForm(annFolder_));
         const ToolResult t = Run({"--sender-account", "joe@local.test", "--ctx", "file=" + work.Sys("s.eml"),
                                   "--ctx", "sender=<joe@local.test>", "deliver", "bob@remote.test", "--direct"});
         EXPECT_EQ(t.out, "1\n") << t.err;
         EXPECT_EQ(FilesIn(LinuxForm(annFolder_)), before);
         SetJoe(48, "");
       }},
      {80, "Program (executable accounts)", Writer::Administrator, "the administrator's program", nullptr},
      {115, "MemberFile (lists)", Writer::Administrator, "the administrator's member file", nullptr},
      {118, "FilePath1 (lists)", Writer::Administrator, "the administrator's list folder", nullptr},
      {120, "HeaderFile (lists)", Writer::Administrator, "the administrator's list header", nullptr},
      {121, "FooterFile (lists)", Writer::Administrator, "the administrator's list footer", nullptr},
      {129, "HelpFiles (list servers)", Writer::Administrator, "the administrator's help files", nullptr},
      {151, "FilePath2 (lists)", Writer::Administrator, "the administrator's list folder", nullptr},
      {173, "FilterFile (notification accounts)", Writer::Administrator, "the administrator's filter", nullptr},
      {177, "ContentFile (notification accounts)", Writer::Administrator, "the administrator's template",
       nullptr},
      {194, "FilterFile (static routes)", Writer::Administrator, "the administrator's filter", nullptr},
      {213, "DefinitionFile (catalogs)", Writer::Administrator, "the administrator's catalog", nullptr},
  };
  // The table holds every setting of the kind.
  std::vector<int32_t> ids;
  for (const Row& row : rows) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<int32_t>{8, 37, 46, 224, 47, 48, 80, 115, 118, 120, 121, 129, 151, 173, 177, 194, 213}));
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.id) + " " + row.name + ": " + row.judged);
    if (row.writer == Writer::Holder) {
      ASSERT_TRUE(row.probe) << "a setting the holder writes has its probe";
      row.probe();
    } else {
      EXPECT_FALSE(row.probe);
    }
  }
}

}  // namespace delivery_tool_responder_file_test
