// The upgrade tasks on installations in this process: which steps are due
// after a previous version, the service messages in their order (and again
// on a repeated call), the settings steps, the folder moves, the run's
// errors, the conversion request against a peer that never stops sending,
// one call at a time, and ProcessUpgradeTasks of the server object.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/APIObjectTestSupport.h"
#include "api/ApiTestSupport.h"
#include "api/EndlessReplyPeer.h"
#include "api/UpgradeTasks.h"
#include "api/UpgradeThresholds.h"
#include "core/DatabaseBackEnd.h"
#include "core/StructureUnit.h"
#include "foundation/FileUnit.h"
#include "platform/Automation.h"
#include "platform/DateTime.h"
#include "platform/Record.h"
#include "support/NetTestSupport.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using apitest::ServiceCall;
using upgradetest::kThresholds;
using upgradetest::ThresholdPosition;

// ---- What the steps must do, written out as the table of the steps gives it ----------

struct MessageRow {
  const char* threshold;
  int32_t service, wparam, lparam;
};
// The service messages of the steps (service 0 SMTP, 4 GroupWare).
const MessageRow kMessages[] = {
    {"7.1.3", 4, 3841, 0},    {"7.1.3", 0, 2, 0},       {"7.4.6", 0, 3, 1},       {"7.4.6", 0, 4, 2},
    {"7.4.7", 0, 4, 3},       {"7.4.7", 0, 4, 4},       {"7.6.1", 4, 3845, 5},    {"7.6.3", 4, 3845, 6},
    {"7.7.2", 4, 3845, 8},    {"8.2.10", 0, 2, 9},      {"8.2.13", 0, 2, 10},     {"8.3.11", 0, 4, 11},
    {"8.3.12", 4, 3845, 12},  {"8.3.13", 4, 3845, 13},  {"8.3.14", 4, 3845, 14},  {"8.3.15", 0, 4, 15},
    {"8.3.17", 0, 4, 16},     {"8.5.2", 0, 4, 18},      {"8.5.2-9", 4, 3845, 19}, {"8.5.3-7", 4, 3845, 20},
    {"8.5.3-11", 0, 2, 21},   {"8.5.6-1", 0, 2, 22},    {"8.9.2", 4, 3845, 23},   {"8.9.3-4", 4, 3845, 24},
    {"8.9.3-6", 4, 3845, 25}, {"8.9.3-8", 4, 3845, 26}, {"8.9.5-3", 0, 4, 27},    {"8.9.7-6", 4, 3845, 28},
    {"9.1.5-8", 4, 3845, 29}, {"9.1.6-2", 4, 3845, 30},
};

// The thresholds from first on ("" : none).
std::vector<std::string> ThresholdsFrom(const std::string& first) {
  if (first.empty()) return {};
  return {kThresholds.begin() + long(ThresholdPosition(first)), kThresholds.end()};
}

// The upgrade-starting message to SMTP, POP3, IM, GroupWare and Control, then
// the messages of the steps from threshold first on.
std::vector<ServiceCall> ExpectedCalls(const std::string& first) {
  std::vector<ServiceCall> calls;
  for (int32_t service : {0, 1, 3, 4, 2}) calls.push_back({'M', service, 1280, 257, 0});
  if (first.empty()) return calls;
  for (const MessageRow& m : kMessages)
    if (ThresholdPosition(m.threshold) >= ThresholdPosition(first))
      calls.push_back({'M', m.service, 1280, m.wparam, m.lparam});
  return calls;
}

std::string Describe(const std::vector<ServiceCall>& calls) {
  std::string s;
  for (const ServiceCall& c : calls)
    s += std::string(1, c.kind) + " " + std::to_string(c.service) + " " + std::to_string(c.msg) + " " +
         std::to_string(c.wparam) + " " + std::to_string(c.lparam) + "\n";
  return s;
}

// ---- Which steps are due ----------------------------------------------------------------

