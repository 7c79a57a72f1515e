// Start modes of the settings record and the installed hosts' Start values
// in the registry store: only a mode changed since the last load or save
// reaches the store, when the settings are saved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "platform/Record.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"

namespace {

std::string Key(const std::string& host) { return std::string(kServicesRegistryKey) + "\\" + host; }

// Offsets of the start-mode bytes, by service number.
size_t ModeOffset(int32_t service) {
  switch (service) {
    case kServiceSMTP: return 31625;
    case kServicePOP3: return 31626;
    case kServiceControl: return 31627;
    case kServiceIM: return 31628;
    default: return 31629;  // GroupWare
  }
}

class StartModeTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_FALSE(registry_.path().empty());
    setenv("TOLVANE_REGISTRY", registry_.path().c_str(), 1);
    std::filesystem::create_directories(dir_.Lx("config"));
    SetInstallDir(dir_.Sys(""));
    SetConfigDir(dir_.Sys("config/"));
    ResetRecord();
    // SMTP, POP3, IM and GroupWare are installed; Control is not.
    for (const char* host : {"HalvorenSMTP", "HalvorenPOP3", "HalvorenIM", "HalvorenCalendar"}) {
      ASSERT_EQ(platform::RegSetString(Key(host), "ImagePath", "/usr/bin/true"), platform::RegStatus::Ok);
      ASSERT_EQ(platform::RegSetDword(Key(host), "Start", 2), platform::RegStatus::Ok);
    }
    // A settings file with every mode 0, loaded: the modes are remembered.
    ASSERT_TRUE(SaveServerSettings(true, false));
    ASSERT_TRUE(LoadServerSettings(true, true, false));
  }

  void TearDown() override {
    ServerSettings().Replace(InitialServerSettingsImage().data(), kServerSettingsSize);
    RememberServiceStartModes();
    SetInstallDir("");
    SetConfigDir("");
    unsetenv("TOLVANE_REGISTRY");
  }

  void ResetRecord() {
    ServerSettings().Replace(InitialServerSettingsImage().data(), kServerSettingsSize);
    ServerSettings().Set(platform::BoolField{1542}, false);
    ServerSettings().Set(platform::ShortStringField{768, 255}, dir_.Sys("logs/"));
  }

  static void SetMode(int32_t service, uint8_t mode) {
    ServerSettings().Set(platform::ByteField{ModeOffset(service)}, mode);
  }

  static int64_t Start(const std::string& host) {
    uint32_t v = 0;
    if (platform::RegGetDword(Key(host), "Start", v) != platform::RegStatus::Ok) return -1;
    return v;
  }

  testsupport::TempDir dir_{"tolvane-modes"};
  testsupport::TempDir registry_{"tolvane-modereg"};
};

TEST_F(StartModeTest, ChangedModesReachTheStoreWhenSaved) {
  SetMode(kServiceSMTP, 1);
  SetMode(kServiceIM, 1);
  SetMode(kServiceControl, 1);  // not installed: nothing to change
  // A hand-made value of an unchanged mode stays as it is.
  ASSERT_EQ(platform::RegSetDword(Key("HalvorenPOP3"), "Start", 4), platform::RegStatus::Ok);
  EXPECT_EQ(Start("HalvorenSMTP"), 2);  // not before the save
  ASSERT_TRUE(SaveServerSettings(true, false));
  EXPECT_EQ(Start("HalvorenSMTP"), 3);
  EXPECT_EQ(Start("HalvorenIM"), 3);
  EXPECT_EQ(Start("HalvorenPOP3"), 4);
  EXPECT_EQ(Start("HalvorenCalendar"), 2);
  EXPECT_FALSE(platform::RegKeyExists(Key("HalvorenControl")));

  // Saved again without a change: nothing is applied again.
  ASSERT_EQ(platform::RegSetDword(Key("HalvorenSMTP"), "Start", 2), platform::RegStatus::Ok);
  ASSERT_TRUE(SaveServerSettings(true, false));
  EXPECT_EQ(Start("HalvorenSMTP"), 2);

  // Back to automatic; any mode other than 1 is automatic.
  SetMode(kServiceIM, 0);
  SetMode(kServiceGroupWare, 7);
  ASSERT_TRUE(SaveServerSettings(true, false));
  EXPECT_EQ(Start("HalvorenIM"), 2);
  EXPECT_EQ(Start("HalvorenCalendar"), 2);
  SetMode(kServiceGroupWare, 1);
  ASSERT_TRUE(SaveServerSettings(true, false));
  EXPECT_EQ(Start("HalvorenCalendar"), 3);
}

TEST_F(StartModeTest, ALoadRemembersTheModesItFinds) {
  // The file says on demand, the store says automatic: the load changes
  // nothing, and a save of what was loaded applies nothing.
  TServerSettingsImage image = ServerSettings().Snapshot();
  image[31625] = 1;
  ScrambleRecord(image.data(), image.size(), 0);
  dir_.Put("config/settings.cfg", std::string(reinterpret_cast<const char*>(image.data()), image.size()));
  ASSERT_TRUE(LoadServerSettings(true, true, false));
  EXPECT_EQ(ServerSettings().Get(platform::ByteField{31625}), 1);
  EXPECT_EQ(Start("HalvorenSMTP"), 2);
  ASSERT_TRUE(SaveServerSettings(true, false));
  EXPECT_EQ(Start("HalvorenSMTP"), 2);
}

TEST_F(StartModeTest, StartTypeOfOneHost) {
  EXPECT_TRUE(SetServerServiceStartType(kServiceIMAP, 1));  // the POP3 host
  EXPECT_EQ(Start("HalvorenPOP3"), 3);
  EXPECT_TRUE(SetServerServiceStartType(kServicePOP3, 0));
  EXPECT_EQ(Start("HalvorenPOP3"), 2);
  EXPECT_FALSE(SetServerServiceStartType(kServiceControl, 1));
  EXPECT_FALSE(platform::RegKeyExists(Key("HalvorenControl")));
  EXPECT_FALSE(SetServerServiceStartType(5, 1));
  // The image and other values are kept.
  std::string image;
  ASSERT_EQ(platform::RegGetString(Key("HalvorenPOP3"), "ImagePath", image), platform::RegStatus::Ok);
  EXPECT_EQ(image, "/usr/bin/true");
}

// Saves from several threads: a change is applied once, and the remembered
// modes stay consistent, so a later hand-made value is not overwritten.
TEST_F(StartModeTest, ConcurrentSavesApplyAChangeOnce) {
  SetMode(kServiceSMTP, 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([] {
      for (int j = 0; j < 20; ++j) ApplyServiceStartModes();
    });
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([] {
      for (int j = 0; j < 20; ++j) RememberServiceStartModes();
    });
  for (std::thread& t : threads) t.join();
  ApplyServiceStartModes();
  // Either an apply or a remember saw the change first; in both cases the
  // remembered value is now 1 and nothing more is applied.
  ASSERT_EQ(platform::RegSetDword(Key("HalvorenSMTP"), "Start", 4), platform::RegStatus::Ok);
  ApplyServiceStartModes();
  EXPECT_EQ(Start("HalvorenSMTP"), 4);
}

}  // namespace
