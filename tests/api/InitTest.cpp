// The library's life cycle: Init and its fast path, the registry route,
// the -5 rule, SaveConfig, Done and EnsureInit.
#include <unistd.h>

#include <filesystem>

#include "ApiTestSupport.h"
#include "foundation/FileUnit.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Registry.h"

namespace {

using apitest::ApiTest;
using apitest::g_failRename;
using apitest::g_opens;
using apitest::ServiceCall;
namespace fs = std::filesystem;

const std::vector<ServiceCall> kReloadMessages = {
    {'M', 0, 1280, 0, 0}, {'M', 1, 1280, 0, 0}, {'M', 4, 1280, 0, 0}, {'M', 3, 1280, 0, 0}, {'M', 2, 1280, 0, 0}};

// Moves the file's last-write time by the given number of seconds.
void ShiftFileTime(const std::string& path, int seconds) {
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(seconds));
}

using InitLifeCycle = ApiTest;

TEST_F(InitLifeCycle, BeforeInitTheConfigurationExportsAnswerMinusFive) {
  char buf[64];
  int32_t len = sizeof buf;
  EXPECT_EQ(GetConfigSetting(11, buf, &len), -5);
  EXPECT_EQ(len, 64);
  EXPECT_EQ(GetConfigSetting(4096, buf, &len), -5) << "computed identifiers too";
  EXPECT_EQ(SetConfigSetting(11, "x", 1), -5);
  EXPECT_EQ(SpamIndexNow(nullptr), -5);
  EXPECT_EQ(SpamIndexNow("a@b.example"), -5);
  EXPECT_EQ(BackupConfig(install_.Lx("backup.zip").c_str()), -5);
  EXPECT_EQ(RestoreConfig(install_.Lx("backup.zip").c_str(), "pw"), -5);
  EXPECT_TRUE(Calls().empty()) << "nothing is sent before Init";
  EXPECT_FALSE(ConfigurationChanged());

  // The exports without the check.
  EXPECT_EQ(UpdateConfiguration(), 0);
  EXPECT_EQ(ReloadServices(), 0);
  EXPECT_EQ(MailboxConvertMessages(install_.Lx("mail").c_str(), 1, 0), 0);
  uint8_t date[8];
  EXPECT_EQ(SetBufferDate(date, 8, 2024, 2, 29), 0);
  EXPECT_EQ(SaveConfig(), -1) << "no folder to write into yet";
  Done();
}

TEST_F(InitLifeCycle, FolderWithoutSettingsGivesMinusFourAndStaysUninitialised) {
  EXPECT_EQ(Init(InstallArg().c_str()), -4);
  EXPECT_FALSE(LibraryInitialised());
  char buf[8];
  int32_t len = sizeof buf;
  EXPECT_EQ(GetConfigSetting(11, buf, &len), -5);
  // The folders of that Init stay set.
  EXPECT_EQ(GetInstallDir(), InstallSys());
  EXPECT_EQ(GetConfigDir(), InstallSys() + "config\\");
}

TEST_F(InitLifeCycle, SecondInitWithSamePathAndUntouchedFileReadsNothing) {
  InitInstallation();
  platform::TDosDateTime recorded = RecordedSettingsFileTime();
  ASSERT_NE(recorded, 0);
  ASSERT_EQ(recorded, GetSettingsFileTime());
  ASSERT_EQ(SetText(11, "memory.example"), 0);  // changed in memory only

  g_opens = 0;
  EXPECT_EQ(Init(InstallArg().c_str()), 0);
  EXPECT_EQ(g_opens.load(), 0) << "the fast path opens no file";
  EXPECT_EQ(GetText(11), "memory.example") << "nothing reloaded";
  EXPECT_EQ(LastInitPath(), InstallArg());
  EXPECT_EQ(RecordedSettingsFileTime(), recorded);
}

TEST_F(InitLifeCycle, TouchedSettingsFileReloads) {
  InitInstallation();
  ASSERT_EQ(SetText(11, "saved.example"), 0);
  ASSERT_EQ(SaveConfig(), 0);
  ASSERT_EQ(SetText(11, "memory.example"), 0);
  ShiftFileTime(SettingsFile(), 3600);

  g_opens = 0;
  EXPECT_EQ(Init(InstallArg().c_str()), 0);
  EXPECT_GT(g_opens.load(), 0);
  EXPECT_EQ(GetText(11), "saved.example") << "the record was read again";
  EXPECT_EQ(RecordedSettingsFileTime(), GetSettingsFileTime());
}

