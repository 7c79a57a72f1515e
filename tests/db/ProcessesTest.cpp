// Several processes adding accounts to one domain of the database while
// this one deletes from it: nothing is lost, and the indexes stay dense.
// Then the same on the test program's MariaDB server with two processes as
// two hosts (each its own installation folder) that both add and delete.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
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
#include "support/MariaDBServer.h"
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
// loaded), to a database.
bool Bind(const std::string& install, bool copy, const std::string& connection = kConnection) {
  std::error_code ec;
  if (copy) fs::copy_file(testsupport::BuildDir() + "/lib/db.so", install + "/db.so", ec);
  SetInstallDir(platform::ToSystemPath(install + "/"));
  return !ec && LoadDatabaseLibrary() && CallDBSetConnection(connection.c_str()) &&
         CallDBLoadConfig(platform::ToSystemPath(install + "/").c_str());
}

// Reads the whole domain back: every index answers one account whose alias
// finds it at that index again. The aliases in index order.
std::vector<std::string> ReadDomainBack(int32_t expectedCount) {
  TDBUserSettings r;
  std::vector<std::string> aliases;
  const int32_t count = CallDBGetUsers("a.test", &r, -1);
  EXPECT_EQ(count, expectedCount);
  std::set<std::string> seen;
  for (int32_t i = 0; i < count; ++i) {
    EXPECT_EQ(CallDBGetUsers("a.test", &r, i), count);
    aliases.push_back(AliasOf(r));
    EXPECT_TRUE(seen.insert(AliasOf(r)).second) << "twice: " << AliasOf(r);
    EXPECT_EQ(CallDBGetUsersIndex("a.test", AliasOf(r).c_str()), i) << AliasOf(r);
  }
  return aliases;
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

  const std::vector<std::string> read = ReadDomainBack(kBefore + kChildren * kPerChild - kDeletes);
  const std::set<std::string> aliases(read.begin(), read.end());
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

// Two hosts, each with an installation folder of its own, share one
// directory on the server: each appends its accounts and, after every
// second append, deletes the account at index 0. Deletions take the oldest
// accounts first, so at the end the accounts made before are gone from the
// front in order, every host's accounts are there, and the indexes are
// dense. Then each adds domains, renames each, and deletes every second
// one: the domain list stays dense with exactly the survivors.
constexpr int kHosts = 2;
constexpr int kPerHost = 30;
constexpr int kHostDomains = 6;
constexpr int kHostBefore = 40;
constexpr const char* kHostDatabase = "tolvane_hosts";

TEST(DatabaseHosts, TwoHostsAddingAndDeletingLoseNothing) {
  // Writers take turns at the database's lock; as above, all of them wait
  // as long as the back end allows.
  testsupport::ScopedEnv patient("TOLVANE_DB_BUSY_TIMEOUT_MS", "60000");
  testsupport::MariaDBServer& server = testsupport::ProgramMariaDB();
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ("", server.FreshDatabase(kHostDatabase));
  const std::string connection = server.ConnectionText(kHostDatabase);
  testsupport::TempDir install("tolvane-dbhost");
  ASSERT_TRUE(Bind(install.path(), true, connection));
  ASSERT_TRUE(CallDBAddDomain("a.test"));
  for (int i = 0; i < kHostBefore; ++i) {
    int32_t index = -1;
    TDBUserSettings r = AccountWithAlias("old" + std::to_string(i));
    ASSERT_TRUE(CallDBSaveUsers("a.test", &r, &index));
    ASSERT_EQ(index, i);
  }

  std::vector<std::unique_ptr<testsupport::TempDir>> hosts;
  std::vector<std::unique_ptr<platform::ChildProcess>> children;
  for (int h = 0; h < kHosts; ++h) {
    hosts.push_back(std::make_unique<testsupport::TempDir>("tolvane-dbhost"));
    std::error_code ec;
    fs::copy_file(testsupport::BuildDir() + "/lib/db.so", hosts.back()->Lx("db.so"), ec);
    ASSERT_FALSE(ec) << ec.message();
    platform::ProcessOptions o;
    o.argv = {platform::HostProgramPath(), "--gtest_also_run_disabled_tests",
              "--gtest_filter=DatabaseHostsChild.DISABLED_AddsAndDeletes"};
    // The connection text (with the account's password) goes to the child
    // through a file in the host's private folder, not the environment.
    hosts.back()->Put("connection", connection);
    setenv("TOLVANE_DBTEST_INSTALL", hosts.back()->path().c_str(), 1);
    setenv("TOLVANE_DBTEST_CHILD", std::to_string(h).c_str(), 1);
    children.push_back(std::make_unique<platform::ChildProcess>());
    ASSERT_TRUE(children.back()->Start(o));
  }
  unsetenv("TOLVANE_DBTEST_INSTALL");
  unsetenv("TOLVANE_DBTEST_CHILD");
  for (auto& child : children) {
    int code = -1;
    ASSERT_TRUE(child->Wait(120000, code));
    EXPECT_EQ(code, 0);
  }

  const int deletes = kHosts * (kPerHost / 2);
  const std::vector<std::string> read = ReadDomainBack(kHostBefore + kHosts * kPerHost - deletes);
  ASSERT_EQ(read.size(), size_t(kHostBefore + kHosts * kPerHost - deletes));
  for (int i = 0; i < kHostBefore - deletes; ++i) EXPECT_EQ(read[size_t(i)], "old" + std::to_string(deletes + i));
  const std::set<std::string> aliases(read.begin(), read.end());
  for (int h = 0; h < kHosts; ++h)
    for (int i = 0; i < kPerHost; ++i)
      EXPECT_TRUE(aliases.count("h" + std::to_string(h) + "-" + std::to_string(i))) << h << " " << i;
  // Each host's own accounts keep the order it added them in.
  for (int h = 0; h < kHosts; ++h) {
    std::vector<std::string> own;
    for (const std::string& a : read)
      if (a.rfind("h" + std::to_string(h) + "-", 0) == 0) own.push_back(a);
    for (size_t i = 0; i < own.size(); ++i) EXPECT_EQ(own[i], "h" + std::to_string(h) + "-" + std::to_string(i));
  }
  // The domains: a.test first, then the survivors, positions dense.
  std::string names = "a.test\n", positions = "0";
  std::vector<std::string> survivors;
  for (int h = 0; h < kHosts; ++h)
    for (int i = 1; i < kHostDomains; i += 2) survivors.push_back("h" + std::to_string(h) + "-r" + std::to_string(i) + ".test");
  std::sort(survivors.begin(), survivors.end());
  for (size_t i = 0; i < survivors.size(); ++i) {
    names += survivors[i] + "\n";
    positions += "," + std::to_string(i + 1);
  }
  EXPECT_EQ(positions + "\n", server.Query("SELECT GROUP_CONCAT(position ORDER BY position) FROM dir_domains",
                                            kHostDatabase));
  EXPECT_EQ(names, server.Query("SELECT name FROM dir_domains ORDER BY position = 0 DESC, name", kHostDatabase));
  EXPECT_EQ(int32_t(survivors.size() + 1), CallDBGetDomainCount());
  UnloadDatabaseLibrary();
  SetInstallDir("");
}

// Runs only as a child of TwoHostsAddingAndDeletingLoseNothing.
TEST(DatabaseHostsChild, DISABLED_AddsAndDeletes) {
  const char* install = std::getenv("TOLVANE_DBTEST_INSTALL");
  const char* child = std::getenv("TOLVANE_DBTEST_CHILD");
  if (!install || !child) GTEST_SKIP() << "runs as a child of DatabaseHosts.TwoHostsAddingAndDeletingLoseNothing";
  const std::string connection = testsupport::ReadWholeFile(std::string(install) + "/connection");
  ASSERT_TRUE(Bind(install, false, connection));
  for (int i = 0; i < kPerHost; ++i) {
    int32_t index = -1;
    TDBUserSettings r = AccountWithAlias("h" + std::string(child) + "-" + std::to_string(i));
    ASSERT_TRUE(CallDBSaveUsers("a.test", &r, &index)) << i;
    if (i % 2 == 1) {
      ASSERT_TRUE(CallDBDeleteUsers("a.test", 0)) << i;
    }
  }
  const std::string prefix = "h" + std::string(child) + "-";
  for (int i = 0; i < kHostDomains; ++i) {
    const std::string made = prefix + "d" + std::to_string(i) + ".test";
    const std::string renamed = prefix + "r" + std::to_string(i) + ".test";
    ASSERT_TRUE(CallDBAddDomain(made.c_str())) << made;
    ASSERT_TRUE(CallDBRenameDomain(made.c_str(), renamed.c_str())) << renamed;
    if (i % 2 == 1) {
      const std::string gone = prefix + "r" + std::to_string(i - 1) + ".test";
      ASSERT_TRUE(CallDBDeleteDomain(gone.c_str())) << gone;
    }
  }
  UnloadDatabaseLibrary();
}

}  // namespace
