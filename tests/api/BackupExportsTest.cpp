// BackupConfig, RestoreConfig and the calendar connection identifier (565)
// through the exports on a real installation. Archives are read back with
// unzip and Python's zipfile, and archives made by zip and by Python are
// restored; hostile and damaged archives must leave every live file as it
// was, a restore writes only where the installation allows and never
// through a link, and a restore killed at any point leaves the whole old
// configuration or the whole restored one.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "core/CalendarUnit.h"
#include "core/RestoreJournal.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/Record.h"
#include "support/FolderReads.h"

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
// entry, "hex:" + hex digits gives bytes; names are used exactly as given).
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
            elif content.startswith('hex:'):
                z.writestr(name, bytes.fromhex(content[4:]))
            else:
                z.writestr(name, content.encode('latin-1'))
)";

// Run as another account: for each path, "ok" when it can be read (a
// folder listed, a file opened), "denied" when permission is refused.
constexpr const char* kReadProbe = R"(
import os, sys
out = []
for p in sys.argv[1:]:
    try:
        if os.path.isdir(p):
            os.listdir(p)
        else:
            open(p, 'rb').read()
        out.append('ok')
    except PermissionError:
        out.append('denied')
    except Exception as e:
        out.append(type(e).__name__)
print(' '.join(out))
)";

