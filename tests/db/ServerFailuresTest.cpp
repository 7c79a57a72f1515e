// The back end on a MariaDB server that cannot be used as asked: a wrong
// password, an unknown account or database, nobody listening, a peer that
// never answers, the server killed in the middle of a call, a dropped
// table. Each gives a failure with an error text (never the password),
// never a crash or a hang, and leaves the stored directory whole.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/AccountRecord.h"
#include "db/BackEndTestSupport.h"
#include "support/MariaDBServer.h"
#include "support/NetTestSupport.h"

namespace {

using testsupport::MariaDBServer;
using testsupport::ProgramMariaDB;

TDBUserSettings RecordWithAlias(const std::string& alias) {
  TDBUserSettings r;
  std::memset(r.bytes, 0, sizeof r.bytes);
  TUserSettings::kAliases.Set(platform::RecordSpan(r.bytes, sizeof r.bytes), alias);
  return r;
}

// A mariadb client session on the server, fed statements on its standard
// input; Run waits until the statements before it have been carried out.
class ClientSession {
public:
  bool Start(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    platform::ProcessOptions o;
    o.argv = argv;
    o.stdIn = in[0];
    o.stdOut = out[1];
    const bool started = child_.Start(o);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    return started;
  }
  // Sends the statements and a marker, and reads until the marker comes.
  bool Run(const std::string& statements) {
    const std::string text = statements + "\nSELECT 'session-ready';\n";
    if (::write(toChild_, text.data(), text.size()) != ssize_t(text.size())) return false;
    std::string seen;
    char buf[256];
    while (seen.find("session-ready") == std::string::npos) {
      const ssize_t n = ::read(fromChild_, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, size_t(n));
    }
    return true;
  }
  ~ClientSession() {
    if (toChild_ >= 0) ::close(toChild_);
    int code = 0;
    if (child_.Running() && !child_.Wait(10000, code)) child_.Kill();
    if (fromChild_ >= 0) ::close(fromChild_);
  }

private:
  platform::ChildProcess child_;
  int toChild_ = -1;
  int fromChild_ = -1;
};

// lib/db.so bound to a fresh database of the test program's server.
class ServerFailures : public dbtest::BackEndTest {
protected:
  static constexpr const char* kDatabase = "tolvane_failures";

  void SetUp() override {
    server_ = &ProgramMariaDB();
    ASSERT_TRUE(server_->ok()) << server_->error();
    ASSERT_EQ("", server_->FreshDatabase(kDatabase));
    dbtest::BackEndTest::SetUp();
    connection_ = server_->ConnectionText(kDatabase);
    ASSERT_EQ(1, CallDBSetConnection(connection_.c_str())) << Error();
  }

  // The domain a.test with n accounts a0 .. a(n-1).
  void MakeDomain(int n) {
    ASSERT_EQ(1, CallDBAddDomain("a.test")) << Error();
    for (int i = 0; i < n; ++i) {
      int32_t index = -1;
      TDBUserSettings r = RecordWithAlias("a" + std::to_string(i));
      ASSERT_EQ(1, CallDBSaveUsers("a.test", &r, &index)) << Error();
      ASSERT_EQ(i, index);
    }
  }

  // What the server holds of the directory, read by root.
  std::string Stored() const {
    return server_->Query("SELECT d.name, d.account_count, a.idx, a.aliases FROM dir_domains d LEFT JOIN "
                          "dir_accounts a ON a.domain_id = d.id ORDER BY d.position, a.idx",
                          kDatabase);
  }

  // The error text, checked to be there and to hold no password.
  std::string CheckedError(const std::string& what) const {
    const std::string error = Error();
    EXPECT_FALSE(error.empty()) << what << ": no error text";
    EXPECT_EQ(error.find(server_->password()), std::string::npos) << what << ": " << error;
    EXPECT_EQ(error.find(dbtest::kPassword), std::string::npos) << what << ": " << error;
    return error;
  }

