// The back end's two engines: connection texts of the server form, the same
// answers from SQLite and MariaDB where the engines compare bytes
// differently by nature (case, trailing blanks, bytes above 127), the
// one-statement rule on a shared server session, writers of one domain on
// two sessions, a connection the server dropped, the network time-out hook,
// and copies of a database family between the engines.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

TDBUserSettings EngineRecord(const std::string& alias) {
  TDBUserSettings r;
  std::memset(r.bytes, 0, sizeof r.bytes);
  TUserSettings::kAliases.Set(platform::RecordSpan(r.bytes, sizeof r.bytes), alias);
  return r;
}

class DatabaseEngines : public dbtest::BackEndTest {
protected:
  void SetUp() override {
    server_ = &ProgramMariaDB();
    ASSERT_TRUE(server_->ok()) << server_->error();
    ASSERT_EQ("", server_->FreshDatabase(kDatabase));
    dbtest::BackEndTest::SetUp();
    connection_ = server_->ConnectionText(kDatabase);
  }

  // A list call's count and text, released.
  template <typename Call>
  static std::string Listed(Call call) {
    char* list = nullptr;
    const int32_t count = call(&list);
    std::string text = std::to_string(count) + "\n" + (list ? std::string(list) : std::string());
    CallDBFreeList(list);
    return text;
  }

  // The error text, checked to hold no password.
  std::string CheckedError(const std::string& password) const {
    const std::string error = Error();
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(std::string::npos, error.find(password)) << error;
    EXPECT_EQ(std::string::npos, error.find(server_->password())) << error;
    return error;
  }

  static constexpr const char* kDatabase = "tolvane_engines";
  MariaDBServer* server_ = nullptr;
  std::string connection_;
};