struct DueCase {
  const char* previous;
  const char* first;  // first due threshold; "" when none is due
};
const DueCase kDueCases[] = {
    {"", "7.1.3"},             // empty: every step
    {"not a version", "7.1.3"},  // unreadable: 0
    {"7.0", "7.1.3"},
    {"8.5.2", "8.5.2-9"},          // not "8.5.2" itself
    {"8.5.2 beta 3", "8.5.2-9"},   // the first word alone counts
    {"8.5.2-9", "8.5.3"},
    {"8.5.3-7", "8.5.3-11"},
    {"8.5.3-10", "8.5.3-11"},      // any build of 8.5.3 from 7 to 10
    {"8.5.3-11", "8.5.6-1"},
    {"8.9.0", "8.9.0-1"},
    {"9.1.6", "9.1.6-2"},
    {"9.2.99-99", "9.3"},
    {"9.3", ""},                   // 9.3 or newer: none
    {"9.3.0-1", ""},
    {"10.0", ""},
    {"-1", ""},                    // compared unsigned: far above every threshold
};

TEST(UpgradeDueStepsTest, AStepRunsWhenThePreviousVersionIsOlderThanItsThreshold) {
  for (const DueCase& c : kDueCases) {
    SCOPED_TRACE(std::string("previous \"") + c.previous + "\"");
    EXPECT_EQ(DueUpgradeSteps(c.previous), ThresholdsFrom(c.first));
    for (const std::string& t : kThresholds)
      EXPECT_EQ(UpgradeStepDue(c.previous, t), *c.first && ThresholdPosition(t) >= ThresholdPosition(c.first)) << t;
  }
  EXPECT_EQ(DueUpgradeSteps("").size(), 35u);
}

// ---- The fixture: an initialised installation -------------------------------------------

constexpr platform::ByteField kHostNameSwitch{1474};
constexpr platform::DoubleField kDate1{31385};
constexpr platform::DoubleField kDate2{31393};

// Reads a field of a settings.cfg file (unscrambled here).
template <typename F>
auto FileField(const std::string& file, const F& field) {
  std::string bytes = testsupport::ReadWholeFile(file);
  std::vector<uint8_t> image(bytes.begin(), bytes.end());
  ScrambleRecord(image.data(), image.size(), 0);
  return field.Get(platform::RecordView(image));
}

// Changes a field of a settings.cfg file in place.
template <typename F, typename V>
void SetFileField(const std::string& file, const F& field, const V& value) {
  std::string bytes = testsupport::ReadWholeFile(file);
  std::vector<uint8_t> image(bytes.begin(), bytes.end());
  ScrambleRecord(image.data(), image.size(), 0);
  ASSERT_TRUE(field.Set(platform::RecordSpan(image), value));
  ScrambleRecord(image.data(), image.size(), 0);
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(image.data()),
                                                               std::streamsize(image.size()));
}

class UpgradeTasksTest : public apitest::ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    unsetenv("TOLVANE_RUNDIR");
    InitInstallation();
    // The conversion request goes to a closed loopback port; id 39 is kept.
    ASSERT_EQ(SetText(39, "127.0.0.1"), 0);
    ASSERT_GE(SetInt(30, uint32_t(testsupport::FreePort()), 2), 0);
    ServerSettings().Set(kHostNameSwitch, uint8_t(1));
    ASSERT_EQ(SaveConfig(), 0);
    ClearCalls();
  }

  std::string Settings() const { return SettingsFile(); }
  static double Today() { return std::floor(platform::NowLocal()); }

  // Makes folder an installation of its own (built-in settings, loaded and
  // saved); the library is then initialised on it.
  static std::string MakeInstallation(const std::string& folder) {
    EXPECT_EQ(Init(folder.c_str()), -4);
    EXPECT_EQ(SaveConfig(), 0);
    EXPECT_EQ(Init(folder.c_str()), 0);
    return NormalizeDirPath(folder, true, true);
  }
};