// The environment a child restore (BackupExportsChild) reads.
constexpr const char* kChildInstall = "TOLVANE_BACKUPTEST_INSTALL";
constexpr const char* kChildArchive = "TOLVANE_BACKUPTEST_ARCHIVE";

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
    SetRestoreHookForTest(nullptr);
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
    for (const auto& [entry, content] : entries)
      list += entry + "\t" +
              (content.find_first_of("\r\n\t") == std::string::npos ? content : "hex:" + testsupport::Hex(content)) +
              "\n";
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
  // Every file below the installation but the logs, which every Init and
  // restore may write to.
  std::map<std::string, std::string> LiveFilesButLogs() const {
    std::map<std::string, std::string> files = LiveFiles();
    std::erase_if(files, [](const auto& f) { return f.first.rfind("logs/", 0) == 0; });
    return files;
  }
  // Every file below folder (Linux path) with its bytes, links not followed.
  static std::map<std::string, std::string> TreeOf(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      files[fs::relative(e.path(), folder).string()] =
          e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string()
                         : e.is_regular_file() ? testsupport::ReadWholeFile(e.path().string()) : "<folder>";
    return files;
  }
  // A staging folder of a restore (".restore-" and 16 hex digits).
  bool StagingLeft() const {
    for (const auto& e : fs::directory_iterator(install_.path())) {
      const std::string name = e.path().filename().string();
      if (name.size() == 25 && name.rfind(".restore-", 0) == 0) return true;
    }
    return false;
  }
  // The names whose bytes differ between two trees, or that only one has.
  static std::string Differences(const std::map<std::string, std::string>& now,
                                 const std::map<std::string, std::string>& expected) {
    std::string out;
    for (const auto& [name, bytes] : now)
      if (!expected.count(name) || expected.at(name) != bytes) out += name + " ";
    for (const auto& [name, bytes] : expected)
      if (!now.count(name)) out += "(missing) " + name + " ";
    return out;
  }
  // The domain names as the library lists them.
  static std::vector<std::string> Domains() {
    std::vector<std::string> names;
    for (int32_t i = 0, n = GetDomainCount(); i < n; ++i) {
      char buf[256];
      const int32_t r = GetDomainName(i, buf, sizeof buf);
      names.push_back(r < 0 ? "<" + std::to_string(r) + ">" : std::string(buf, size_t(r)));
    }
    return names;
  }
  // What the account nobody can read of paths (see kReadProbe).
  std::string AsNobody(const std::vector<std::string>& paths) const {
    platform::RunAsAccount nobody;
    nobody.name = "nobody";
    nobody.uid = nobody.gid = 65534;
    nobody.groups = {65534};
    nobody.home = "/";
    platform::ProcessOptions options;
    options.argv = {"/usr/bin/python3", "-c", kReadProbe};
    options.argv.insert(options.argv.end(), paths.begin(), paths.end());
    options.account = &nobody;
    std::string out;
    int code = -1;
    if (platform::RunAndCapture(options, 60000, out, code) != platform::RunOutcome::Finished || code != 0)
      return "<failed> " + out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Restores archive in a child process of this program (the child test
  // below) that ends itself at stop (TOLVANE_RESTORE_STOP_AFTER); its exit
  // code.
  int RestoreInChild(const std::string& archive, const std::string& stop) const {
    testsupport::ScopedEnv install(kChildInstall, install_.path());
    testsupport::ScopedEnv from(kChildArchive, archive);
    testsupport::ScopedEnv stopAt("TOLVANE_RESTORE_STOP_AFTER", stop);
    platform::ProcessOptions options;
    options.argv = {platform::HostProgramPath(), "--gtest_also_run_disabled_tests",
                    "--gtest_filter=BackupExportsChild.DISABLED_Restore"};
    options.stdOut = options.stdErr = platform::kStdNull;
    platform::ChildProcess child;
    int code = -1;
    if (!child.Start(options) || !child.Wait(120000, code)) return -1;
    return code;
  }
  // Copies the installation aside (cp -a) and back, links and modes kept.
  void SaveInstallation(const std::string& name) const {
    std::string out;
    ASSERT_EQ(testsupport::RunProgram({"/bin/cp", "-a", install_.path(), tools_.Lx(name)}, out), 0) << out;
  }
  void PutBackInstallation(const std::string& name) const {
    std::string out;
    fs::remove_all(install_.path());
    ASSERT_EQ(testsupport::RunProgram({"/bin/cp", "-a", tools_.Lx(name), install_.path()}, out), 0) << out;
  }
  std::string Logs() const {
    FlushServiceLogs();
    std::string logs;
    for (const auto& e : fs::recursive_directory_iterator(install_.Lx("logs")))
      if (e.is_regular_file()) logs += testsupport::ReadWholeFile(e.path().string());
    return logs;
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

// An archive folder whose name holds a part ending in ":" cannot be made:
// the call answers -1 and makes no folder on the way.
TEST_F(BackupExports, ArchiveFolderThatCannotBeMadeAnswersMinusOne) {
  for (const char* name : {"ab:/x.zip", "new/ab:/x.zip", "new/a:b/x.zip", "new/:/x.zip"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(BackupConfig(install_.Lx(name).c_str()), -1);
    EXPECT_FALSE(fs::exists(install_.Lx("ab:")));
    EXPECT_FALSE(fs::exists(install_.Lx("new")));
  }
  EXPECT_EQ(BackupConfig(install_.Lx("new/x.zip").c_str()), 0) << "the library still works";
}

// Each form of further folder comes back where it came from.
TEST_F(BackupExports, FurtherFoldersComeBackWhereTheyCameFrom) {
  const std::string elsewhereName = fs::path(elsewhere_.path()).filename().string();
  const struct {
    const char* what;
    std::string item;
    std::string file;   // Linux path of a file in it
    std::string entry;  // its entry name
  } cases[] = {
      {"inside the installation", "data", install_.Lx("data/d.txt"), "../data/d.txt"},
      {"relative, climbing out", "..\\" + elsewhereName + "\\shared", elsewhere_.Lx("shared/s.txt"),
       "../" + elsewhere_.Lx("shared/s.txt").substr(1)},
      {"absolute", elsewhere_.Sys("extra"), elsewhere_.Lx("extra/e.txt"),
       "../" + elsewhere_.Lx("extra/e.txt").substr(1)},
      {"absolute, inside the installation", install_.Sys("data3"), install_.Lx("data3/in/x.txt"),
       "../" + install_.Lx("data3/in/x.txt").substr(1)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(fs::path(c.file).parent_path());
    std::ofstream(c.file, std::ios::binary) << "from " << c.what;
    ASSERT_EQ(SetText(kIdBackupFolders, c.item), 0);
    ASSERT_EQ(SaveConfig(), 0);
    const std::string archive = Archive("f" + std::to_string(n++) + ".zip");
    ASSERT_EQ(BackupConfig(archive.c_str()), 0);
    const std::vector<std::string> names = PythonNames(archive);
    EXPECT_NE(std::find(names.begin(), names.end(), c.entry), names.end());
    fs::remove_all(fs::path(c.file).parent_path());
    ASSERT_EQ(RestoreConfig(archive.c_str(), nullptr), 0);
    EXPECT_EQ(testsupport::ReadWholeFile(c.file), std::string("from ") + c.what);
  }
}

// What a restore could not put back where it came from is not packed:
// -1, a log line, no archive.
TEST_F(BackupExports, BackupRefusesFurtherFoldersItCannotRestore) {
  const std::string elsewhereName = fs::path(elsewhere_.path()).filename().string();
  const struct {
    const char* what;
    std::string items;
  } cases[] = {
      {"the root folder", "/"},
      {"a drive prefix", "C:\\data"},
      {"above the root folder", "..\\..\\..\\..\\..\\..\\x"},
      {"two folders under one name", "tmp\\" + elsewhereName + "\\extra;" + elsewhere_.Sys("extra")},
      {"one folder under two names", "data;" + install_.Sys("data")},
      {"part of the configuration folder under another name", install_.Sys("config\\sub")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(SetText(kIdBackupFolders, c.items), 0);
    const std::string archive = Archive("r" + std::to_string(n++) + ".zip");
    EXPECT_EQ(BackupConfig(archive.c_str()), -1);
    EXPECT_FALSE(fs::exists(archive));
  }
  EXPECT_NE(Logs().find("Backup of further folder / refused: it names the root folder."), std::string::npos);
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
  // The further folder is still named (with another): a restore writes
  // only to folders the installation names now.
  ASSERT_EQ(SetText(kIdBackupFolders, "data;other"), 0);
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

// A restore into a folder that already holds many files reads the folder
// once for all the entries landing there, not once for each entry that is
// new there; a file in another letter case is still the one replaced.
TEST_F(BackupExports, RestoreReadsEachLiveFolderOnce) {
  constexpr int kEntries = 100, kFiles = 300;
  for (int i = 0; i < kEntries; ++i) install_.Put("config/sub/n" + std::to_string(i) + ".dat", "restored");
  const std::string archive = Archive("many.zip");
  ASSERT_EQ(BackupConfig(archive.c_str()), 0);
  for (int i = 0; i < kEntries; ++i) fs::remove(install_.Lx("config/sub/n" + std::to_string(i) + ".dat"));
  for (int i = 0; i < kFiles; ++i) install_.Put("config/sub/o" + std::to_string(i) + ".dat", "other");
  install_.Put("config/sub/N7.DAT", "before");
  {
    testsupport::FolderReadCounter counting;
    ASSERT_EQ(RestoreConfig(archive.c_str(), nullptr), 0);
    EXPECT_LE(counting.listings[install_.Lx("config/sub")], 2);
  }
  EXPECT_EQ(Live("config/sub/n42.dat"), "restored");
  EXPECT_EQ(Live("config/sub/N7.DAT"), "restored");
  EXPECT_FALSE(fs::exists(install_.Lx("config/sub/n7.dat")));
  EXPECT_EQ(Live("config/sub/o299.dat"), "other");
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

// Only the installation's configuration folder, the folders a backup keeps
// beside it and the further folders the installation names now take files.
// Each archive also holds a good entry that would replace a live file.
TEST_F(BackupExports, RestoreWritesOnlyWhereTheInstallationAllows) {
  ASSERT_EQ(SetText(kIdBackupFolders, "data"), 0);
  ASSERT_EQ(SaveConfig(), 0);
  const std::string inst = install_.path(), outside = elsewhere_.path();
  const std::pair<std::string, std::string> good = {"strings.dat", "lsAddress='HOSTILE'"};
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
  } cases[] = {
      {"path.dat moves the configuration folder out, ..\\ follows it",
       {good, {"path.dat", outside + "/outside/etc/config\r\n"}, {"../cron.d/job", "* * * * * root evil"}}},
      {"an installation file, no path.dat", {good, {"../db.so", "not a library"}}},
      {"path.dat names a spam folder above the installation",
       {good, {"path.dat", "\r\n\r\n\r\n\r\n\r\n" + inst + "/../spam\r\n"}}},
      {"path.dat names an outgoing queue elsewhere",
       {good, {"path.dat", "\r\n\r\n\r\n\r\n\r\n\r\n\r\n" + outside + "\r\n"}}},
      {"path.dat names a relative web folder", {good, {"path.dat", "\r\nhtml\r\n"}}},
      {"path.dat moves the configuration folder inside the installation", {good, {"path.dat", inst + "/conf2\r\n"}}},
      {"a further folder the installation does not name", {good, {"../other/x.txt", "x"}}},
      {"an absolute folder the installation does not name", {good, {"../" + outside.substr(1) + "/x.txt", "x"}}},
      {"a spam subfolder other than rules", {good, {"../spam/sub/x.txt", "x"}}},
      {"a folder entry beside the configuration folder", {good, {"../newdir/", "-"}}},
  };
  const std::map<std::string, std::string> before = LiveFilesButLogs(), outsideBefore = TreeOf(outside);
  ClearCalls();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string archive = MakePythonZip("w" + std::to_string(n++) + ".zip", c.entries);
    EXPECT_EQ(RestoreConfig(archive.c_str(), nullptr), -1);
    EXPECT_EQ(Differences(LiveFilesButLogs(), before), "");
    EXPECT_EQ(Live("config/strings.dat"), before.at("config/strings.dat"));
    EXPECT_FALSE(fs::exists(install_.Lx("db.so")));
    EXPECT_FALSE(fs::exists(install_.Lx("newdir")));
    EXPECT_EQ(Differences(TreeOf(outside), outsideBefore), "");
    EXPECT_FALSE(StagingLeft());
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_NE(Logs().find("refused: path.dat line 1 names a folder outside the installation"), std::string::npos);

  // path.dat whose folders lie in the installation, the configuration
  // folder where it is: installed, with the further folder's entry.
  const std::string paths = inst + "/config\r\n" + inst + "/html\r\n\r\n\r\n\r\n" + inst + "/spam2\r\n";
  const std::string fine = MakePythonZip("fine.zip", {good, {"path.dat", paths}, {"../data/new.txt", "new"}});
  ASSERT_EQ(RestoreConfig(fine.c_str(), nullptr), 0);
  EXPECT_EQ(Live("path.dat"), paths);
  EXPECT_EQ(Live("config/path.dat"), paths);
  EXPECT_EQ(Live("data/new.txt"), "new");
  EXPECT_EQ(Live("config/strings.dat"), good.second);

  // The installation's own path.dat names nothing new, even a queue
  // elsewhere: its backup restores.
  const std::string own = "\r\n\r\n\r\n\r\n\r\n\r\n\r\n" + outside + "/queue\r\n";
  install_.Put("path.dat", own);
  const std::string archive = Archive("own-paths.zip");
  ASSERT_EQ(BackupConfig(archive.c_str()), 0);
  EXPECT_EQ(RestoreConfig(archive.c_str(), nullptr), 0);
  EXPECT_EQ(Live("path.dat"), own);
}

// No file is written through a symbolic link below a place: the whole
// restore is refused. A place that is itself a link is followed.
TEST_F(BackupExports, RestoreNeverWritesThroughALink) {
  ASSERT_EQ(SetText(kIdBackupFolders, "data"), 0);
  ASSERT_EQ(SaveConfig(), 0);
  elsewhere_.Put("linked/keep.txt", "outside");
  elsewhere_.Put("target.txt", "outside file");
  const std::string linked = elsewhere_.Lx("linked"), target = elsewhere_.Lx("target.txt");
  const std::pair<std::string, std::string> good = {"strings.dat", "lsAddress='HOSTILE'"};
  const struct {
    const char* what;
    std::string link, to;  // the link (below the installation) and what it names
    std::vector<std::pair<std::string, std::string>> entries;
  } cases[] = {
      {"a folder link in the configuration folder", "config/link", linked, {good, {"link/x.txt", "x"}}},
      {"a folder link further down", "config/sub/deep", linked, {good, {"sub/deep/x.txt", "x"}}},
      {"a folder entry through a link", "config/link", linked, {good, {"link/made/", "-"}}},
      {"a file link", "config/texts.dat", target, {good, {"texts.dat", "x"}}},
      {"a folder link in the spam rules", "spam/rules/lnk", linked, {good, {"../spam/rules/lnk/x.cf", "x"}}},
      {"a folder link in a further folder", "data/lnk", linked, {good, {"../data/lnk/x.txt", "x"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_symlink(c.to, install_.Lx(c.link));
    const std::map<std::string, std::string> before = LiveFilesButLogs(), outsideBefore = TreeOf(elsewhere_.path());
    const std::string archive = MakePythonZip("l" + std::to_string(n++) + ".zip", c.entries);
    EXPECT_EQ(RestoreConfig(archive.c_str(), nullptr), -1);
    EXPECT_EQ(Differences(LiveFilesButLogs(), before), "");
    EXPECT_EQ(Differences(TreeOf(elsewhere_.path()), outsideBefore), "");
    EXPECT_TRUE(fs::is_symlink(install_.Lx(c.link)));
    EXPECT_FALSE(StagingLeft());
    fs::remove(install_.Lx(c.link));
  }
  EXPECT_NE(Logs().find("is a symbolic link"), std::string::npos);

  // The mail folder on another disk: the place itself is a link.
  fs::remove_all(install_.Lx("mail"));
  fs::create_directories(elsewhere_.Lx("mailstore"));
  fs::create_directory_symlink(elsewhere_.Lx("mailstore"), install_.Lx("mail"));
  const std::string mail = MakePythonZip("mail.zip", {good, {"../mail/a.org/box/folder.dat", "mail"}});
  ASSERT_EQ(RestoreConfig(mail.c_str(), nullptr), 0);
  EXPECT_EQ(testsupport::ReadWholeFile(elsewhere_.Lx("mailstore/a.org/box/folder.dat")), "mail");
}

// The staging folder is the owner's alone while it holds the archive's
// files; one a killed restore left goes at the next Init or restore.
TEST_F(BackupExports, StagingIsClosedToOthersAndLeftoversGo) {
  const std::string archive = Archive("own.zip");
  ASSERT_EQ(BackupConfig(archive.c_str()), 0);
  // As an installation is: others may pass through its folder.
  ASSERT_EQ(chmod(install_.path().c_str(), 0711), 0);
  install_.Put("probe.txt", "readable");
  ASSERT_EQ(chmod(install_.Lx("probe.txt").c_str(), 0644), 0);
  struct {
    bool called = false;
    unsigned mode = 0;
    std::string nobody;
  } seen;
  SetRestoreHookForTest([&](TRestorePoint point, int, const std::string& staging) {
    if (point != TRestorePoint::Staged) return true;
    seen.called = true;
    struct stat st {};
    if (stat(staging.c_str(), &st) == 0) seen.mode = st.st_mode & 07777;
    seen.nobody = AsNobody({install_.Lx("probe.txt"), staging, staging + "/files/config/strings.dat"});
    return true;
  });
  ASSERT_EQ(RestoreConfig(archive.c_str(), nullptr), 0);
  SetRestoreHookForTest(nullptr);
  ASSERT_TRUE(seen.called);
  EXPECT_EQ(seen.mode, 0700u);
  EXPECT_EQ(seen.nobody, "ok denied denied") << "the probe, the staging folder, a staged file";
  EXPECT_FALSE(StagingLeft());

  // Left while staging (no journal yet): removed. A folder of another name
  // stays.
  for (const bool byInit : {true, false}) {
    SCOPED_TRACE(byInit ? "Init" : "restore");
    install_.Put(".restore-0123456789abcdef/files/config/strings.dat", "staged");
    ASSERT_EQ(chmod(install_.Lx(".restore-0123456789abcdef").c_str(), 0700), 0);  // as a restore makes it
    install_.Put(".restore-notes/keep.txt", "not a staging folder");
    if (byInit) {
      ResetState();
      ASSERT_EQ(Init(InstallArg().c_str()), 0);
    } else {
      ASSERT_EQ(RestoreConfig(archive.c_str(), nullptr), 0);
    }
    EXPECT_FALSE(StagingLeft());
    EXPECT_EQ(Live(".restore-notes/keep.txt"), "not a staging folder");
  }
}

// A restore killed after any number of replaced files (and just before and
// after its committed mark): the next Init finds the whole configuration of
// before the restore, or the whole restored one, never a mix; the next
// restore finishes or undoes it too, even one that fails.
TEST_F(BackupExports, AKilledRestoreLeavesTheOldOrTheNewConfiguration) {
  const TDomainSettings record{};
  ASSERT_EQ(AddDomain("a.com", record.bytes.data(), apitest::kDomainSize), 0);
  ASSERT_EQ(SetText(kIdBackupFolders, "data"), 0);
  ASSERT_EQ(SaveConfig(), 0);
  const std::string archive = Archive("a.zip");
  ASSERT_EQ(BackupConfig(archive.c_str()), 0);
  // Later: two more domains, changed and removed files, a removed folder.
  for (const char* name : {"b.com", "c.com"}) ASSERT_EQ(AddDomain(name, record.bytes.data(), apitest::kDomainSize), 0);
  ASSERT_EQ(SaveConfig(), 0);
  install_.Put("config/strings.dat", "lsAddress='Later: '\r\n");
  install_.Put("data/d.txt", "later");
  fs::remove_all(install_.Lx("config/sub"));
  fs::remove(install_.Lx("spam/rules/r1.cf"));
  SaveInstallation("later");
  const std::map<std::string, std::string> later = LiveFilesButLogs();
  const std::vector<std::string> laterDomains = {"a.com", "b.com", "c.com"};

  // The next Init after the child ended at stop: the later configuration,
  // or (child exit 0 or stop "committed") the restored one.
  std::map<std::string, std::string> restored;
  auto initAfter = [&](const std::string& stop) {
    PutBackInstallation("later");
    const int code = RestoreInChild(archive, stop);
    EXPECT_TRUE(code == 0 || code == kRestoreStopExitCode) << code;
    ResetState();
    EXPECT_EQ(Init(InstallArg().c_str()), 0);
    EXPECT_FALSE(StagingLeft());
    return code;
  };
  int moves = 0;
  for (;; ++moves) {
    SCOPED_TRACE("stopped after " + std::to_string(moves) + " moves");
    ASSERT_LT(moves, 100);
    if (initAfter(std::to_string(moves)) != kRestoreStopExitCode) break;
    EXPECT_EQ(Domains(), laterDomains);
    EXPECT_EQ(Differences(LiveFilesButLogs(), later), "");
  }
  EXPECT_EQ(Domains(), std::vector<std::string>{"a.com"});
  restored = LiveFilesButLogs();
  EXPECT_EQ(restored.at("config/strings.dat"), "lsAddress='To: '\r\n");
  EXPECT_EQ(restored.at("data/d.txt"), "relative extra folder");
  EXPECT_GT(moves, 8) << "every file of the archive is a move";

  {
    SCOPED_TRACE("staged");
    ASSERT_EQ(initAfter("staged"), kRestoreStopExitCode);
    EXPECT_EQ(Domains(), laterDomains);
    EXPECT_EQ(Differences(LiveFilesButLogs(), later), "");
  }
  {
    SCOPED_TRACE("committed");
    ASSERT_EQ(initAfter("committed"), kRestoreStopExitCode);
    EXPECT_EQ(Domains(), std::vector<std::string>{"a.com"});
    EXPECT_EQ(Differences(LiveFilesButLogs(), restored), "");
  }
  {
    SCOPED_TRACE("the next restore, which fails");
    PutBackInstallation("later");
    ResetState();
    ASSERT_EQ(Init(InstallArg().c_str()), 0);
    ASSERT_EQ(RestoreInChild(archive, std::to_string(moves / 2)), kRestoreStopExitCode);
    tools_.Put("garbage.zip", std::string(4096, '\x5A'));
    EXPECT_EQ(RestoreConfig(Archive("garbage.zip").c_str(), nullptr), -1);
    EXPECT_FALSE(StagingLeft());
    EXPECT_EQ(Differences(LiveFilesButLogs(), later), "");
  }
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

// Runs only as a child of BackupExports.AKilledRestoreLeavesTheOldOrTheNewConfiguration.
TEST(BackupExportsChild, DISABLED_Restore) {
  const char* install = std::getenv(kChildInstall);
  const char* archive = std::getenv(kChildArchive);
  if (!install || !archive) GTEST_SKIP() << "runs as a child of BackupExports";
  SetServicePipeTimeoutForTest(200);
  ASSERT_EQ(Init(install), 0);
  EXPECT_EQ(RestoreConfig(archive, nullptr), 0);
}

}  // namespace