  MariaDBServer* server_ = nullptr;
  std::string connection_;
};

TEST_F(ServerFailures, ConnectionsThatCannotWorkFailWithATextAndNoPassword) {
  const MariaDBServer& s = *server_;
  const std::string port = std::to_string(s.port());
  testsupport::Listener silent;  // accepts in the kernel, never answers
  ASSERT_NE(0, silent.port);
  const std::string nobody = std::to_string(testsupport::FreePort());
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"wrong password", std::string(kDatabase) + ";tolvane;" + dbtest::kPassword + ";127.0.0.1:" + port + ";3"},
      {"unknown account",
       std::string(kDatabase) + ";nobody;" + s.password() + ";127.0.0.1:" + port + ";3"},
      {"unknown database", "tolvane_missing;tolvane;" + s.password() + ";127.0.0.1:" + port + ";3"},
      {"nobody listening", std::string(kDatabase) + ";tolvane;" + s.password() + ";127.0.0.1:" + nobody + ";3"},
      {"a peer that never answers",
       std::string(kDatabase) + ";tolvane;" + s.password() + ";127.0.0.1:" + std::to_string(silent.port) + ";3"},
      {"no such socket", std::string(kDatabase) + ";tolvane;" + s.password() + ";/nonexistent/mariadb.sock;3"},
      {"a port that is not a number", std::string(kDatabase) + ";tolvane;" + s.password() + ";127.0.0.1:x;3"},
      {"a port out of range", std::string(kDatabase) + ";tolvane;" + s.password() + ";127.0.0.1:70000;3"},
      {"no database name", ";tolvane;" + s.password() + ";127.0.0.1:" + port + ";3"},
  };
  // A peer that never answers is given up after the shortened time-out.
  testsupport::ScopedEnv timeout("TOLVANE_DB_NET_TIMEOUT_S", "1");
  ASSERT_EQ(1, CallDBLoadConfig(dir.Sys("").c_str()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    // Either the text is refused at once or the first call fails.
    TDBUserSettings r;
    if (CallDBSetConnection(c.text.c_str()) == 1) {
      EXPECT_EQ(-1, CallDBGetUsersReal("a.test", &r, -1));
    }
    CheckedError(c.what);
    // Ten times the shortened time-out and more: a hang would take minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
  // DBCheckConnection tells a wrong password from the right one.
  EXPECT_EQ(0, CallDBCheckConnection(cases[0].text.c_str()));
  CheckedError("check");
  EXPECT_EQ(1, CallDBCheckConnection(connection_.c_str())) << Error();
  // The right text still works.
  ASSERT_EQ(1, CallDBSetConnection(connection_.c_str())) << Error();
  EXPECT_EQ(1, CallDBAddDomain("a.test")) << Error();
  EXPECT_EQ(1, CallDBGetDomainCount()) << Error();
}

TEST_F(ServerFailures, AServerKilledInTheMiddleOfACallLosesNothing) {
  MakeDomain(4);
  const std::string before = Stored();
  ASSERT_EQ(4u, size_t(std::count(before.begin(), before.end(), '\n'))) << before;

  // An append and a delete, each held up at the alias table by a root
  // session's lock until the server is killed under it.
  struct Case {
    const char* what;
    std::function<int32_t()> call;
  } cases[] = {
      {"append",
       [] {
         int32_t index = -1;
         TDBUserSettings r = RecordWithAlias("late");
         return CallDBSaveUsers("a.test", &r, &index);
       }},
      {"delete", [] { return CallDBDeleteUsers("a.test", 1); }},
  };
  // The error text is the calling thread's: the call's thread fetches it.
  struct Outcome {
    int32_t result;
    std::string error;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      ClientSession locker;
      ASSERT_TRUE(locker.Start(server_->RootClient(kDatabase)));
      ASSERT_TRUE(locker.Run("LOCK TABLES dir_aliases WRITE;"));
      std::future<Outcome> result = std::async(std::launch::async, [&c] {
        const int32_t r = c.call();
        return Outcome{r, Error()};
      });
      // Wait (polling) until the call waits for the lock.
      bool waiting = false;
      for (int i = 0; i < 1000 && !waiting; ++i) {
        waiting = server_->Query("SELECT COUNT(*) FROM information_schema.processlist WHERE user = 'tolvane' AND "
                                 "state LIKE 'Waiting for table%'",
                                 "mysql") == "1\n";
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(waiting) << "the call never waited for the lock";
      server_->Kill();
      ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(60))) << "the call hangs";
      const Outcome outcome = result.get();
      EXPECT_EQ(0, outcome.result);
      EXPECT_FALSE(outcome.error.empty());
      EXPECT_EQ(outcome.error.find(server_->password()), std::string::npos) << outcome.error;
    }
    // While the server is down, calls fail at once with a text.
    TDBUserSettings r;
    EXPECT_EQ(-1, CallDBGetUsersReal("a.test", &r, -1));
    CheckedError("server down");
    ASSERT_TRUE(server_->Restart()) << server_->ErrorLog();
    EXPECT_EQ(before, Stored());
    // The next call reconnects by itself.
    EXPECT_EQ(4, CallDBGetUsersReal("a.test", &r, -1)) << Error();
  }
  // The directory is still whole and usable.
  int32_t index = -1;
  TDBUserSettings r = RecordWithAlias("after");
  ASSERT_EQ(1, CallDBSaveUsers("a.test", &r, &index)) << Error();
  EXPECT_EQ(4, index);
  ASSERT_EQ(1, CallDBDeleteUsers("a.test", 0)) << Error();
  EXPECT_EQ(2, CallDBGetUsersIndex("a.test", "a3"));
}