// The library's own save is no change to reload: an edit made after it
// survives EnsureInit. A change from outside is read again, from the
// installation Init was given, not the host program's folder or the
// registry's.
TEST_F(InitLifeCycle, EnsureInitReloadsOutsideChangesFromTheInstallationItWasGiven) {
  InitInstallation();
  ASSERT_FALSE(fs::exists(platform::HostProgramFolder() + "config/settings.cfg"));
  ASSERT_EQ(SetText(11, "saved.example"), 0);
  ASSERT_EQ(SaveConfig(), 0);
  EXPECT_EQ(RecordedSettingsFileTime(), GetSettingsFileTime());
  ASSERT_EQ(SetText(11, "memory.example"), 0);
  g_opens = 0;
  EXPECT_TRUE(EnsureInit());
  EXPECT_EQ(g_opens.load(), 0) << "nothing read after the library's own save";
  EXPECT_EQ(GetText(11), "memory.example");

  ShiftFileTime(SettingsFile(), 3600);
  EXPECT_TRUE(EnsureInit());
  EXPECT_GT(g_opens.load(), 0) << "the changed file was read again";
  EXPECT_EQ(GetText(266), InstallSys());
  EXPECT_EQ(GetText(11), "saved.example");
  EXPECT_EQ(LastInitPath(), InstallArg());
}

TEST_F(InitLifeCycle, FastPathComparesTheRawPathText) {
  InitInstallation();
  ASSERT_EQ(SetText(11, "memory.example"), 0);
  std::string other = InstallArg() + "/";
  g_opens = 0;
  EXPECT_EQ(Init(other.c_str()), 0);
  EXPECT_GT(g_opens.load(), 0) << "a different text reloads, though it names the same folder";
  EXPECT_EQ(GetText(11), "mail.example.org");
  EXPECT_EQ(GetText(266), InstallSys());
  EXPECT_EQ(LastInitPath(), other);
}

TEST_F(InitLifeCycle, TooLongFolderIsRefusedNotCut) {
  InitInstallation();
  // A name whose first 255 characters would name another folder.
  std::string longName = InstallArg() + "/" + std::string(300, 'a');
  EXPECT_EQ(Init(longName.c_str()), -4);
  // Just too long once "config\" is added.
  std::string edge = "/" + std::string(254 - 7, 'b');
  EXPECT_EQ(Init(edge.c_str()), -4);
  EXPECT_EQ(GetText(266), InstallSys()) << "the folders of the last Init stay";
  EXPECT_EQ(LastInitPath(), InstallArg());
  EXPECT_TRUE(LibraryInitialised());
  // The longest folder that fits is taken.
  std::string fits = "/" + std::string(254 - 8, 'c');
  EXPECT_EQ(Init(fits.c_str()), -4) << "no settings there";
  EXPECT_EQ(GetInstallDir(), platform::ToSystemPath(fits) + "\\");
}

TEST_F(InitLifeCycle, InitTakesTheSettingsLockBeforeTheConfigurationLock) {
  std::vector<std::string> inversions;
  std::mutex mu;
  TLockOrderViolationHandler previous = SetLockOrderViolationHandler([&](const std::string& message) {
    std::lock_guard<std::mutex> g(mu);
    inversions.push_back(message);
  });
  InitInstallation();
  ShiftFileTime(SettingsFile(), 7200);
  EXPECT_EQ(Init(InstallArg().c_str()), 0);
  EXPECT_EQ(SaveConfig(), 0);
  Done();
  SetLockOrderViolationHandler(previous);
  EXPECT_TRUE(inversions.empty()) << inversions.front();
}

TEST_F(InitLifeCycle, RegistryNamesTheInstallation) {
  InitInstallation();
  ResetState();
  ASSERT_EQ(platform::RegSetString(kInstallDirKey, kInstallDirValue, InstallArg()), platform::RegStatus::Ok);
  EXPECT_EQ(Init(nullptr), 0);
  EXPECT_TRUE(LibraryInitialised());
  EXPECT_EQ(GetText(266), InstallSys());
  EXPECT_EQ(LastInitPath(), InstallArg() + "\\") << "the registry value with a trailing backslash";
  // NULL reads as an empty path, so a second Init(NULL) goes to the registry
  // again, and that Init takes the fast path.
  g_opens = 0;
  EXPECT_EQ(Init(nullptr), 0);
  EXPECT_EQ(g_opens.load(), 0);
  EXPECT_EQ(GetText(266), InstallSys());
}