TEST_F(UpgradeTasksTest, EveryStepSendsItsMessagesInOrderAndARepeatedCallRepeatsThem) {
  ASSERT_EQ(SetInt(146, 4), 0);
  ASSERT_EQ(SaveConfig(), 0);
  ClearCalls();
  EXPECT_TRUE(RunUpgradeTasks("", InstallSys()));
  EXPECT_EQ(Describe(Calls()), Describe(ExpectedCalls("7.1.3")));
  EXPECT_EQ(GetInt(146), 240);

  // Nothing is recorded: the same previous version runs every step again,
  // and the multiplying steps multiply again.
  ClearCalls();
  EXPECT_TRUE(RunUpgradeTasks("", InstallSys()));
  EXPECT_EQ(Describe(Calls()), Describe(ExpectedCalls("7.1.3")));
  EXPECT_EQ(GetInt(146), 240 * 60);
  EXPECT_EQ(FileField(Settings(), platform::Int32Field{7012}), 240 * 60);

  ClearCalls();
  EXPECT_TRUE(RunUpgradeTasks("9.3", InstallSys()));
  EXPECT_EQ(Describe(Calls()), Describe(ExpectedCalls("")));
}

// The multiplying steps compute in 64 bits and stop at the int32 limits.
TEST_F(UpgradeTasksTest, MultiplyingStepsSaturateInsteadOfWrapping) {
  struct Case {
    int32_t in146, in147, in443;
    int64_t out146, out147, out443;
  };
  const Case cases[] = {
      {4, 2, 10, 240, 2880, 10240},
      {35791394, 1491308, 2097151, 2147483640, 2147483520, 2147482624},  // just below the limit
      {35791395, 1491309, 2097152, INT32_MAX, INT32_MAX, INT32_MAX},     // would wrap
      {50000000, 2000000, 3000000, INT32_MAX, INT32_MAX, INT32_MAX},
      {-50000000, -2000000, -3000000, INT32_MIN, INT32_MIN, INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in146);
    ASSERT_EQ(SetInt(146, uint32_t(c.in146)), 0);
    ASSERT_EQ(SetInt(147, uint32_t(c.in147)), 0);
    ASSERT_EQ(SetInt(443, uint32_t(c.in443)), 0);
    ASSERT_EQ(SaveConfig(), 0);
    EXPECT_TRUE(RunUpgradeTasks("8.5.7-4", InstallSys()));
    EXPECT_EQ(FileField(Settings(), platform::Int32Field{7012}), c.out146);
    EXPECT_EQ(FileField(Settings(), platform::Int32Field{7016}), c.out147);
    EXPECT_EQ(FileField(Settings(), platform::Int32Field{28059}), c.out443);
  }
}

TEST_F(UpgradeTasksTest, SettingsStepsChangeTheirFieldsAndSave) {
  ASSERT_EQ(SetText(39, "mail.example.org;other.example.org"), 0);
  ServerSettings().Set(kHostNameSwitch, uint8_t(0));
  ASSERT_EQ(SetInt(72, 9, 1), 0);
  ASSERT_EQ(SetInt(302, 7), 0);
  ServerSettings().Set(kDate1, 0.0);
  ServerSettings().Set(kDate2, 45000.5);
  ASSERT_EQ(SaveConfig(), 0);
  // From 8.3.16 on: 39 is emptied (byte 1474 is 0), then 8.6.9 and 9.3.
  EXPECT_TRUE(RunUpgradeTasks("8.3.15", InstallSys()));
  EXPECT_EQ(FileField(Settings(), platform::ShortStringField{1176, 127}), "");
  EXPECT_EQ(FileField(Settings(), platform::ByteField{1476}), 3);
  EXPECT_EQ(FileField(Settings(), platform::Int32Field{22136}), 1);
  EXPECT_EQ(FileField(Settings(), kDate1), Today());
  EXPECT_EQ(FileField(Settings(), kDate2), 45000.5);

  // With byte 1474 set, id 39 stays.
  ASSERT_EQ(SetText(39, "kept.example.org"), 0);
  ServerSettings().Set(kHostNameSwitch, uint8_t(1));
  ASSERT_EQ(SaveConfig(), 0);
  EXPECT_TRUE(RunUpgradeTasks("8.3.15", InstallSys()));
  EXPECT_EQ(FileField(Settings(), platform::ShortStringField{1176, 127}), "kept.example.org");
  EXPECT_FALSE(DatabaseLibraryLoaded());
}

// ---- A settings record that cannot be loaded or saved ends the run -------------------------

int g_settingsOpenError = 0;
int FailingSettingsOpen(const char* path, int flags, unsigned mode) {
  const std::string p = path;
  if (g_settingsOpenError && p.size() >= 12 && p.compare(p.size() - 12, 12, "settings.cfg") == 0 &&
      (flags & O_ACCMODE) == O_RDONLY) {
    errno = g_settingsOpenError;
    return -1;
  }
  return apitest::g_realOpen(path, flags, mode);
}