TEST_F(DatabaseEngines, ConnectionTextsOfTheServerForm) {
  const std::string port = std::to_string(server_->port());
  const std::string pw = server_->password();
  const std::string nobody = std::to_string(testsupport::FreePort());
  struct Case {
    std::string text;
    int32_t result;
    const char* error;  // part of the error text when refused
  };
  const std::vector<Case> cases = {
      {connection_, 1, ""},
      {server_->SocketConnectionText(kDatabase), 1, ""},
      {std::string(kDatabase) + ";tolvane;" + pw + ";[127.0.0.1]:" + port + ";3", 1, ""},
      {std::string(kDatabase) + " ; tolvane ; " + pw + " ; 127.0.0.1:" + port + " ; 3 |rest", 1, ""},
      {std::string(kDatabase) + ";tolvane;" + dbtest::kPassword + ";127.0.0.1:" + port + ";3", 0, "Access denied"},
      {std::string(kDatabase) + ";tolvane;" + dbtest::kPassword + ";127.0.0.1:" + nobody + ";3", 0,
       "cannot connect to the database"},
      {"tolvane_missing;tolvane;" + pw + ";127.0.0.1:" + port + ";3", 0, "tolvane_missing"},
      {std::string(";tolvane;") + dbtest::kPassword + ";127.0.0.1:" + port + ";3", 0, "names no database"},
      {std::string(kDatabase) + ";tolvane;" + dbtest::kPassword + ";127.0.0.1:0;3", 0, "port"},
      {std::string(kDatabase) + ";tolvane;" + dbtest::kPassword + ";127.0.0.1:70000;3", 0, "port"},
      {std::string(kDatabase) + ";tolvane;" + dbtest::kPassword + ";127.0.0.1:33x;3", 0, "port"},
      {std::string(kDatabase) + ";tolvane;" + dbtest::kPassword + ";127.0.0.1:;3", 0, "port"},
      {std::string(kDatabase) + ";tolvane;" + dbtest::kPassword + ";[::1;3", 0, "not host"},
      {std::string(kDatabase) + ";tolvane;" + dbtest::kPassword + ";127.0.0.1;5", 0, "unsupported database dialect 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.result, CallDBCheckConnection(c.text.c_str()));
    if (c.result == 0) {
      EXPECT_NE(std::string::npos, CheckedError(dbtest::kPassword).find(c.error)) << Error();
    }
  }
  // The server form is a directory connection like any other.
  ASSERT_EQ(1, CallDBSetConnection(connection_.c_str())) << Error();
  ASSERT_EQ(1, CallDBAddDomain("a.test")) << Error();
  EXPECT_EQ(1, CallDBGetDomainCount());
}

// Greylisting and challenge data compare addresses ignoring ASCII case
// only: the same calls on the SQLite file and on the server give the same
// lists, byte for byte.
TEST_F(DatabaseEngines, KeysCompareAsOnSqlite) {
  const std::vector<std::string> keys = {"Key@x.test",    "KEY@X.TEST",         "key@x.test ",
                                         "K\xc3\xa9y@x.test", "K\xc3\x89y@x.test", "k\xff\x80@x.test",
                                         "K\xff\x80@X.test", "a\\b'c\"d@x.test"};
  auto run = [&](const std::string& connection) {
    const char* c = connection.c_str();
    for (size_t i = 0; i < keys.size(); ++i)
      EXPECT_EQ(1, CallDBGLSet(c, keys[i].c_str(), ("v" + std::to_string(i) + "\x01\xfe").c_str())) << Error();
    std::string out = Listed([&](char** list) { return CallDBGLGetList(c, list); });
    char value[64] = "";
    out += std::to_string(CallDBGLGet(c, "kEy@x.TEST", value, sizeof value)) + value + "\n";
    out += std::to_string(CallDBGLGet(c, "KEY@X.TEST ", value, sizeof value)) + value + "\n";
    out += std::to_string(CallDBGLGet(c, "k\xc3\xa9y@x.test", value, sizeof value)) + value + "\n";
    // Challenge pairs, a recipient renamed onto a taken pair, a domain
    // renamed in another case.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"S@a.test", "R@b.test"}, {"s@A.TEST", "r@B.test"}, {"S@a.test", "New@b.test"},
        {"T\xc3\xa9@a.test", "R@b.test"}, {"t\xc3\x89@a.test", "r@b.test"}, {"u@a.test", "r@b.test "}};
    for (const auto& [from, to] : pairs)
      EXPECT_EQ(1, CallDBAddSenderChallenge(c, from.c_str(), to.c_str(), "0", ("f" + from).c_str(), "1.2.3.4",
                                            "code", "subject"))
          << Error();
    out += "--\n" + Listed([&](char** list) { return CallDBChallengeGetList(c, "", list); });
    EXPECT_EQ(1, CallDBChallengeUpdateUser(c, "R@B.TEST", "new@B.test", 0)) << Error();
    out += "--\n" + Listed([&](char** list) { return CallDBChallengeGetList(c, "", list); });
    EXPECT_EQ(1, CallDBChallengeUpdateUser(c, "new@B.test", "NEW@b.test", 0)) << Error();
    EXPECT_EQ(1, CallDBChallengeRenameDomain(c, "B.Test", "c.test")) << Error();
    out += "--\n" + Listed([&](char** list) { return CallDBChallengeGetList(c, "new@C.TEST", list); });
    EXPECT_EQ(1, CallDBSetSenderChallenge(c, "s@a.TEST", "NEW@c.test", "2")) << Error();
    EXPECT_EQ(1, CallDBChallengeDeleteEmail(c, "U@A.test", "R@B.TEST ")) << Error();
    out += "--\n" + Listed([&](char** list) { return CallDBChallengeGetList(c, "", list); });
    return out;
  };
  const std::string onFile = run("engines.db;;;;7");
  const std::string onServer = run(connection_);
  EXPECT_EQ(onFile, onServer);
  // Case variants of ASCII letters are one key; the rest are not.
  EXPECT_EQ(0u, onFile.find("6\n")) << onFile;
}

