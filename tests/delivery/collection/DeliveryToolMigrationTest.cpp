// tolvane-delivery's account migration commands against Dovecot as the
// migration server (the program's one, on 127.0.0.1): the login-time
// migration over POP3 and IMAP, with the password crossing only over TLS
// (STLS, STARTTLS), and the end of a migration session by mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/AccountUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "support/Dovecot.h"

namespace {

namespace fs = std::filesystem;
using deliverytest::DeliveryToolTest;
using deliverytest::WithoutLineEnd;

// Runs the built delivery tool as a separate process for each step and checks its exit code, its
// one-line answer, Dovecot's log and the tool's own migration log. Both tests go through Tool(),
// which starts a new process on each call, so whatever one step must tell the next has to be
// stored in the installation. That makes the order of the rows in each table part of the test. The
// server is borrowed for the suite through this pointer, and Logins() reads back from it how a
// login arrived.
testsupport::Dovecot* g_migrationServer = nullptr;

class DeliveryToolMigration : public DeliveryToolTest {
protected:
  static void SetUpTestSuite() { g_migrationServer = &testsupport::ProgramDovecot(); }
  // Only the pointer is dropped; the server belongs to the program and other suites go on using
  // it.
  static void TearDownTestSuite() { g_migrationServer = nullptr; }
  void SetUp() override {
    DeliveryToolTest::SetUp();
    // A fatal failure here leaves SetUp before trust_ is set. TearDown still runs then, and its
    // reset of an empty pointer does nothing.
    ASSERT_TRUE(g_migrationServer->ok()) << g_migrationServer->error();
    // The tool verifies Dovecot's certificate as every TLS client does:
    // the test trusts it as its CA.
    trust_ = std::make_unique<testsupport::ScopedEnv>("TOLVANE_CA_FILE", g_migrationServer->CertFile());
    // Taken per test as a byte offset, so logins made by an earlier test in this suite are left
    // out too.
    logStart_ = g_migrationServer->Log().size();
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp, before the base class takes down its part.
    trust_.reset();
    DeliveryToolTest::TearDown();
  }
  std::unique_ptr<testsupport::ScopedEnv> trust_;
  size_t logStart_ = 0;