std::atomic<int> g_settingsReads{0};
int CountingSettingsOpen(const char* path, int flags, unsigned mode) {
  const std::string p = path;
  if (p.size() >= 12 && p.compare(p.size() - 12, 12, "settings.cfg") == 0 && (flags & O_ACCMODE) == O_RDONLY)
    ++g_settingsReads;
  return apitest::g_realOpen(path, flags, mode);
}

// Six steps work on the settings; the record is read from the file once
// (the check that it reads whole, then the load).
TEST_F(UpgradeTasksTest, TheSettingsAreLoadedOncePerCall) {
  platform::FileSyscallTable().open = CountingSettingsOpen;
  g_settingsReads = 0;
  EXPECT_TRUE(RunUpgradeTasks("", InstallSys()));
  EXPECT_EQ(g_settingsReads.load(), 2);
  // Initialised on the installation, the dates step takes the record as it
  // stands. (Init itself reads the file again when the run above saved it in
  // a later two-second step of the file's time: not counted.)
  ASSERT_EQ(Init(InstallArg().c_str()), 0);
  g_settingsReads = 0;
  EXPECT_TRUE(RunUpgradeTasks("9.1.6", InstallSys()));
  EXPECT_EQ(g_settingsReads.load(), 0);
  platform::FileSyscallTable().open = apitest::CountingOpen;
}

// The run's error: its text, or "" when none was thrown.
std::string RunError(const std::string& previous, const std::string& installDir) {
  try {
    EXPECT_TRUE(RunUpgradeTasks(previous, installDir));
  } catch (const platform::AutomationError& e) {
    EXPECT_EQ(e.code(), platform::E_FAIL);
    return e.what();
  }
  return "";
}