// A caller's query runs as one statement that leaves the shared session as
// it was; texts that would do more are refused before anything runs.
TEST_F(DatabaseEngines, OneStatementOnTheServer) {
  const char* c = connection_.c_str();
  ASSERT_EQ(1, CallDBProcessQuery(c, "CREATE TABLE q (a INT, t VARBINARY(20))", 0)) << Error();
  struct Case {
    const char* sql;
    int32_t mode;
    int32_t result;
    const char* error;
  };
  const Case cases[] = {
      {"INSERT INTO q VALUES (1, 'x'); DROP TABLE q", 0, 0, "more than one statement"},
      {"INSERT INTO q VALUES (1, 'x');DELETE FROM q", 0, 0, "more than one statement"},
      {"SET autocommit = 0", 0, 0, "may not use"},
      {"# a comment\nSET SESSION sql_mode = ''", 0, 0, "may not use"},
      {"/* c */ START TRANSACTION", 0, 0, "may not use"},
      {"SELECT 1 /*!50000 ; DROP TABLE q */", 1, 0, "executable comments"},
      {"LOCK TABLES q WRITE", 0, 0, "may not use"},
      {"USE mysql", 0, 0, "may not use"},
      {"DELETE FROM q", 1, 0, "may only read"},
      {"  -- nothing\n", 0, 0, "no statement"},
      {"SELECT * FROM no_such_table", 1, 0, "no_such_table"},
      {"INSERT INTO q VALUES (1, 'a;b')", 0, 1, ""},
      {"INSERT INTO q VALUES (2, 'c\\') -- trailing\n;", 0, 1, ""},
      {"SELECT count(*) FROM q WHERE t = 'a;b'", 1, 1, ""},
      {"SELECT count(*) FROM q WHERE t = 'c\\'", 1, 1, ""},
      {"SELECT count(*) FROM q WHERE t = 'A;B'", 1, 0, ""},
      {"SELECT 'false'", 1, 0, ""},
      {"SELECT sum(a) - 3 FROM q", 1, 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    EXPECT_EQ(k.result, CallDBProcessQuery(c, k.sql, k.mode));
    if (k.result == 0 && *k.error) {
      EXPECT_NE(std::string::npos, Error().find(k.error)) << Error();
    }
  }
  // Nothing a refused text held ran: the table is there with two rows, and
  // the session still commits each statement at once.
  EXPECT_EQ("2\n", server_->Query("SELECT count(*) FROM q", kDatabase));
  const char* values[] = {"3", "o'k\\"};
  EXPECT_EQ(1, CallDBProcessQueryParams(c, "INSERT INTO q VALUES (?, ?)", 0, 2, values)) << Error();
  EXPECT_EQ(0, CallDBProcessQueryParams(c, "INSERT INTO q VALUES (?, ?)", 0, 1, values));
  EXPECT_NE(std::string::npos, Error().find("2 parameters and 1 values")) << Error();
  const char* wanted[] = {"o'k\\"};
  EXPECT_EQ(1, CallDBProcessQueryParams(c, "SELECT count(*) FROM q WHERE t = ?1 AND a = 3", 1, 1, wanted)) << Error();
  EXPECT_EQ("3\n", server_->Query("SELECT count(*) FROM q", kDatabase));
}

TEST_F(DatabaseEngines, QueryTimeLimitOnTheServer) {
  setenv("TOLVANE_DB_QUERY_LIMIT_MS", "200", 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, CallDBProcessQuery(connection_.c_str(), "SELECT count(*) FROM seq_1_to_100000 a JOIN seq_1_to_100000 b ON a.seq + b.seq = 7", 1));
  unsetenv("TOLVANE_DB_QUERY_LIMIT_MS");
  EXPECT_NE(std::string::npos, Error().find("ran longer than 200 ms")) << Error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // The limit was the query's only: the next statement on the pooled
  // session runs without it.
  EXPECT_EQ(1, CallDBProcessQuery(connection_.c_str(), "SELECT @@max_statement_time = 10", 1)) << Error();
}

// Two sessions adding and deleting in one domain: nothing lost, indexes
// dense, counts right.
TEST_F(DatabaseEngines, WritersOfOneDomainOnTwoSessions) {
  ASSERT_EQ(1, CallDBSetConnection(connection_.c_str())) << Error();
  ASSERT_EQ(1, CallDBAddDomain("w.test")) << Error();
  constexpr int kEach = 25;
  auto writer = [](const std::string& prefix, int* failures) {
    for (int i = 0; i < kEach; ++i) {
      int32_t index = -1;
      TDBUserSettings r = EngineRecord(prefix + std::to_string(i));
      if (CallDBSaveUsers("w.test", &r, &index) != 1) ++*failures;
      // Every third account is removed again, from the front.
      if (i % 3 == 2 && CallDBDeleteUsers("w.test", 0) != 1) ++*failures;
    }
  };
  int failuresA = 0, failuresB = 0;
  std::thread a(writer, "a", &failuresA), b(writer, "b", &failuresB);
  a.join();
  b.join();
  EXPECT_EQ(0, failuresA);
  EXPECT_EQ(0, failuresB);
  const int kept = 2 * (kEach - kEach / 3);
  TDBUserSettings r;
  EXPECT_EQ(kept, CallDBGetUsersReal("w.test", &r, -1)) << Error();
  EXPECT_EQ(std::to_string(kept) + "\t" + std::to_string(kept) + "\t0\t" + std::to_string(kept - 1) + "\n",
            server_->Query("SELECT d.account_count, count(*), min(a.idx), max(a.idx) FROM dir_domains d"
                           " JOIN dir_accounts a ON a.domain_id = d.id GROUP BY d.id",
                           kDatabase));
}

// Tables this process drops are made again on their next use, as on the
// SQLite file, though sessions remember the tables they have seen.
TEST_F(DatabaseEngines, TablesDroppedHereAreMadeAgain) {
  ASSERT_EQ(1, CallDBSetConnection(connection_.c_str())) << Error();
  const char* c = connection_.c_str();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The second call of each finds its table present.
    for (const char* name : {"d.test", "e.test"}) {
      ASSERT_EQ(1, CallDBDoLog(c, 3, 1, "t", "SMTP", "1", "2026-12-14 10:11:12", name)) << Error();
      ASSERT_EQ(1, CallDBAddDomain(name)) << Error();
      ASSERT_EQ(1, CallDBAddSenderChallenge(c, "s@a", name, "0", "f", "ip", "c", "subj")) << Error();
    }
    EXPECT_EQ("2\t2\t2\n", server_->Query("SELECT (SELECT count(*) FROM log_lines), (SELECT count(*) FROM"
                                          " dir_domains), (SELECT count(*) FROM challenge)",
                                          kDatabase));
    ASSERT_EQ(1, CallDBDropLogTables()) << Error();
    ASSERT_EQ(1, CallDBDropTables()) << Error();
    ASSERT_EQ(1, CallDBChallengeDropTables(c)) << Error();
  }
}

