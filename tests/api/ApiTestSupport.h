// A fixture for the export tests: a fresh library state (not initialised,
// built-in settings, no folders, neutral neighbour hooks), a registry of its
// own, a recorder of the service messages and commands the library sends,
// and a counter of the files the file layer opens.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/apishared.h"
#include "api/apivariables.h"
#include "core/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "core/PipeUnit.h"
#include "core/RemoteAccountUnit.h"
#include "core/StructureUnit.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"

namespace apitest {

struct ServiceCall {
  char kind;
  int32_t service, msg, wparam, lparam;
  bool operator==(const ServiceCall&) const = default;
};

// The record sizes as the exports take them.
inline constexpr int32_t kUserSize = int32_t(kUserSettingsSize);
inline constexpr int32_t kDomainSize = int32_t(kDomainSettingsSize);
inline constexpr int32_t kRASize = int32_t(kRemoteAccountSize);

inline std::atomic<int> g_opens{0};
inline std::atomic<bool> g_failRename{false};

// The strings in their sorted order.
inline std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The file layer's own calls, put back in front of the test's wrappers.
using OpenFn = int (*)(const char*, int, unsigned);
using RenameFn = int (*)(const char*, const char*);
inline OpenFn g_realOpen = nullptr;
inline RenameFn g_realRename = nullptr;

// Counts every file the file layer opens.
inline int CountingOpen(const char* path, int flags, unsigned mode) {
  ++g_opens;
  return g_realOpen(path, flags, mode);
}

// Fails every rename while g_failRename is set.
inline int FailingRename(const char* from, const char* to) {
  if (g_failRename) {
    errno = EIO;
    return -1;
  }
  return g_realRename(from, to);
}

class ApiTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(registry_.path().empty());
    ASSERT_FALSE(install_.path().empty());
    setenv("TOLVANE_REGISTRY", registry_.path().c_str(), 1);
    ResetState();
    g_realOpen = platform::FileSyscallTable().open;
    g_realRename = platform::FileSyscallTable().rename;
    platform::FileSyscallTable().open = CountingOpen;
    platform::FileSyscallTable().rename = FailingRename;
    SetServiceCallObserverForTest([this](char kind, int32_t service, int32_t msg, int32_t wparam, int32_t lparam) {
      std::lock_guard<std::mutex> g(callsMu_);
      calls_.push_back({kind, service, msg, wparam, lparam});
    });
  }

  void TearDown() override {
    SetServiceCallObserverForTest(nullptr);
    platform::ResetFileSyscalls();
    g_failRename = false;
    ResetState();
    unsetenv("TOLVANE_REGISTRY");
  }

  // The library as freshly loaded.
  static void ResetState() {
    ResetApiStateForTest();
    ResetNeighbourHooks();
    ResetPathOverrides();
    SetInstallDir("");
    SetConfigDir("");
    ServerSettings().Replace(InitialServerSettingsImage().data(), kServerSettingsSize);
    SetDomainListImageForTest("", false);
  }

  // The installation folder as the library names it: "\" separators and a
  // trailing "\".
  std::string InstallSys() const { return install_.Sys(""); }
  std::string InstallArg() const { return install_.path(); }
  std::string SettingsFile() const { return install_.Lx("config/settings.cfg"); }

  // Makes the temporary folder an installation with the built-in settings
  // and initialises the library on it.
  void InitInstallation() {
    ASSERT_EQ(Init(InstallArg().c_str()), -4);
    ASSERT_EQ(SaveConfig(), 0);
    ASSERT_EQ(Init(InstallArg().c_str()), 0);
    ClearCalls();
  }

  std::vector<ServiceCall> Calls() {
    std::lock_guard<std::mutex> g(callsMu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> g(callsMu_);
    calls_.clear();
  }

  // Reads a setting as a string (or the negative result as text).
  static std::string GetText(int32_t id, int32_t size = 1024) {
    std::string buf(size_t(size), '\0');
    int32_t len = size;
    int32_t r = GetConfigSetting(id, buf.data(), &len);
    if (r < 0) {
      std::string code = std::to_string(r);
      code.insert(code.begin(), '<');
      code.push_back('>');
      return code;
    }
    return buf.substr(0, size_t(r));
  }
  static int32_t SetText(int32_t id, const std::string& text) {
    return SetConfigSetting(id, text.data(), int32_t(text.size()));
  }
  // Reads a setting as an integer of the given width; the result of the
  // call goes to *result.
  static int64_t GetInt(int32_t id, int32_t width = 4, int32_t* result = nullptr) {
    uint8_t buf[8] = {};
    int32_t len = width;
    int32_t r = GetConfigSetting(id, buf, &len);
    if (result) *result = r;
    if (r < 0) return r;
    uint32_t v = 0;
    for (int i = 0; i < r; ++i) v |= uint32_t(buf[i]) << (8 * i);
    return v;
  }
  static int32_t SetInt(int32_t id, uint32_t value, int32_t width = 4) {
    uint8_t buf[4];
    for (int i = 0; i < 4; ++i) buf[i] = uint8_t(value >> (8 * i));
    return SetConfigSetting(id, buf, width);
  }

  testsupport::TempDir registry_{"tolvane-apireg"};
  testsupport::TempDir install_{"tolvane-apiinst"};
  std::mutex callsMu_;
  std::vector<ServiceCall> calls_;
};

// The property-name table forgotten around each test, and an installation
// one level down, so that the table's candidate (c), "..\api\", stays
// inside the temporary folder: <tmp>/inst/ is the installation.
class PropertyTableTest : public ApiTest {
public:
  // The constants file this build generated.
  static std::string GeneratedConstants() { return testsupport::BuildDir() + "/lib/api/c/apiconst.h"; }

protected:
  void SetUp() override {
    ApiTest::SetUp();
    ResetAPIVariablesForTest();
  }
  void TearDown() override {
    ResetAPIVariablesForTest();
    ApiTest::TearDown();
  }
  void InitNested() {
    const std::string inst = install_.Lx("inst");
    ASSERT_EQ(Init(inst.c_str()), -4);
    ASSERT_EQ(SaveConfig(), 0);
    ASSERT_EQ(Init(inst.c_str()), 0);
  }
};

}  // namespace apitest