TEST_F(UpgradeTasksTest, AnUnreadableSettingsFileEndsTheRunWithAnError) {
  const std::string before = testsupport::ReadWholeFile(Settings());
  ASSERT_EQ(before.size(), kServerSettingsSize);

  // The file is there but cannot be opened: the loader alone would take it
  // for a new installation and the step would save first-run defaults.
  g_settingsOpenError = EACCES;
  platform::FileSyscallTable().open = FailingSettingsOpen;
  std::string error = RunError("8.3.15", InstallSys());
  g_settingsOpenError = 0;
  platform::FileSyscallTable().open = apitest::CountingOpen;
  EXPECT_NE(error.find("Upgrade step 8.3.16"), std::string::npos) << error;
  EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
  EXPECT_EQ(testsupport::ReadWholeFile(Settings()), before);
  // The run ended there: 8.3.17 and later sent nothing.
  EXPECT_EQ(Describe(Calls()), Describe(ExpectedCalls("")));

  // A folder in its place.
  ClearCalls();
  fs::rename(Settings(), install_.Lx("settings.keep"));
  fs::create_directory(Settings());
  error = RunError("8.5.2-9", InstallSys());
  EXPECT_NE(error.find("Upgrade step 8.5.3"), std::string::npos) << error;
  EXPECT_EQ(Describe(Calls()), Describe(ExpectedCalls("")));
  fs::remove(Settings());

  // Missing: a folder without settings.cfg is not an installation, and none
  // is made.
  ClearCalls();
  error = RunError("8.5.7-4", InstallSys());
  EXPECT_NE(error.find("no settings file"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(Settings()));
  EXPECT_FALSE(fs::exists(install_.Lx("config/webserver.dat")));

  // No folder at all: nothing is loaded from the current folder.
  EXPECT_NE(RunError("8.9.0", "").find("Upgrade step 8.9.0-1: no installation folder"), std::string::npos);
}

TEST_F(UpgradeTasksTest, AFailedSaveEndsTheRunWithAnErrorAndLeavesTheFile) {
  ASSERT_EQ(SetInt(146, 4), 0);
  ASSERT_EQ(SaveConfig(), 0);
  ClearCalls();
  const std::string before = testsupport::ReadWholeFile(Settings());
  apitest::g_failRename = true;
  const std::string error = RunError("8.5.7-4", InstallSys());
  apitest::g_failRename = false;
  EXPECT_NE(error.find("Upgrade step 8.5.7-5: the settings could not be saved"), std::string::npos) << error;
  EXPECT_EQ(testsupport::ReadWholeFile(Settings()), before);
  EXPECT_EQ(Describe(Calls()), Describe(ExpectedCalls("")));

  // The same on the dates step, which saves the record as it stands.
  ClearCalls();
  apitest::g_failRename = true;
  EXPECT_NE(RunError("9.1.6-2", InstallSys()).find("Upgrade step 9.3"), std::string::npos);
  apitest::g_failRename = false;
  EXPECT_EQ(testsupport::ReadWholeFile(Settings()), before);
}

// ---- The dates step works on the installation it was given ------------------------------

TEST_F(UpgradeTasksTest, TheDatesStepLoadsItsInstallationWhenTheProcessIsElsewhere) {
  testsupport::TempDir other("tolvane-upgother");
  const std::string otherDir = MakeInstallation(other.path());
  ASSERT_EQ(SetText(39, "other.example.org"), 0);
  ServerSettings().Set(kDate1, 0.0);
  ServerSettings().Set(kDate2, 0.0);
  ASSERT_EQ(SaveConfig(), 0);
  const std::string otherSettings = other.Lx("config/settings.cfg");

  // The process is initialised on the fixture's installation again.
  ASSERT_EQ(Init(InstallArg().c_str()), 0);
  const std::string mine = testsupport::ReadWholeFile(Settings());
  EXPECT_TRUE(RunUpgradeTasks("9.1.6-2", otherDir));
  EXPECT_EQ(testsupport::ReadWholeFile(Settings()), mine);
  EXPECT_EQ(FileField(otherSettings, kDate1), Today());
  EXPECT_EQ(FileField(otherSettings, kDate2), Today());
  EXPECT_EQ(FileField(otherSettings, platform::ShortStringField{1176, 127}), "other.example.org");

  // A process never initialised holds the built-in record: the dates go
  // into the installation's own record all the same.
  ResetState();
  SetFileField(otherSettings, kDate1, 0.0);
  EXPECT_TRUE(RunUpgradeTasks("9.1.6-2", otherDir));
  EXPECT_EQ(FileField(otherSettings, kDate1), Today());
  EXPECT_EQ(FileField(otherSettings, platform::ShortStringField{1176, 127}), "other.example.org");
  EXPECT_EQ(testsupport::ReadWholeFile(Settings()), mine);
}

// The web step reads and writes the given installation's webserver.dat,
// not the one of the folder the process was initialised on.
TEST_F(UpgradeTasksTest, TheWebStepWorksOnItsInstallationWhenTheProcessIsElsewhere) {
  const char* dat = "<WEB><HOST><NAME>*</NAME></HOST></WEB>";
  install_.Put("config/webserver.dat", dat);
  testsupport::TempDir other("tolvane-upgother");
  const std::string otherDir = MakeInstallation(other.path());
  ASSERT_EQ(SetText(39, "127.0.0.1"), 0);
  ASSERT_GE(SetInt(30, uint32_t(testsupport::FreePort()), 2), 0);
  ASSERT_EQ(SaveConfig(), 0);
  other.Put("config/webserver.dat", dat);

  ASSERT_EQ(Init(InstallArg().c_str()), 0);
  EXPECT_TRUE(RunUpgradeTasks("8.5.6-1", otherDir));
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("config/webserver.dat")), dat);
  EXPECT_NE(testsupport::ReadWholeFile(other.Lx("config/webserver.dat")).find("<EXT>.php</EXT>"), std::string::npos);
}

// ---- The folder moves of 8.5.3 -------------------------------------------------------------

// A tree of files and folders below root, listed as "name" and "name/" lines
// with the files' contents (links listed as "name -> target").
std::string TreeListing(const std::string& root) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) lines.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    else if (it->is_directory()) lines.push_back(rel + "/");
    else lines.push_back(rel + " " + testsupport::ReadWholeFile(it->path().string()));
  }
  std::sort(lines.begin(), lines.end());
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