// A pooled connection the server dropped is replaced within the call.
TEST_F(DatabaseEngines, DroppedSessionIsReplacedWithinTheCall) {
  ASSERT_EQ(1, CallDBSetConnection(connection_.c_str())) << Error();
  ASSERT_EQ(1, CallDBAddDomain("k.test")) << Error();
  const std::string ids = server_->Query(
      "SELECT group_concat(id SEPARATOR ' ') FROM information_schema.processlist WHERE user = 'tolvane'", kDatabase);
  ASSERT_FALSE(ids.empty());
  std::string kill;
  for (size_t at = 0; at < ids.size();) {
    const size_t end = ids.find_first_of(" \n", at);
    const std::string id = ids.substr(at, end - at);
    if (!id.empty() && id != "NULL") kill += "KILL CONNECTION " + id + ";";
    at = end == std::string::npos ? ids.size() : end + 1;
  }
  ASSERT_FALSE(kill.empty()) << ids;
  std::string out;
  ASSERT_EQ(0, server_->RootSql(kill, out, kDatabase)) << out;
  EXPECT_EQ(1, CallDBGetDomainCount()) << Error();
  EXPECT_EQ(1, CallDBAddDomain("l.test")) << Error();
  EXPECT_EQ(2, CallDBGetDomainCount()) << Error();
}

