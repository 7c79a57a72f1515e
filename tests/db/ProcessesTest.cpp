// Several processes adding accounts to one domain of the database while
// this one deletes from it: nothing is lost, and the indexes stay dense.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/AccountRecord.h"
#include "core/CommandUnit.h"
#include "core/DatabaseBackEnd.h"
#include "core/StructureUnit.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kConnection = "directory.db;;;;7";
constexpr int kChildren = 4;
constexpr int kPerChild = 25;
constexpr int kBefore = 40;
constexpr int kDeletes = 20;

TDBUserSettings AccountWithAlias(const std::string& alias) {
  TDBUserSettings r;
  std::memset(r.bytes, 0, sizeof r.bytes);
  TUserSettings::kAliases.Set(platform::RecordSpan(r.bytes, sizeof r.bytes), alias);
  return r;
}

std::string AliasOf(const TDBUserSettings& r) {
  return TUserSettings::kAliases.Get(platform::RecordView(r.bytes, sizeof r.bytes));
}

// Binds lib/db.so, copied into the installation folder (by the parent
// only: a library file must not be rewritten while a process has it
// loaded), to its database.
bool Bind(const std::string& install, bool copy) {
  std::error_code ec;
  if (copy) fs::copy_file(testsupport::BuildDir() + "/lib/db.so", install + "/db.so", ec);
  SetInstallDir(platform::ToSystemPath(install + "/"));
  return !ec && LoadDatabaseLibrary() && CallDBSetConnection(kConnection) &&
         CallDBLoadConfig(platform::ToSystemPath(install + "/").c_str());
}

TEST(DatabaseProcesses, ConcurrentAddsAndDeletesLoseNothing) {
  // The processes take turns at the file's lock; on a busy machine a turn
  // can take seconds, so all of them (the children inherit this) wait as
  // long as the back end allows.
  testsupport::ScopedEnv patient("TOLVANE_DB_BUSY_TIMEOUT_MS", "60000");
  testsupport::TempDir install("tolvane-dbproc");
  ASSERT_TRUE(Bind(install.path(), true));
  ASSERT_TRUE(CallDBAddDomain("a.test"));
  for (int i = 0; i < kBefore; ++i) {
    int32_t index = -1;
    TDBUserSettings r = AccountWithAlias("old" + std::to_string(i));
    ASSERT_TRUE(CallDBSaveUsers("a.test", &r, &index));
    ASSERT_EQ(index, i);
  }

  std::vector<std::unique_ptr<platform::ChildProcess>> children;
  for (int c = 0; c < kChildren; ++c) {
    platform::ProcessOptions o;
    o.argv = {platform::HostProgramPath(), "--gtest_also_run_disabled_tests",
              "--gtest_filter=DatabaseProcessesChild.DISABLED_AddsAccounts"};
    // Children take this environment as it is when they start.
    setenv("TOLVANE_DBTEST_INSTALL", install.path().c_str(), 1);
    setenv("TOLVANE_DBTEST_CHILD", std::to_string(c).c_str(), 1);
    children.push_back(std::make_unique<platform::ChildProcess>());
    ASSERT_TRUE(children.back()->Start(o));
  }
  unsetenv("TOLVANE_DBTEST_INSTALL");
  unsetenv("TOLVANE_DBTEST_CHILD");
  // Meanwhile the first account goes, again and again.
  int deleted = 0;
  for (int i = 0; i < kDeletes; ++i) deleted += CallDBDeleteUsers("a.test", 0) ? 1 : 0;
  EXPECT_EQ(deleted, kDeletes);
  for (auto& child : children) {
    int code = -1;
    ASSERT_TRUE(child->Wait(120000, code));
    EXPECT_EQ(code, 0);
  }

  TDBUserSettings r;
  const int32_t count = CallDBGetUsers("a.test", &r, -1);
  ASSERT_EQ(count, kBefore + kChildren * kPerChild - kDeletes);
  std::set<std::string> aliases;
  for (int32_t i = 0; i < count; ++i) {
    ASSERT_EQ(CallDBGetUsers("a.test", &r, i), count);
    EXPECT_TRUE(aliases.insert(AliasOf(r)).second) << "twice: " << AliasOf(r);
    EXPECT_EQ(CallDBGetUsersIndex("a.test", AliasOf(r).c_str()), i);
  }
  for (int c = 0; c < kChildren; ++c)
    for (int i = 0; i < kPerChild; ++i)
      EXPECT_TRUE(aliases.count("p" + std::to_string(c) + "-" + std::to_string(i))) << c << " " << i;
  UnloadDatabaseLibrary();
  SetInstallDir("");
}

// Runs only as a child of ConcurrentAddsAndDeletesLoseNothing.
TEST(DatabaseProcessesChild, DISABLED_AddsAccounts) {
  const char* install = std::getenv("TOLVANE_DBTEST_INSTALL");
  const char* child = std::getenv("TOLVANE_DBTEST_CHILD");
  if (!install || !child) GTEST_SKIP() << "runs as a child of DatabaseProcesses.ConcurrentAddsAndDeletesLoseNothing";
  ASSERT_TRUE(Bind(install, false));
  for (int i = 0; i < kPerChild; ++i) {
    int32_t index = -1;
    TDBUserSettings r = AccountWithAlias("p" + std::string(child) + "-" + std::to_string(i));
    ASSERT_TRUE(CallDBSaveUsers("a.test", &r, &index)) << i;
  }
  UnloadDatabaseLibrary();
}

}  // namespace