TEST_F(InitLifeCycle, RegistryValueOfAnotherTypeGivesMinusFour) {
  InitInstallation();
  ResetState();
  ASSERT_EQ(platform::RegSetDword(kInstallDirKey, kInstallDirValue, 7), platform::RegStatus::Ok);
  EXPECT_EQ(Init(nullptr), -4);
  EXPECT_FALSE(LibraryInitialised()) << "the flag is left as it was";
  EXPECT_EQ(GetText(11), "<-5>");
}

TEST_F(InitLifeCycle, UnreadableRegistryGivesMinusFour) {
  std::ofstream(registry_.Lx("HKLM.reg")) << "this is not a hive file\n[[[\n";
  EXPECT_EQ(Init(nullptr), -4);
  EXPECT_FALSE(LibraryInitialised());
}

TEST_F(InitLifeCycle, NewInstallationThroughTheRegistry) {
  ASSERT_EQ(platform::RegSetString(kInstallDirKey, kInstallDirValue, InstallArg()), platform::RegStatus::Ok);
  // No settings yet: -4, but the registry route marks the library
  // initialised on the built-in settings and that installation's folders.
  EXPECT_EQ(Init(nullptr), -4);
  EXPECT_TRUE(LibraryInitialised());
  EXPECT_EQ(GetText(11), "mail.example.org");
  EXPECT_EQ(GetText(170), InstallSys() + "config\\");
  EXPECT_EQ(SaveConfig(), 0);
  EXPECT_TRUE(fs::exists(SettingsFile()));
  EXPECT_EQ(Init(nullptr), 0);
  EXPECT_EQ(RecordedSettingsFileTime(), GetSettingsFileTime());
}

// A refused Init leaves the library on the built-in record, whatever was
// loaded before: a save writes nothing of the earlier installation (its
// record, secrets, domain list) into the refused one, but starts it as a
// new installation, which the next Init then loads.
TEST_F(InitLifeCycle, SaveAfterARefusedInitWritesNothingOfTheInstallationBefore) {
  InitInstallation();
  ASSERT_EQ(SetText(11, "first.example"), 0);
  ASSERT_EQ(SetText(466, "backup-secret"), 0);
  TDomainSettings d;
  ASSERT_EQ(AddDomain("first.test", d.bytes.data(), apitest::kDomainSize), 0);  // saves
  const std::string firstSettings = testsupport::ReadWholeFile(SettingsFile());
  ASSERT_EQ(SetText(11, "unsaved.example"), 0);

  testsupport::TempDir other("tolvane-apiother");
  EXPECT_EQ(Init(other.path().c_str()), -4);
  EXPECT_EQ(GetText(11), "mail.example.org");
  EXPECT_EQ(GetText(466), "");
  EXPECT_EQ(GetDomainCount(), 0);
  EXPECT_FALSE(ConfigurationChanged()) << "the edits of the record dropped went with it";
  EXPECT_EQ(SaveConfig(), 0);
  std::string written = testsupport::ReadWholeFile(other.Lx("config/settings.cfg"));
  ASSERT_EQ(written.size(), kServerSettingsSize);
  ScrambleRecord(reinterpret_cast<uint8_t*>(written.data()), written.size(), 0);
  // The built-in record with the folders of that Init.
  TServerSettingsImage builtIn = InitialServerSettingsImage();
  platform::RecordSpan rec(builtIn);
  kSettingsPathSeparator.Set(rec, uint8_t('\\'));
  kSettingsTempDir.Set(rec, other.Sys("temp\\"));
  kSettingsMailDir.Set(rec, other.Sys("mail\\"));
  kSettingsLogsDir.Set(rec, other.Sys("logs\\"));
  EXPECT_TRUE(written == std::string(builtIn.begin(), builtIn.end())) << "the built-in record";
  EXPECT_FALSE(fs::exists(other.Lx("config/domains.cfg")));

  // The new installation is loaded by the next Init; the first is as it was.
  EXPECT_EQ(Init(other.path().c_str()), 0);
  EXPECT_EQ(GetInt(27, 2), 25) << "the defaults of a load";
  EXPECT_EQ(GetDomainCount(), 0);
  EXPECT_EQ(testsupport::ReadWholeFile(SettingsFile()), firstSettings);
  EXPECT_EQ(Init(InstallArg().c_str()), 0);
  EXPECT_EQ(GetText(11), "first.example");
  EXPECT_EQ(GetText(466), "backup-secret");
  EXPECT_EQ(GetDomainCount(), 1);
}

