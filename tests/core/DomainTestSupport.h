// A fixture for the domain store tests: an installation in a temporary
// folder (config\ and mail\), a settings record that runs on every
// processor and logs inside the folder, and helpers that write settings.cfg,
// domains.cfg and domain records the way the server stores them.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/CommandUnit.h"
#include "core/DatabaseBackEnd.h"
#include "core/DomainUnit.h"
#include "core/NeighbourHooks.h"
#include "core/StructureUnit.h"
#include "platform/FileSystem.h"
#include "platform/Record.h"
#include "support/TestSupport.h"

namespace domaintest {

namespace fs = std::filesystem;

// Settings fields the tests set.
constexpr platform::BoolField kDomainLiterals{155};
constexpr platform::ByteField kGroupwareSwitch{162};
constexpr platform::ShortStringField kMailDir{512, 255};
constexpr platform::ShortStringField kLogDir{768, 255};
constexpr platform::BoolField kFirstCpuOnly{1542};
constexpr platform::BoolField kFullAddressLoginsOnly{3631};
constexpr platform::ByteField kStorageMode{3633};
constexpr platform::ByteField kListWidthMarker{7001};
constexpr platform::Int32Field kDomainCount{7020};
constexpr platform::BoolField kCachesOff{26966};
constexpr platform::Int32Field kCacheLimit{26975};
constexpr platform::ByteField kFolderCacheMode{28056};

// One 96-byte list entry.
inline std::string Item(const std::string& name, uint8_t flag = 0) {
  std::string item(kDomainListItemSize, '\0');
  const size_t n = std::min<size_t>(name.size(), 95);
  item[0] = char(n);
  std::memcpy(&item[1], name.data(), n);
  if (flag) item[95] = char(flag);
  return item;
}

inline std::string Items(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += Item(n);
  return out;
}

inline std::string Scrambled(std::string bytes, size_t phase = 0) {
  ScrambleRecord(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), phase);
  return bytes;
}

inline std::string RecordBytes(const TDomainSettings& d) {
  return std::string(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size());
}

class DomainStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    fs::create_directories(dir.Lx("config"));
    fs::create_directories(dir.Lx("mail"));
    SetInstallDir(dir.Sys(""));
    SetConfigDir(dir.Sys("config/"));
    ResetPathOverrides();
    ResetNeighbourHooks();
    SetDomainListImageForTest("", false);
    ClearDomainCacheForTest();
    image = BaseImage();
    ServerSettings().Replace(image.data(), kServerSettingsSize);
  }

  void TearDown() override {
    platform::ResetFileSyscalls();
    if (DatabaseLibraryLoaded()) UnloadDatabaseLibrary();
    for (const char* v : {"TOLVANE_FAKEDB_LOG", "TOLVANE_FAKEDB_DOMAINS", "TOLVANE_FAKEDB_RESULT_DBGetDomain",
                          "TOLVANE_RUNDIR"})
      unsetenv(v);
    SetDomainListImageForTest("", false);
    ResetNeighbourHooks();
    ResetPathOverrides();
    ServerSettings().Replace(InitialServerSettingsImage().data(), kServerSettingsSize);
    SetInstallDir("");
    SetConfigDir("");
  }

  // The built-in record, on every processor, logs and mail in the folder.
  TServerSettingsImage BaseImage() const {
    TServerSettingsImage base = InitialServerSettingsImage();
    platform::RecordSpan rec(base);
    kFirstCpuOnly.Set(rec, false);
    kLogDir.Set(rec, dir.Sys("logs/"));
    kMailDir.Set(rec, dir.Sys("mail/"));
    kFolderCacheMode.Set(rec, 1);  // folder sizes always scanned
    return base;
  }

  platform::RecordSpan Rec() { return platform::RecordSpan(image); }

  // settings.cfg: the first length bytes of the image, then tail, all
  // scrambled from phase 0 as the server stores the file.
  void WriteSettings(size_t length = kServerSettingsSize, const std::string& tail = "") {
    std::string bytes(reinterpret_cast<const char*>(image.data()), std::min(length, kServerSettingsSize));
    bytes += tail;
    dir.Put("config/settings.cfg", Scrambled(bytes));
  }

  // The settings loader with its domain list and cache step.
  void Load() { LoadServerSettings(true, false, true); }

  // An installation with these domains (count in settings.cfg, domains.cfg),
  // loaded.
  void Install(const std::vector<std::string>& names) {
    kDomainCount.Set(Rec(), int32_t(names.size()));
    WriteSettings();
    dir.Put("config/domains.cfg", Items(names));
    Load();
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (int32_t i = 0; i < DomainCount(); ++i) names.push_back(GetDomainNameByIndex(i));
    return names;
  }

  // A domain record file as the server writes it. Each gets a modification
  // time of its own: file times are taken from a coarse clock, and two
  // writes of the same size within one tick would look alike.
  void PutRecord(const std::string& domain, const TDomainSettings& d, size_t length = kDomainSettingsSize) {
    const std::string rel = "config/" + domain + "/domain.cfg";
    dir.Put(rel, Scrambled(RecordBytes(d)).substr(0, length));
    fs::last_write_time(dir.Lx(rel), fs::file_time_type::clock::now() + std::chrono::milliseconds(++writes_));
  }

  // Copies the fake back end into the installation and loads it.
  void UseFakeBackEnd(const std::string& domains) {
    fs::copy_file(testsupport::BuildDir() + "/fakes/db.so", dir.Lx("db.so"),
                  fs::copy_options::overwrite_existing);
    setenv("TOLVANE_FAKEDB_LOG", dir.Lx("db.log").c_str(), 1);
    setenv("TOLVANE_FAKEDB_DOMAINS", domains.c_str(), 1);
    ASSERT_TRUE(LoadDatabaseLibrary());
  }

  // The back-end calls logged so far whose name is one of those given.
  std::vector<std::string> BackEndCalls(const std::vector<std::string>& only) const {
    std::vector<std::string> out;
    std::string log = testsupport::ReadWholeFile(dir.Lx("db.log"));
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(start, end - start);
      for (const std::string& name : only)
        if (line.compare(0, name.size() + 1, name + "\t") == 0 || line == name) out.push_back(line);
      start = end + 1;
    }
    return out;
  }

  testsupport::TempDir dir{"tolvane-domains"};
  TServerSettingsImage image{};
  int writes_ = 0;
};

}  // namespace domaintest