  // The tool with the migration settings, the password on stdin.
  std::string Tool(const std::vector<std::string>& command, const std::string& password, int server,
                   int expectedCode = 0) {
    std::vector<std::string> all = {InstallArg(),
                                    "--set", "12=10",
                                    "--set", "365=1",
                                    "--set", "366=127.0.0.1:" + std::to_string(server),
                                    "--set", "367=waiting@local.test",
                                    "--set", "368=" + install_.Sys("migration.log"),
                                    "--set", "370=0",
                                    "--password-stdin"};
    // The command and its own options follow the general ones, so a row's "--count" or "--left"
    // comes after the command name.
    all.insert(all.end(), command.begin(), command.end());
    const testsupport::ToolResult r = testsupport::RunBuiltTool("tolvane-delivery", all, password + "\n");
    // Not fatal: the output is still returned, and the caller's comparison shows what the tool
    // answered.
    EXPECT_EQ(r.code, expectedCode) << r.err;
    return WithoutLineEnd(r.out);
  }
  // Dovecot's login lines for user over protocol ("pop3", "imap").
  // Only the lines logged since logStart_ count: other suites share the
  // server.
  std::vector<std::string> Logins(const std::string& protocol, const std::string& user) const {
    std::vector<std::string> out;
    std::istringstream log(g_migrationServer->Log().substr(logStart_));
    for (std::string line; std::getline(log, line);)
      if (line.find(protocol + "-login: Info: Login: user=<" + user + ">") != std::string::npos) out.push_back(line);
    return out;
  }
};

TEST_F(DeliveryToolMigration, LoginTimeMigrationOverPOP3AndIMAP) {
  TUserSettings waiting = accounttest::User("waiting", "Wait-pw-3");
  // Setting 367 names this account. SessionEndByMode leaves it out, and there the right password
  // gets result=0 instead of 1.
  ASSERT_GE(AddUser("local.test", waiting.bytes.data(), int32_t(kUserSettingsSize)), 0);
  const int pop3 = g_migrationServer->pop3Port(), imap = g_migrationServer->imapPort();
  struct Row {
    const char* name;
    std::string user, password, protocol;
    int server;
    const char* expected;
  } rows[] = {
      {"POP3, known", "joe", "Pop-pw-7", "pop3", pop3, "result=1 on=1 pending=0"},
      {"POP3, queued now", "joe", "Pop-pw-7", "pop3", pop3, "result=1 on=1 pending=1"},
      {"POP3, wrong password", "joe", "wrong", "pop3", pop3, "result=0 on=1 pending=0"},
      {"IMAP, known", "ann", "Ann-pw-9", "imap", imap, "result=1 on=1 pending=0"},
      {"IMAP, wrong password", "ann", "wrong", "imap", imap, "result=0 on=1 pending=0"},
  };
  // The first two rows send identical input: the first queues joe and answers pending=0, the
  // second finds him queued and answers pending=1. The wrong password after them gets pending=0
  // although joe is still queued.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Tool({"migrate-login", row.user, "10.0.0.1", row.protocol}, row.password, row.server), row.expected);
  }
  // The passwords crossed over TLS only.
  const std::vector<std::string> pop3Logins = Logins("pop3", "joe"), imapLogins = Logins("imap", "ann");
  // Without these two checks, the loops below would pass on an empty list and prove nothing about
  // TLS.
  ASSERT_FALSE(pop3Logins.empty()) << g_migrationServer->Log();
  ASSERT_FALSE(imapLogins.empty()) << g_migrationServer->Log();
  for (const std::string& line : pop3Logins) EXPECT_NE(line.find(", TLS"), std::string::npos) << line;
  for (const std::string& line : imapLogins) EXPECT_NE(line.find(", TLS"), std::string::npos) << line;
  const std::string log = testsupport::ReadWholeFile(install_.Lx("migration.log"));
  EXPECT_NE(log.find("'joe' found on the remote server and will be migrated\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Account already being migrated\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("'ann' not found on the remote server\r\n"), std::string::npos) << log;
  // Bad use.
  EXPECT_EQ(Tool({"migrate-login", "joe", "10.0.0.1", "smtp"}, "x", pop3, 2), "");
}

TEST_F(DeliveryToolMigration, SessionEndByMode) {
  const int pop3 = g_migrationServer->pop3Port();
  // The one message that the "domain migration" row hands over, matching its "--count 1".
  install_.Put("download/1p.tmp", "Subject: one\r\n\r\nbody\r\n");
  const std::string download = install_.Sys("download/");
  struct Row {
    const char* name;
    std::vector<std::string> command;
    const char* expected;
  } rows[] = {
      // The 367 account is missing, so the login is not answered, but joe is queued.
      {"queued at login", {"migrate-login", "joe", "10.0.0.1", "pop3"}, "result=0 on=1 pending=0"},
      {"domain migration", {"migrate-complete", "2", "joe", "--aliases", "kimberly;", "--domain", "local.test",
                            "--download", download, "--count", "1"},
       "state=1 local=kimberly@local.test"},
      {"last pass left messages", {"migrate-complete", "3", "joe", "--left", "--count", "2"},
       "state=1 local=kimberly@local.test"},
      {"finished", {"migrate-complete", "3", "joe", "--count", "4"}, "state=2 local=kimberly@local.test"},
      {"login failed", {"migrate-complete", "4", "joe", "--failed"}, "state=2 local=kimberly@local.test"},
      {"other credentials", {"migrate-complete", "3", "nobody"}, "state=none"},
  };
  // Each row continues from the stored state: the login queues joe, mode 2 makes kimberly (state
  // 1), "--left" keeps state 1, and the pass without it moves to state 2. The later failed login
  // does not take state 2 back. "nobody" was never queued, so no record is found.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Tool(row.command, "Pop-pw-7", pop3), row.expected);
  }
  // The account was made and the message moved into its mailbox.
  EXPECT_FALSE(fs::exists(install_.Lx("download")));
  // The account was written by another process, so the account state held in this one is cleared
  // before the lookup.
  ClearAccountStateForTest();
  TUserSettings found;
  ASSERT_TRUE(FindAccountByAddress("kimberly@local.test", found.bytes, false));
  EXPECT_EQ(TUserSettings::User::kPassword.Get(found.bytes), "Pop-pw-7") << "the account keeps the migrated password";
  // Mode 5 is refused like the bad protocol above: exit code 2, no output.
  EXPECT_EQ(Tool({"migrate-complete", "5", "joe"}, "Pop-pw-7", pop3, 2), "");
  const std::string log = testsupport::ReadWholeFile(install_.Lx("migration.log"));
  // The counts are those given with "--count" in the rows: 1, then 2 with messages left, then 4.
  // This line names the new local address, the following ones the remote user.
  EXPECT_NE(log.find("'kimberly@local.test' migrated, 1 messages\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("'joe' migration not finished, 2 additional messages\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("'joe' migration finished, 4 additional messages\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Could not migrate 'joe' from the remote server\r\n"), std::string::npos) << log;
}

}  // namespace