// The same for an Init with an empty path, refused on the host program's
// folder (which the test leaves unwritten): the record and domain list of
// the installation before are gone from memory.
TEST_F(InitLifeCycle, RefusedInitOnTheHostFolderDropsTheRecordBefore) {
  InitInstallation();
  ASSERT_FALSE(fs::exists(platform::HostProgramFolder() + "config/settings.cfg"));
  ASSERT_EQ(SetText(466, "backup-secret"), 0);
  TDomainSettings d;
  ASSERT_EQ(AddDomain("first.test", d.bytes.data(), apitest::kDomainSize), 0);
  EXPECT_EQ(Init(""), -4);
  EXPECT_EQ(GetText(170), platform::ToSystemPath(platform::HostProgramFolder()) + "config\\");
  EXPECT_EQ(GetText(466), "");
  EXPECT_EQ(GetText(11), "mail.example.org");
  EXPECT_EQ(GetDomainCount(), 0);
}

// A refused Init on the installation the record came from (its file
// removed meanwhile) keeps the record, and with it edits made on this
// installation: a save puts it back.
TEST_F(InitLifeCycle, RefusedInitOnTheSameInstallationKeepsItsRecord) {
  InitInstallation();
  ASSERT_EQ(SetText(11, "kept.example"), 0);
  ASSERT_TRUE(fs::remove(SettingsFile()));
  EXPECT_EQ(Init(InstallArg().c_str()), -4);
  EXPECT_EQ(GetText(11), "kept.example");
  EXPECT_EQ(SaveConfig(), 0);
  ResetState();
  ASSERT_EQ(Init(InstallArg().c_str()), 0);
  EXPECT_EQ(GetText(11), "kept.example");
}

// The first save of a new installation writes a record that no load gave:
// it lacks what a load adds, so the next Init (and EnsureInit) reads the
// file instead of answering from the fast path.
TEST_F(InitLifeCycle, FirstSaveOfANewInstallationIsLoadedByTheNextInit) {
  ASSERT_EQ(platform::RegSetString(kInstallDirKey, kInstallDirValue, InstallArg()), platform::RegStatus::Ok);
  EXPECT_EQ(Init(nullptr), -4);
  EXPECT_EQ(GetInt(27, 2), 0) << "no load yet";
  EXPECT_TRUE(EnsureInit()) << "no file and no load: nothing to read";
  ASSERT_EQ(SaveConfig(), 0);
  g_opens = 0;
  EXPECT_EQ(Init(nullptr), 0);
  EXPECT_GT(g_opens.load(), 0);
  EXPECT_EQ(GetInt(27, 2), 25);
  g_opens = 0;
  EXPECT_EQ(Init(nullptr), 0);
  EXPECT_EQ(g_opens.load(), 0) << "loaded and untouched: the fast path again";

  // EnsureInit after such a save reads the file too.
  ResetState();
  EXPECT_EQ(Init(nullptr), 0);
  testsupport::TempDir fresh("tolvane-apifresh");
  ASSERT_EQ(platform::RegSetString(kInstallDirKey, kInstallDirValue, fresh.path()), platform::RegStatus::Ok);
  EXPECT_EQ(Init(nullptr), -4);
  ASSERT_EQ(SaveConfig(), 0);
  EXPECT_TRUE(EnsureInit());
  EXPECT_EQ(GetInt(27, 2), 25);
  EXPECT_EQ(GetText(266), platform::ToSystemPath(fresh.path()) + "\\");
}

TEST_F(InitLifeCycle, WithoutRegistryValueTheHostProgramFolderIsTried) {
  std::string host = platform::ToSystemPath(platform::HostProgramFolder());
  ASSERT_FALSE(fs::exists(platform::HostProgramFolder() + "config/settings.cfg"));
  EXPECT_EQ(Init(nullptr), -4);
  EXPECT_TRUE(LibraryInitialised()) << "set whatever Init answered";
  EXPECT_EQ(GetText(266), host);
  EXPECT_EQ(LastInitPath(), "");
}

