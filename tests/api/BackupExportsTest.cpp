// BackupConfig, RestoreConfig and the calendar connection identifier (565)
// through the exports on a real installation. Archives are read back with
// unzip and Python's zipfile, and archives made by zip and by Python are
// restored; hostile and damaged archives must leave every live file as it
// was.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "core/CalendarUnit.h"
#include "platform/FileSystem.h"
#include "platform/Record.h"

namespace {

using apitest::ApiTest;
using apitest::ServiceCall;
using apitest::Sorted;
namespace fs = std::filesystem;

// Configuration identifiers of the backup settings.
constexpr int32_t kIdBackupMail = 254;          // offset 20857
constexpr int32_t kIdBackupMessages = 426;      // offset 26979
constexpr int32_t kIdBackupFolders = 429;       // offset 26988
constexpr int32_t kIdBackupLogs = 434;          // offset 27789
constexpr int32_t kIdBackupPassword = 466;      // offset 28857

// Python's zipfile: "list <zip> [password]" prints the entry names (and,
// with a password, reads every entry with it); "make <zip> <list>" builds an
// archive from lines "name<TAB>content" ("-" as content makes a folder
// entry; names are used exactly as given).
constexpr const char* kZipTool = R"(
import sys, zipfile
mode, path = sys.argv[1], sys.argv[2]
if mode == 'list':
    with zipfile.ZipFile(path) as z:
        if len(sys.argv) > 3:
            z.setpassword(sys.argv[3].encode())
            for info in z.infolist():
                z.read(info)
        for name in z.namelist():
            print(name)
else:
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        for line in open(sys.argv[3], encoding='latin-1').read().split('\n'):
            if not line:
                continue
            name, content = line.split('\t', 1)
            if content == '-':
                z.writestr(zipfile.ZipInfo(name), b'')
            else:
                z.writestr(name, content.encode('latin-1'))
)";