class UpgradeMoveTest : public UpgradeTasksTest {
protected:
  void PutTree(const std::string& rel) {
    install_.Put(rel + "/a.txt", "first " + rel);
    install_.Put(rel + "/sub/b.txt", "second " + rel);
    fs::create_directories(install_.Lx(rel + "/empty"));
  }
  static std::string Expected(const std::string& rel) {
    return "a.txt first " + rel + "\nempty/\nsub/\nsub/b.txt second " + rel + "\n";
  }
  // Runs the steps from 8.5.3 on.
  void Run() { EXPECT_TRUE(RunUpgradeTasks("8.5.2-9", InstallSys())); }
};

TEST_F(UpgradeMoveTest, TheThreeFoldersMoveWithTheirContents) {
  PutTree("config/remotewatchdog");
  PutTree("config/certs");
  PutTree("mail/forward");
  Run();
  EXPECT_EQ(TreeListing(install_.Lx("config/_remotewatchdog")), Expected("config/remotewatchdog"));
  EXPECT_EQ(TreeListing(install_.Lx("config/_certs")), Expected("config/certs"));
  EXPECT_EQ(TreeListing(install_.Lx("mail/_outgoing")), Expected("mail/forward"));
  for (const char* gone : {"config/remotewatchdog", "config/certs", "mail/forward"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(install_.Lx(gone)))) << gone;
}

TEST_F(UpgradeMoveTest, LinksFilesAndFilledTargetsStayWhereTheyAre) {
  testsupport::TempDir outside("tolvane-upgout");
  outside.Put("secret/key.pem", "outside");
  fs::create_directories(outside.Lx("empty"));
  const std::string outsideBefore = TreeListing(outside.path());

  // certs is a link to a folder elsewhere: not moved (a rename would carry
  // the link along).
  fs::create_directory_symlink(outside.Lx("secret"), install_.Lx("config/certs"));
  // _remotewatchdog is a link: nothing is moved into the folder it names.
  PutTree("config/remotewatchdog");
  fs::create_directory_symlink(outside.Lx("empty"), install_.Lx("config/_remotewatchdog"));
  // _outgoing holds a file: both stay.
  PutTree("mail/forward");
  install_.Put("mail/_outgoing/queued.msg", "queued");
  Run();

  EXPECT_TRUE(fs::is_symlink(install_.Lx("config/certs")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(install_.Lx("config/_certs"))));
  EXPECT_TRUE(fs::is_symlink(install_.Lx("config/_remotewatchdog")));
  EXPECT_EQ(TreeListing(install_.Lx("config/remotewatchdog")), Expected("config/remotewatchdog"));
  EXPECT_EQ(TreeListing(install_.Lx("mail/forward")), Expected("mail/forward"));
  EXPECT_EQ(TreeListing(install_.Lx("mail/_outgoing")), "queued.msg queued\n");
  EXPECT_EQ(TreeListing(outside.path()), outsideBefore);
}

TEST_F(UpgradeMoveTest, AnEmptyTargetFolderIsReplacedAndAFileIsNoFolder) {
  PutTree("config/certs");
  fs::create_directories(install_.Lx("config/_certs"));
  // A dangling link as a target, and a file where a folder should be.
  fs::create_directory_symlink(install_.Lx("nowhere"), install_.Lx("config/_remotewatchdog"));
  PutTree("config/remotewatchdog");
  install_.Put("mail/forward", "a file");
  Run();
  EXPECT_EQ(TreeListing(install_.Lx("config/_certs")), Expected("config/certs"));
  EXPECT_FALSE(fs::exists(install_.Lx("config/certs")));
  EXPECT_TRUE(fs::is_symlink(install_.Lx("config/_remotewatchdog")));
  EXPECT_FALSE(fs::exists(install_.Lx("nowhere")));
  EXPECT_EQ(TreeListing(install_.Lx("config/remotewatchdog")), Expected("config/remotewatchdog"));
  EXPECT_EQ(testsupport::ReadWholeFile(install_.Lx("mail/forward")), "a file");
  EXPECT_FALSE(fs::exists(install_.Lx("mail/_outgoing")));
}

