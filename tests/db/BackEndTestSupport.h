// Shared pieces of the back-end tests: lib/db.so bound to a temporary
// installation, the back end's error text, the sqlite3 program on a file,
// and a sqlite3 process holding a database's write lock.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/CommandUnit.h"
#include "core/DatabaseBackEnd.h"
#include "platform/Process.h"
#include "support/TestSupport.h"

namespace dbtest {

constexpr const char* kSqliteProgram = "/usr/bin/sqlite3";
// A password that must never show in an error text or a log.
constexpr const char* kPassword = "Pa55-Canary";

// lib/db.so copied into a temporary installation, loaded, and set to the
// connection "main.db;;;;7".
class BackEndTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    std::filesystem::copy_file(testsupport::BuildDir() + "/lib/db.so", dir.Lx("db.so"));
    SetInstallDir(dir.Sys(""));
    ASSERT_TRUE(LoadDatabaseLibrary());
    ASSERT_EQ(1, CallDBLoadConfig(dir.Sys("").c_str()));
    ASSERT_EQ(1, CallDBSetConnection("main.db;;;;7"));
  }
  void TearDown() override {
    if (DatabaseLibraryLoaded()) UnloadDatabaseLibrary();
    SetInstallDir("");
  }

  // The back end's last error text.
  static std::string Error() {
    char buf[512] = "";
    CallDBGetErrorString(buf, int32_t(sizeof buf));
    return buf;
  }

  // Output of the sqlite3 program on a database file below the folder.
  std::string Sql(const std::string& rel, const std::string& sql) const {
    std::string out;
    EXPECT_EQ(0, testsupport::RunProgram({kSqliteProgram, "-batch", "-noheader", "-separator", "|", dir.Lx(rel), sql},
                                         out, 10000))
        << out;
    return out;
  }

  testsupport::TempDir dir{"tolvane-dbtest"};
};

// A sqlite3 process holding the write lock of a database until released.
class WriteLockHolder {
public:
  bool Start(const std::string& file) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    platform::ProcessOptions o;
    o.argv = {kSqliteProgram, file};
    o.stdIn = in[0];
    o.stdOut = out[1];
    const bool started = child_.Start(o);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    if (!started) return false;
    const std::string script = "BEGIN EXCLUSIVE;\nCREATE TABLE IF NOT EXISTS holder(x);\nINSERT INTO holder VALUES(1);\n"
                               ".print locked\n";
    if (::write(toChild_, script.data(), script.size()) != ssize_t(script.size())) return false;
    std::string seen;
    char buf[64];
    while (seen.find("locked") == std::string::npos) {
      const ssize_t n = ::read(fromChild_, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, size_t(n));
    }
    return true;
  }
  // Ends the tool's input: it rolls back and exits.
  void Release() {
    if (toChild_ >= 0) ::close(toChild_);
    toChild_ = -1;
    int code = 0;
    if (child_.Running() && !child_.Wait(5000, code)) child_.Kill();
  }
  ~WriteLockHolder() {
    Release();
    if (fromChild_ >= 0) ::close(fromChild_);
  }

private:
  platform::ChildProcess child_;
  int toChild_ = -1;
  int fromChild_ = -1;
};

}  // namespace dbtest

// Skips the test when the sqlite3 program is not installed.
#define REQUIRE_SQLITE_PROGRAM()                        \
  if (!std::filesystem::exists(dbtest::kSqliteProgram)) \
    GTEST_SKIP() << dbtest::kSqliteProgram << " is not installed"