class BackupExports : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    ASSERT_FALSE(elsewhere_.path().empty());
    InitInstallation();
    ResetCalendarSettings();
    oldPipeTimeout_ = SetServicePipeTimeoutForTest(200);
    tools_.Put("ziptool.py", kZipTool);
    // A populated installation.
    install_.Put("config/strings.dat", "lsAddress='To: '\r\n");
    install_.Put("config/sub/list.dat", "a;b\r\n");
    install_.Put("config/.hidden", "never packed");
    install_.Put("path.dat", "\r\n\r\n\r\n\r\n");
    install_.Put("spam/filter.txt", "spam words");
    install_.Put("spam/sub/skip.txt", "not in the spam step");
    install_.Put("spam/rules/r1.cf", "rule 1");
    install_.Put("spam/rules/deep/r2.cf", "rule 2");
    install_.Put("logs/old.log", "a log line");
    install_.Put("calendar/data.db", "calendar data");
    install_.Put("calendar/attachments/big.bin", "attachment");
    install_.Put("mail/example.org/ann/folder.dat", "side file");
    for (const char* name : {"1.msg", "2.imap", "3.tmp", "4.tm$", "index.dat"})
      install_.Put(std::string("mail/example.org/ann/") + name, name);
    install_.Put("data/d.txt", "relative extra folder");
    elsewhere_.Put("extra/e.txt", "absolute extra folder");
  }
  void TearDown() override {
    SetServicePipeTimeoutForTest(oldPipeTimeout_);
    ResetCalendarSettings();
    ApiTest::TearDown();
  }

  std::string Archive(const std::string& name) const { return tools_.Lx(name); }

  // The entry names of an archive as Python reads them (sorted); with a
  // password every entry is read and checked with it. A failing read
  // answers {"<error>", Python's output}.
  std::vector<std::string> PythonNames(const std::string& archive, const std::string& password = "") const {
    std::vector<std::string> argv = {"/usr/bin/python3", tools_.Lx("ziptool.py"), "list", archive};
    if (!password.empty()) argv.push_back(password);
    std::string out;
    if (testsupport::RunProgram(argv, out) != 0) return {"<error>", out};
    std::vector<std::string> names;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
      names.push_back(out.substr(start, nl - start));
    std::sort(names.begin(), names.end());
    return names;
  }
  // unzip's own test of every entry (exit code 0: all checksums good).
  int UnzipTest(const std::string& archive, const std::string& password = "") const {
    std::vector<std::string> argv = {"/usr/bin/unzip", "-t", "-qq"};
    if (!password.empty()) argv.insert(argv.end(), {"-P", password});
    argv.push_back(archive);
    std::string out;
    return testsupport::RunProgram(argv, out);
  }
  std::string UnzipList(const std::string& archive) const {
    std::string out;
    testsupport::RunProgram({"/usr/bin/unzip", "-Z1", archive}, out);
    return out;
  }
  // Builds an archive with Python from (name, content) pairs.
  std::string MakePythonZip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string list;
    for (const auto& [entry, content] : entries) list += entry + "\t" + content + "\n";
    tools_.Put(name + ".list", list);
    std::string out;
    EXPECT_EQ(testsupport::RunProgram({"/usr/bin/python3", tools_.Lx("ziptool.py"), "make", Archive(name),
                                       tools_.Lx(name + ".list")},
                                      out),
              0)
        << out;
    return Archive(name);
  }

  // Every file below the installation with its bytes.
  std::map<std::string, std::string> LiveFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(install_.path()))
      if (e.is_regular_file())
        files[fs::relative(e.path(), install_.path()).string()] = testsupport::ReadWholeFile(e.path().string());
    return files;
  }
  bool StagingLeft() const {
    for (const auto& e : fs::directory_iterator(install_.path()))
      if (e.path().filename().string().rfind(".restore-", 0) == 0) return true;
    return false;
  }
  std::string Live(const std::string& rel) const { return testsupport::ReadWholeFile(install_.Lx(rel)); }

  // The settings record as stored in settings.cfg.
  TServerSettingsImage StoredSettings() const {
    std::string bytes = Live("config/settings.cfg");
    TServerSettingsImage image{};
    std::memcpy(image.data(), bytes.data(), std::min(bytes.size(), image.size()));
    ScrambleRecord(image.data(), image.size(), 0);
    return image;
  }

  testsupport::TempDir elsewhere_{"tolvane-elsewhere"};
  testsupport::TempDir tools_{"tolvane-archives"};
  int64_t oldPipeTimeout_ = 0;
};

// ---- Backup -------------------------------------------------------------------------

// Each option with the entries it must add and those it must leave out;
// every archive also passes unzip's own test.
TEST_F(BackupExports, BackupEachOptionAddsItsEntries) {
  const std::string absoluteExtra = elsewhere_.Sys("extra");
  std::string absolutePrefix = "../" + elsewhere_.Lx("extra").substr(1) + "/";
  const std::vector<std::string> base = {"../calendar/data.db", "../spam/filter.txt", "../spam/rules/deep/r2.cf",
                                         "../spam/rules/r1.cf", "path.dat", "settings.cfg", "strings.dat",
                                         "sub/list.dat"};
  const std::vector<std::string> mailMessages = {"../mail/example.org/ann/1.msg", "../mail/example.org/ann/2.imap",
                                                 "../mail/example.org/ann/3.tmp"};
  const struct {
    const char* what;
    std::vector<std::pair<int32_t, std::string>> set;  // id, text ("1" for Booleans)
    std::vector<std::string> added;                    // beyond base
  } cases[] = {
      {"defaults", {}, {}},
      {"logs", {{kIdBackupLogs, "1"}}, {"../logs/old.log"}},
      {"mail without messages", {{kIdBackupMail, "1"}}, {"../mail/example.org/ann/folder.dat"}},
      {"mail with messages",
       {{kIdBackupMessages, "1"}},
       {"../mail/example.org/ann/folder.dat", mailMessages[0], mailMessages[1], mailMessages[2]}},
      {"extra folders",
       {{kIdBackupFolders, " data ;; " + absoluteExtra + ";"}},
       {"../data/d.txt", absolutePrefix + "e.txt"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int32_t id : {kIdBackupLogs, kIdBackupMail, kIdBackupMessages}) ASSERT_EQ(SetInt(id, 0, 1), 0);
    ASSERT_EQ(SetText(kIdBackupFolders, ""), 0);
    for (const auto& [id, value] : c.set)
      ASSERT_EQ(value == "1" ? SetInt(id, 1, 1) : SetText(id, value), 0);
    const std::string archive = Archive("b" + std::to_string(n++) + ".zip");
    ASSERT_EQ(BackupConfig(archive.c_str()), 0);
    std::vector<std::string> expected = base;
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    // Only files: the names unzip and Python see are the same.
    std::vector<std::string> names = PythonNames(archive);
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& s) { return s.back() == '/'; }),
                names.end());
    EXPECT_EQ(names, Sorted(expected));
    for (const std::string& name : names) EXPECT_NE(UnzipList(archive).find(name), std::string::npos) << name;
    EXPECT_EQ(UnzipTest(archive), 0);
  }
}