// A mail folder that is not absolute would name a folder of whatever the
// current folder is: its forward folder does not move.
TEST_F(UpgradeMoveTest, ARelativeMailFolderIsLeftAlone) {
  testsupport::TempDir cwd("tolvane-upgcwd");
  cwd.Put("relmail/forward/x.msg", "x");
  ASSERT_EQ(SetText(23, "relmail\\"), 0);
  ASSERT_EQ(SaveConfig(), 0);
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path());
  Run();
  fs::current_path(before);
  EXPECT_EQ(testsupport::ReadWholeFile(cwd.Lx("relmail/forward/x.msg")), "x");
  EXPECT_FALSE(fs::exists(cwd.Lx("relmail/_outgoing")));
}

// ---- The conversion request against a peer that never stops -----------------------------------

// The step's request has a deadline (shortened here to 300 ms) and reads
// its unused reply into memory up to a small bound: against a reply that
// drips or floods without end the run ends, the peer sees the connection
// go long before its own 20 s and after few bytes, and no file ever stands
// in the temporary folder.
TEST_F(UpgradeTasksTest, TheConversionRequestEndsAgainstAPeerThatNeverStops) {
  using upgradetest::EndlessReplyPeer;
  testsupport::TempDir temp("tolvane-upgtmp");
  testsupport::ScopedEnv tmpdir("TMPDIR", temp.path());
  testsupport::ScopedEnv deadline("TOLVANE_UPGRADE_REQUEST_DEADLINE_MS", "300");
  for (EndlessReplyPeer::Kind kind : {EndlessReplyPeer::Kind::Drip, EndlessReplyPeer::Kind::Flood}) {
    SCOPED_TRACE(kind == EndlessReplyPeer::Kind::Drip ? "drip" : "flood");
    EndlessReplyPeer peer(kind, temp.path());
    ASSERT_NE(peer.Port(), 0);
    ASSERT_GE(SetInt(30, uint32_t(peer.Port()), 2), 0);
    ASSERT_EQ(SaveConfig(), 0);
    EXPECT_TRUE(RunUpgradeTasks("8.9.0", InstallSys()));
    peer.Wait();
    EXPECT_EQ(peer.request.substr(0, peer.request.find("\r\n")),
              "GET /admin/tools/convert_imap_rules.html HTTP/1.1");
    EXPECT_TRUE(peer.cutOff) << "the peer gave up first, after " << peer.sent << " bytes";
    EXPECT_LT(peer.sent, int64_t(32) << 20);  // the bound, plus what the sockets' buffers took
    EXPECT_FALSE(peer.fileSeen);
    EXPECT_TRUE(fs::is_empty(temp.path()));
  }
}

// ---- One call at a time -----------------------------------------------------------------------

TEST_F(UpgradeTasksTest, ConcurrentCallsRunOneAfterTheOther) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([this] { RunUpgradeTasks("9.1.5-8", InstallSys()); });
  for (std::thread& t : threads) t.join();
  const std::vector<ServiceCall> one = ExpectedCalls("9.1.6-2");
  std::vector<ServiceCall> three;
  for (int i = 0; i < 3; ++i) three.insert(three.end(), one.begin(), one.end());
  EXPECT_EQ(Describe(Calls()), Describe(three));
}

// ---- ProcessUpgradeTasks of the server object ------------------------------------------------

class UpgradeServerObjectTest : public apiobjecttest::APIObjectTest {};

TEST_F(UpgradeServerObjectTest, ProcessUpgradeTasksAnswersTrueOrTheRunsError) {
  EXPECT_TRUE(Bool("ProcessUpgradeTasks", {apiobjecttest::Str("9.1.5-8")}));
  EXPECT_EQ(Describe(Calls()), Describe(ExpectedCalls("9.1.6-2")));
  EXPECT_EQ(FileField(Inst("config/settings.cfg"), kDate1), std::floor(platform::NowLocal()));

  // A failed save reaches the caller as the member's error.
  apitest::g_failRename = true;
  std::string text;
  const platform::HRESULT hr = TryCall("ProcessUpgradeTasks", {apiobjecttest::Str("9.1.5-8")}, nullptr, &text);
  apitest::g_failRename = false;
  EXPECT_EQ(hr, platform::E_FAIL);
  EXPECT_NE(text.find("Upgrade step 9.3: the settings could not be saved"), std::string::npos) << text;
}

}  // namespace