// A server that stops answering (stopped, its sockets still open) fails a
// call after the shortened network time-out instead of hanging it; once it
// answers again, the next call works and nothing was half-written.
TEST_F(ServerFailures, AServerThatStopsAnsweringTimesOut) {
  MakeDomain(2);
  testsupport::ScopedEnv timeout("TOLVANE_DB_NET_TIMEOUT_S", "1");
  ASSERT_EQ(1, CallDBLoadConfig(dir.Sys("").c_str()));
  const std::string before = Stored();
  struct Resume {
    int pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{server_->pid()};
  ASSERT_EQ(0, kill(resume.pid, SIGSTOP));
  const auto start = std::chrono::steady_clock::now();
  int32_t index = -1;
  TDBUserSettings r = RecordWithAlias("stopped");
  EXPECT_EQ(0, CallDBSaveUsers("a.test", &r, &index));
  CheckedError("stopped server");
  EXPECT_EQ(-1, index);
  // Ten times the time-out and more: a hang would last minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  kill(resume.pid, SIGCONT);
  EXPECT_EQ(before, Stored());
  EXPECT_EQ(2, CallDBGetUsersReal("a.test", &r, -1)) << Error();
}

// On either engine: the SQLite file of the installation and the server.
TEST_F(ServerFailures, ADroppedTableGivesErrorsAndLeavesTheOthersAlone) {
  REQUIRE_SQLITE_PROGRAM();
  for (const bool onServer : {false, true}) {
    SCOPED_TRACE(onServer ? "server" : "SQLite file");
    const std::string connection = onServer ? connection_ : std::string("main.db;;;;7");
    ASSERT_EQ(1, CallDBSetConnection(connection.c_str())) << Error();
    auto sql = [&](const std::string& statement) {
      if (onServer) return server_->Query(statement, kDatabase);
      std::string out = Sql("main.db", statement);
      std::replace(out.begin(), out.end(), '|', '\t');
      return out;
    };
    for (const char* table : {"dir_domains", "dir_accounts", "dir_aliases"}) {
      SCOPED_TRACE(table);
      ASSERT_EQ(1, CallDBDropTables()) << Error();
      MakeDomain(3);
      ASSERT_EQ("1\t3\t3\n", sql("SELECT (SELECT COUNT(*) FROM dir_domains), (SELECT COUNT(*) FROM dir_accounts), "
                                  "(SELECT COUNT(*) FROM dir_aliases)"));
      sql(std::string("DROP TABLE ") + table);

      // Each call either fails with a text or answers as before the drop;
      // none answers as if the directory were simply smaller. A delete and
      // an append of a taken alias fail.
      auto failsOr = [&](const char* what, int64_t got, int64_t failed, int64_t before) {
        if (got == failed)
          CheckedError(what);
        else
          EXPECT_EQ(before, got) << what;
      };
      TDBUserSettings r;
      failsOr("count", CallDBGetUsersReal("a.test", &r, -1), -1, 3);
      failsOr("index", CallDBGetUsersIndex("a.test", "a1"), -1, 1);
      failsOr("domains", CallDBGetDomainCount(), 0, 1);
      int32_t index = -1;
      r = RecordWithAlias("a1");
      EXPECT_EQ(0, CallDBSaveUsers("a.test", &r, &index));
      EXPECT_EQ(0, CallDBDeleteUsers("a.test", 0));
      CheckedError("delete");
      // The tables that are left are as they were.
      for (const char* other : {"dir_domains", "dir_accounts", "dir_aliases"}) {
        if (std::string(other) == table) continue;
        const std::string expected = std::string(other) == "dir_domains" ? "1\n" : "3\n";
        EXPECT_EQ(expected, sql(std::string("SELECT COUNT(*) FROM ") + other)) << other;
      }
    }
  }
}

}  // namespace