TEST_F(BackupExports, PasswordEncryptsEveryEntryAndIsNeverLogged) {
  const std::string password = "Pw-9f3k!";
  ASSERT_EQ(SetText(kIdBackupPassword, password), 0);
  // One file cannot be read: the backup logs it and goes on.
  install_.Put("config/locked.dat", "unreadable");
  platform::FileSyscallTable().open = [](const char* path, int flags, unsigned mode) {
    if (std::strstr(path, "locked.dat")) {
      errno = EIO;
      return -1;
    }
    return apitest::g_realOpen(path, flags, mode);
  };
  const std::string archive = Archive("secret.zip");
  ASSERT_EQ(BackupConfig(archive.c_str()), 0);
  platform::FileSyscallTable().open = apitest::CountingOpen;

  EXPECT_EQ(UnzipTest(archive, password), 0);
  EXPECT_NE(UnzipTest(archive, "wrong"), 0);
  const std::vector<std::string> names = PythonNames(archive, password);
  EXPECT_NE(std::find(names.begin(), names.end(), "settings.cfg"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "locked.dat"), names.end());
  EXPECT_EQ(PythonNames(archive, "wrong").front(), "<error>");

  FlushServiceLogs();
  std::string logs;
  for (const auto& e : fs::recursive_directory_iterator(install_.Lx("logs")))
    if (e.is_regular_file()) logs += testsupport::ReadWholeFile(e.path().string());
  EXPECT_NE(logs.find("Backup of locked.dat failed."), std::string::npos) << logs;
  EXPECT_EQ(logs.find(password), std::string::npos);
}

TEST_F(BackupExports, ArchiveNames) {
  char today[16];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(today, sizeof today, "%Y%m%d", &local);
  // The first-run name mask: a dated name in quotes, relative to the
  // installation folder; its folder is made.
  ASSERT_EQ(BackupConfig("backup\\\"yyyymmdd\".zip"), 0);
  EXPECT_TRUE(fs::exists(install_.Lx("backup/" + std::string(today) + ".zip")));
  // Without quotes the name is used as given; absolute names stay.
  ASSERT_EQ(BackupConfig("plain.zip"), 0);
  EXPECT_TRUE(fs::exists(install_.Lx("plain.zip")));
  const std::string absolute = elsewhere_.Lx("abs/yyyymmdd.zip");
  ASSERT_EQ(BackupConfig(absolute.c_str()), 0);
  EXPECT_TRUE(fs::exists(absolute));
  // A path longer than 255 is cut: the archive gets the first 255.
  const std::string longName = elsewhere_.Lx(std::string(300 - elsewhere_.path().size(), 'n'));
  ASSERT_EQ(BackupConfig(longName.c_str()), 0);
  EXPECT_TRUE(fs::exists(longName.substr(0, 255)));
}

// ---- Restore -----------------------------------------------------------------------