// A peer that accepts and never answers: the call gives up after the
// network time-out the test hook sets, with an error.
TEST_F(DatabaseEngines, SilentPeerTimesOutByTheHook) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(listener, 4));
  socklen_t size = sizeof a;
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size));
  setenv("TOLVANE_DB_NET_TIMEOUT_S", "1", 1);
  ASSERT_EQ(1, CallDBLoadConfig(dir.Sys("").c_str()));
  const std::string text =
      std::string("x;tolvane;") + dbtest::kPassword + ";127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ";3";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, CallDBCheckConnection(text.c_str()));
  const auto waited = std::chrono::steady_clock::now() - start;
  CheckedError(dbtest::kPassword);
  unsetenv("TOLVANE_DB_NET_TIMEOUT_S");
  ASSERT_EQ(1, CallDBLoadConfig(dir.Sys("").c_str()));
  close(listener);
  // Well below the default of 30 s: the hook took effect.
  EXPECT_LT(waited, std::chrono::seconds(12)) << Error();
}

// A family copied from the SQLite file to the server and back into a new
// file holds what it held, row for row.
TEST_F(DatabaseEngines, MigrateBetweenTheEngines) {
  REQUIRE_SQLITE_PROGRAM();
  ASSERT_EQ(1, CallDBAddDomain("m.test")) << Error();
  ASSERT_EQ(1, CallDBAddDomain("n.test")) << Error();
  for (const char* alias : {"ann", "Bob;bobby", "cy"}) {
    int32_t index = -1;
    TDBUserSettings r = EngineRecord(alias);
    r.bytes[900] = 0xff;
    ASSERT_EQ(1, CallDBSaveUsers("m.test", &r, &index)) << Error();
  }
  ASSERT_EQ(1, CallDBDeleteUsers("m.test", 0)) << Error();
  ASSERT_EQ(1, CallDBGLSet("main.db;;;;7", "Grey@x", "1")) << Error();
  ASSERT_EQ(1, CallDBDoLog("main.db;;;;7", 3, 1, "t", "SMTP", "1", "2026-12-14 10:11:12", "line \xe9")) << Error();
  ASSERT_EQ(1, CallDBAddSenderChallenge("main.db;;;;7", "s@a", "R@b", "0", "f1", "ip", "c", "subj")) << Error();
  const std::string log = dir.Sys("migrate.log");
  for (int32_t family : {0, 1, 3}) {
    SCOPED_TRACE(family);
    ASSERT_EQ(1, CallDBMigrateDatabase("main.db;;;;7", connection_.c_str(), log.c_str(), family)) << Error();
    // Again: the target's rows are replaced, not added to.
    ASSERT_EQ(1, CallDBMigrateDatabase("main.db;;;;7", connection_.c_str(), log.c_str(), family)) << Error();
    ASSERT_EQ(1, CallDBMigrateDatabase(connection_.c_str(), "back.db;;;;7", log.c_str(), family)) << Error();
  }
  for (const char* query :
       {"SELECT id, name, position, binding, account_count, hex(record) FROM dir_domains ORDER BY id",
        "SELECT id, domain_id, idx, type, mailbox, hex(name_text), aliases, has_group, password, hex(record)"
        " FROM dir_accounts ORDER BY id",
        "SELECT account_id, domain_id, item FROM dir_aliases ORDER BY account_id, item",
        "SELECT key, value, stamp FROM greylist", "SELECT * FROM log_lines",
        "SELECT sender, recipient, domain, state, folder, sender_ip, code, subject, created FROM challenge"}) {
    SCOPED_TRACE(query);
    const std::string before = Sql("main.db", query);
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(before, Sql("back.db", query));
  }
  // The server's copy answers directory calls like the file.
  ASSERT_EQ(1, CallDBSetConnection(connection_.c_str())) << Error();
  EXPECT_EQ(2, CallDBGetDomainCount());
  EXPECT_EQ(0, CallDBGetUsersIndex("m.test", "BOBBY")) << Error();
  EXPECT_EQ(1, CallDBGetUsersIndex("m.test", "cy")) << Error();
  // A target that cannot be reached fails with an error and no password.
  const std::string wrong = std::string(kDatabase) + ";tolvane;" + dbtest::kPassword + ";127.0.0.1:" +
                            std::to_string(server_->port()) + ";3";
  EXPECT_EQ(0, CallDBMigrateDatabase("main.db;;;;7", wrong.c_str(), log.c_str(), 0));
  CheckedError(dbtest::kPassword);
}

}  // namespace
