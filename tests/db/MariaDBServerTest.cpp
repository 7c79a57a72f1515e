// The test program's private MariaDB server: it answers the harness's own
// (non-root) account over TCP, keeps committed data across a kill and a
// restart, and is gone with its folder when the program dies abruptly.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/MariaDBServer.h"
#include "support/TestSupport.h"

namespace {

using testsupport::MariaDBServer;
using testsupport::ProgramMariaDB;

constexpr const char* kCrashReportVariable = "TOLVANE_TEST_MARIADB_REPORT";

TEST(MariaDBServerHarness, AnswersTheHarnessAccountOverTcp) {
  MariaDBServer& server = ProgramMariaDB();
  ASSERT_TRUE(server.ok()) << server.error();
  std::string out;
  ASSERT_EQ(0, server.UserSql("CREATE TABLE harness_probe (id INT PRIMARY KEY, name VARBINARY(20));"
                              "INSERT INTO harness_probe VALUES (1, 'one'), (2, 'two');"
                              "SELECT CURRENT_USER(), COUNT(*), GROUP_CONCAT(name ORDER BY id) FROM harness_probe;"
                              "DROP TABLE harness_probe",
                              out))
      << out;
  EXPECT_EQ("tolvane@127.0.0.1\t2\tone,two\n", out);
  // The connection text names the account, its password, the port and
  // dialect 3; the socket form names the socket instead.
  EXPECT_EQ("tolvane;tolvane;" + server.password() + ";127.0.0.1:" + std::to_string(server.port()) + ";3",
            server.ConnectionText());
  EXPECT_EQ("tolvane;tolvane;" + server.password() + ";" + server.socketPath() + ";3",
            server.SocketConnectionText());
  // The account may make databases of its own prefix and no other.
  EXPECT_EQ(0, server.UserSql("CREATE DATABASE tolvane_probe; DROP DATABASE tolvane_probe", out)) << out;
  EXPECT_NE(0, server.UserSql("CREATE DATABASE other_probe", out));
}

TEST(MariaDBServerHarness, KeepsCommittedDataAcrossAKillAndARestart) {
  MariaDBServer& server = ProgramMariaDB();
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ("", server.FreshDatabase("tolvane_restart"));
  server.Query("CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB; INSERT INTO t VALUES (7)", "tolvane_restart");
  const int before = server.pid();
  server.Kill();
  EXPECT_FALSE(server.Answers());
  ASSERT_TRUE(server.Restart()) << server.ErrorLog();
  EXPECT_NE(before, server.pid());
  EXPECT_TRUE(MariaDBServer::ProcessEnded(before));
  EXPECT_EQ("7\n", server.Query("SELECT id FROM t", "tolvane_restart"));
  server.Query("DROP DATABASE tolvane_restart", "mysql");
}

// Run only as the child of the next test: starts the server, reports its pid
// and folder, then dies by SIGKILL so that no destructor runs.
TEST(MariaDBServerHarness, DISABLED_DiesWithTheServerUp) {
  const char* report = std::getenv(kCrashReportVariable);
  if (!report) GTEST_SKIP() << "run by ProgramDeathLeavesNoServer";
  MariaDBServer& server = ProgramMariaDB();
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string folder = std::filesystem::path(server.socketPath()).parent_path().string();
  std::ofstream(report) << server.pid() << "\n" << folder << "\n";
  kill(getpid(), SIGKILL);
}

TEST(MariaDBServerHarness, ProgramDeathLeavesNoServer) {
  testsupport::TempDir dir;
  const std::string report = dir.Lx("report");
  testsupport::ScopedEnv env(kCrashReportVariable, report);
  std::string out;
  testsupport::RunProgram({std::filesystem::read_symlink("/proc/self/exe").string(),
                           "--gtest_also_run_disabled_tests",
                           "--gtest_filter=MariaDBServerHarness.DISABLED_DiesWithTheServerUp"},
                          out, 60000);
  std::ifstream in(report);
  int pid = 0;
  std::string folder;
  in >> pid >> folder;
  ASSERT_GT(pid, 0) << out;
  ASSERT_FALSE(folder.empty());
  // The keeper notices the closed pipe at once; allow it ten seconds.
  for (int i = 0; i < 1000 && !(MariaDBServer::ProcessEnded(pid) && !std::filesystem::exists(folder)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(MariaDBServer::ProcessEnded(pid)) << "mariadbd " << pid << " outlived its test program";
  EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