TEST_F(BackupExports, RestoreOwnArchiveWithTheConfiguredPassword) {
  ASSERT_EQ(SetText(kIdBackupPassword, "cfg-pass"), 0);
  ASSERT_EQ(SetText(kIdBackupFolders, "data"), 0);
  ASSERT_EQ(SaveConfig(), 0);
  install_.Put("calendar/calendar.dat", "CalendarLDAPPass=ldap-secret\r\n");
  const std::string archive = Archive("own.zip");
  ASSERT_EQ(BackupConfig(archive.c_str()), 0);
  const std::map<std::string, std::string> saved = LiveFiles();

  // Changes made after the backup.
  install_.Put("config/strings.dat", "lsAddress='Changed: '\r\n");
  fs::remove(install_.Lx("spam/rules/r1.cf"));
  fs::remove(install_.Lx("data/d.txt"));
  fs::remove(install_.Lx("calendar/calendar.dat"));
  ASSERT_EQ(SetText(kIdBackupFolders, "other"), 0);
  ASSERT_EQ(SaveConfig(), 0);
  ClearCalls();

  // The Password argument is not read: the configured password opens it.
  ASSERT_EQ(RestoreConfig(archive.c_str(), "not-the-password"), 0);
  EXPECT_EQ(Live("config/strings.dat"), saved.at("config/strings.dat"));
  EXPECT_EQ(Live("spam/rules/r1.cf"), "rule 1");
  EXPECT_EQ(Live("data/d.txt"), "relative extra folder");
  EXPECT_EQ(Live("config/settings.cfg"), saved.at("config/settings.cfg"));
  EXPECT_EQ(GetText(kIdBackupFolders), "data") << "the restored settings are loaded";
  EXPECT_EQ(Live("config/path.dat"), saved.at("path.dat")) << "path.dat also lands in the configuration folder";
  EXPECT_FALSE(StagingLeft());
  // Files holding passwords stay (or come back) readable by the owner only.
  for (const char* secret : {"config/settings.cfg", "calendar/calendar.dat"}) {
    struct stat st {};
    ASSERT_EQ(stat(install_.Lx(secret).c_str(), &st), 0) << secret;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << secret;
  }
  EXPECT_EQ(Live("calendar/calendar.dat"), "CalendarLDAPPass=ldap-secret\r\n");
  // The reload goes to SMTP, POP3, IM and GroupWare, not to Control.
  EXPECT_EQ(Calls(), (std::vector<ServiceCall>{{'C', 0, 1280, 0, 0}, {'C', 1, 1280, 0, 0}, {'C', 3, 1280, 0, 0},
                                               {'C', 4, 1280, 0, 0}}));
}

TEST_F(BackupExports, RestoreArchivesOfZipAndPython) {
  // zip -P with folder entries, at the archive's root.
  install_.Put("src/strings.dat", "lsAddress='From zip'\r\n");
  install_.Put("src/newdir/n.dat", "new file");
  fs::create_directories(install_.Lx("src/emptydir"));
  platform::ProcessOptions options;
  options.argv = {"/usr/bin/zip", "-r", "-q", "-P", "zip-pass", Archive("zip.zip"), "."};
  options.workingDir = install_.Lx("src");
  std::string out;
  int code = -1;
  ASSERT_EQ(platform::RunAndCapture(options, 60000, out, code), platform::RunOutcome::Finished);
  ASSERT_EQ(code, 0) << out;
  fs::remove_all(install_.Lx("src"));
  ASSERT_NE(UnzipList(Archive("zip.zip")).find("newdir/"), std::string::npos) << "zip stores folder entries";
  ASSERT_EQ(SetText(kIdBackupPassword, "zip-pass"), 0);
  ASSERT_EQ(RestoreConfig(Archive("zip.zip").c_str(), nullptr), 0);
  EXPECT_EQ(Live("config/strings.dat"), "lsAddress='From zip'\r\n");
  EXPECT_EQ(Live("config/newdir/n.dat"), "new file");
  EXPECT_TRUE(fs::is_directory(install_.Lx("config/emptydir")));

  // Python: prefixed entries land beside the configuration folder.
  const std::string py = MakePythonZip("py.zip", {{"strings.dat", "lsAddress='From Python'"},
                                                  {"../spam/rules/py.cf", "python rule"},
                                                  {"../calendar/", "-"},
                                                  {"../calendar/py.db", "py calendar"},
                                                  {"folder/", "-"}});
  ASSERT_EQ(SetText(kIdBackupPassword, ""), 0);
  ASSERT_EQ(RestoreConfig(py.c_str(), "ignored"), 0);
  EXPECT_EQ(Live("config/strings.dat"), "lsAddress='From Python'");
  EXPECT_EQ(Live("spam/rules/py.cf"), "python rule");
  EXPECT_EQ(Live("calendar/py.db"), "py calendar");
  EXPECT_TRUE(fs::is_directory(install_.Lx("config/folder")));
  EXPECT_EQ(Live("spam/rules/r1.cf"), "rule 1") << "files the archive does not hold stay";
  EXPECT_FALSE(StagingLeft());
}