TEST_F(InitLifeCycle, EnsureInitUsesTheRegistryWhenTheHostFolderIsNoInstallation) {
  InitInstallation();
  ResetState();
  EXPECT_FALSE(EnsureInit()) << "neither the host folder nor the registry names an installation";
  ResetState();
  ASSERT_EQ(platform::RegSetString(kInstallDirKey, kInstallDirValue, InstallArg()), platform::RegStatus::Ok);
  EXPECT_TRUE(EnsureInit());
  EXPECT_EQ(GetText(266), InstallSys());
  g_opens = 0;
  EXPECT_TRUE(EnsureInit());
  EXPECT_EQ(g_opens.load(), 0) << "initialised and untouched: at once";
}

TEST_F(InitLifeCycle, SaveConfigBeforeAnyInitWritesNothing) {
  testsupport::TempDir cwd("tolvane-apicwd");
  std::string previous = fs::current_path().string();
  ASSERT_EQ(chdir(cwd.path().c_str()), 0);
  int32_t result = SaveConfig();
  ASSERT_EQ(chdir(previous.c_str()), 0);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(fs::is_empty(cwd.path())) << "nothing written into the current folder";
  EXPECT_TRUE(Calls().empty());
}

TEST_F(InitLifeCycle, FailedSaveAnswersMinusOneAndKeepsTheOldFile) {
  InitInstallation();
  std::string before = testsupport::ReadWholeFile(SettingsFile());
  ASSERT_EQ(before.size(), kServerSettingsSize);
  ASSERT_EQ(SetText(11, "lost.example"), 0);
  g_failRename = true;
  EXPECT_EQ(SaveConfig(), -1);
  g_failRename = false;
  EXPECT_EQ(testsupport::ReadWholeFile(SettingsFile()), before);
  for (const auto& entry : fs::directory_iterator(install_.Lx("config")))
    EXPECT_EQ(entry.path().filename(), "settings.cfg") << "no temporary file left behind";
  EXPECT_EQ(Calls(), kReloadMessages) << "the services are told in any case";
}

TEST_F(InitLifeCycle, SaveConfigWritesAndTellsTheServicesInOrder) {
  InitInstallation();
  ASSERT_EQ(SetText(11, "saved.example"), 0);
  ASSERT_TRUE(ConfigurationChanged());
  EXPECT_EQ(SaveConfig(), 0);
  EXPECT_FALSE(ConfigurationChanged());
  EXPECT_EQ(Calls(), kReloadMessages);

  ResetState();
  ASSERT_EQ(Init(InstallArg().c_str()), 0);
  EXPECT_EQ(GetText(11), "saved.example");
}

TEST_F(InitLifeCycle, TouchOnlySaveKeepsTheRecordAndSendsNothing) {
  InitInstallation();
  std::string before = testsupport::ReadWholeFile(SettingsFile());
  ShiftFileTime(SettingsFile(), -7200);
  platform::TDosDateTime old = GetSettingsFileTime();
  ASSERT_EQ(SetText(11, "not.saved.example"), 0);
  EXPECT_EQ(SaveConfigAndNotify(false, true), 0);
  EXPECT_EQ(testsupport::ReadWholeFile(SettingsFile()), before);
  EXPECT_NE(GetSettingsFileTime(), old);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(InitLifeCycle, DoneSavesOnlyChangedSettings) {
  InitInstallation();
  ShiftFileTime(SettingsFile(), -7200);
  platform::TDosDateTime old = GetSettingsFileTime();
  Done();
  EXPECT_EQ(GetSettingsFileTime(), old) << "nothing changed, nothing written";
  EXPECT_TRUE(Calls().empty());

  ASSERT_EQ(SetText(11, "done.example"), 0);
  Done();
  EXPECT_NE(GetSettingsFileTime(), old);
  EXPECT_EQ(Calls(), kReloadMessages);
  EXPECT_TRUE(LibraryInitialised()) << "the library stays initialised";
  ResetState();
  ASSERT_EQ(Init(InstallArg().c_str()), 0);
  EXPECT_EQ(GetText(11), "done.example");
}

TEST_F(InitLifeCycle, DomainLookupFindsNothingWithoutADomainList) {
  InitInstallation();
  EXPECT_EQ(FindDomainIndexByName("example.org"), -1);
  EXPECT_EQ(FindDomainIndexByName(nullptr), -1);
}

}  // namespace