// Hostile and damaged archives: -1, no service told, and every live file
// byte for byte as before. Each hostile archive starts with good entries
// that would replace live files if they were extracted in place.
TEST_F(BackupExports, HostileAndDamagedArchivesChangeNothing) {
  const std::string good = Archive("good.zip");
  ASSERT_EQ(SetText(kIdBackupPassword, "right"), 0);
  ASSERT_EQ(BackupConfig(good.c_str()), 0);
  const std::string goodBytes = testsupport::ReadWholeFile(good);

  std::vector<std::pair<std::string, std::string>> archives;  // what, archive
  const std::pair<std::string, std::string> paths = {"path.dat", "HOSTILE"};
  const std::pair<std::string, std::string> first = {"strings.dat", "lsAddress='HOSTILE'"};
  const std::pair<std::string, std::string> besides = {"../spam/filter.txt", "HOSTILE"};
  for (const char* bad : {"../../escaped.txt", "../../../tmp/escaped.txt", "/tmp/tolvane-absolute.txt",
                          "C:/windows.txt", "sub/../../../escaped.txt"})
    archives.push_back({bad, MakePythonZip("h" + std::to_string(archives.size()) + ".zip",
                                           {paths, first, besides, {bad, "HOSTILE"}, {"after.dat", "HOSTILE"}})});
  // Damaged: a flipped byte in the compressed data, the end cut off, no
  // archive at all, an empty file, and our archive under a wrong password.
  std::string flipped = goodBytes;
  flipped[60] = char(flipped[60] ^ 0x55);
  tools_.Put("flipped.zip", flipped);
  archives.push_back({"flipped byte", Archive("flipped.zip")});
  tools_.Put("cut.zip", goodBytes.substr(0, goodBytes.size() / 2));
  archives.push_back({"cut", Archive("cut.zip")});
  tools_.Put("garbage.zip", std::string(4096, '\x5A'));
  archives.push_back({"garbage", Archive("garbage.zip")});
  tools_.Put("empty.zip", "");
  archives.push_back({"empty", Archive("empty.zip")});
  archives.push_back({"missing", Archive("missing.zip")});

  const std::map<std::string, std::string> before = LiveFiles();
  ClearCalls();
  for (const auto& [what, archive] : archives) {
    SCOPED_TRACE(what);
    EXPECT_EQ(RestoreConfig(archive.c_str(), "right"), -1);
    EXPECT_TRUE(LiveFiles() == before);
    EXPECT_FALSE(StagingLeft());
  }
  ASSERT_EQ(SetText(kIdBackupPassword, "wrong"), 0);
  EXPECT_EQ(RestoreConfig(good.c_str(), "right"), -1) << "the configured password decides";
  EXPECT_TRUE(LiveFiles() == before);
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(fs::exists(install_.Lx("../escaped.txt")));
  EXPECT_FALSE(fs::exists("/tmp/escaped.txt"));
  EXPECT_FALSE(fs::exists("/tmp/tolvane-absolute.txt"));
}

// The path mode stored with the archive's settings decides whether the
// temporary, mail and log folders are kept or emptied for this
// installation to derive.
TEST_F(BackupExports, RestorePathModeRule) {
  const std::string mail2 = InstallSys() + "mail2\\";
  for (uint8_t mode : {0, 1}) {
    SCOPED_TRACE(int(mode));
    ServerSettings().Set(kSettingsMailDir, mail2);
    ServerSettings().Set(kSettingsPathMode, mode);
    ASSERT_EQ(SaveConfig(), 0);
    ASSERT_EQ(StoredSettings()[22122], mode);
    const std::string archive = Archive("mode" + std::to_string(mode) + ".zip");
    ASSERT_EQ(BackupConfig(archive.c_str()), 0);
    ServerSettings().Set(kSettingsMailDir, InstallSys() + "mail\\");
    ServerSettings().Set(kSettingsPathMode, uint8_t(0));
    ASSERT_EQ(SaveConfig(), 0);

    ASSERT_EQ(RestoreConfig(archive.c_str(), nullptr), 0);
    const TServerSettingsImage stored = StoredSettings();
    const platform::RecordView rec(stored);
    if (mode == 0) {
      EXPECT_EQ(kSettingsMailDir.Get(rec), mail2);
      EXPECT_NE(kSettingsTempDir.Get(rec), "");
      EXPECT_EQ(ServerSettings().Get(kSettingsMailDir), mail2);
    } else {
      EXPECT_EQ(kSettingsTempDir.Get(rec), "");
      EXPECT_EQ(kSettingsMailDir.Get(rec), "");
      EXPECT_EQ(kSettingsLogsDir.Get(rec), "");
    }
  }
}

// ---- Calendar connection text (565) -----------------------------------------------

TEST_F(BackupExports, CalendarConnectionReloadsSetsAndWritesCalendarDat) {
  EXPECT_EQ(GetText(565), "calendar\\groupware.db;;;;7;3");
  EXPECT_FALSE(fs::exists(install_.Lx("calendar/calendar.dat")));

  install_.Put("calendar/calendar.dat", "CalendarSender=cal@example.org\r\nCalendarLDAPPass=ldap-secret\r\n");
  ASSERT_EQ(chmod(install_.Lx("calendar/calendar.dat").c_str(), 0644), 0);
  ASSERT_EQ(SetText(565, "db/new.db;;;;3"), 0);
  EXPECT_TRUE(ConfigurationChanged());
  struct stat st {};
  ASSERT_EQ(stat(install_.Lx("calendar/calendar.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds passwords";
  EXPECT_EQ(Live("calendar/calendar.dat"),
            "MagicQuotes=0\r\nODBCCursors=1\r\nConnectionString=db/new.db;;;;3\r\n"
            "CalendarSender=cal@example.org\r\nCalendarFrom=\r\nCalendarAnonymous=1\r\n"
            "CalendarAttachments=attachments\r\nCache=64\r\nCalendarLDAPActive=0\r\nCalendarLDAPHost=\r\n"
            "CalendarLDAPBase=\r\nCalendarLDAPUser=\r\nCalendarLDAPPass=ldap-secret\r\n"
            "CalendarConnectorEnabled=0\r\nCalendarConnectorURL=\r\n");
  // A get reads the file afresh (separators normalised on reading).
  EXPECT_EQ(GetText(565), "db\\new.db;;;;3");
  install_.Put("calendar/calendar.dat", "ConnectionString=edited;;;;7\r\n");
  EXPECT_EQ(GetText(565), "edited;;;;7");

  // Cut to 255; a buffer too small answers -3 with the length.
  ASSERT_EQ(SetText(565, std::string(300, 'c')), 0);
  EXPECT_EQ(GetText(565), std::string(255, 'c'));
  char small[8];
  int32_t len = sizeof small;
  EXPECT_EQ(GetConfigSetting(565, small, &len), -3);
  EXPECT_EQ(len, 255);

  // A calendar folder that cannot be made: -1, nothing else changes.
  fs::remove_all(install_.Lx("calendar"));
  install_.Put("calendar", "a file where the folder belongs");
  EXPECT_EQ(SetText(565, "x"), -1);
  EXPECT_EQ(Live("calendar"), "a file where the folder belongs");
}

TEST_F(BackupExports, NotInitialised) {
  ResetState();
  EXPECT_EQ(BackupConfig(Archive("x.zip").c_str()), -5);
  EXPECT_EQ(RestoreConfig(Archive("x.zip").c_str(), "pw"), -5);
  EXPECT_EQ(GetText(565), "<-5>");
  EXPECT_EQ(SetText(565, "x"), -5);
  EXPECT_FALSE(fs::exists(Archive("x.zip")));
}

}  // namespace
